// Aggregates, HAVING and DISTINCT: the pieces the select driver (select.h) uses for GROUP
// BY, aggregate queries without GROUP BY and SELECT DISTINCT.
//
// An `AggregateState` accumulates one aggregate over the documents offered to it:
//   COUNT(*)          every document offered
//   COUNT(x)          documents whose top-level x is present and not null
//   COUNT(DISTINCT x) distinct compact JSON texts of present, non-null x (1 and 1.0 differ)
//   SUM, AVG, MIN, MAX over the numeric x only (as f64); SUM of nothing is 0.0, the others
//                     null; a non-finite result is null. Any other name gives null.
// Function names are compared upper-cased, so sum(x) and SUM(x) are one aggregate.
//
// `walk_expr_alt` tests one HAVING step against a grouped row whose members are the group's
// key fields and its aggregates, each aggregate under the text of its "__AGG__" key (which
// is how the front end writes an aggregate in a condition).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/container/flat_hash_set.h"
#include "plan/step.h"
#include "util/json/value.h"

namespace quvelon {

struct AggregateSpec {
  std::string function;  // upper-cased; "COUNTD" for COUNT(DISTINCT)
  std::string argument;  // "*" for COUNT(*)
};

// The parts of an "__AGG__" key (aliases already removed): the function up to the first
// "__", the argument after it ("*" when there is none).
AggregateSpec parse_aggregate_key(std::string_view agg_key);

// The inner "__AGG__" key of an aggregate column (one alias prefix removed), or nothing.
std::optional<std::string_view> find_agg_marker(std::string_view column) noexcept;

struct AggregateState {
  explicit AggregateState(const AggregateSpec& spec);

  // Offers one document's argument member (nullptr when absent). `member_text`, when
  // given, is that member's compact JSON text (spares rendering it for COUNT(DISTINCT)).
  void add(const JsonValue* member);
  // The same for a caller that read the member raw: its number (when it is one), whether
  // it is present and not null, and its compact JSON text (COUNT(DISTINCT) only).
  void add_raw(std::optional<double> number, bool present_not_null, std::string_view text);
  void add_document_only() { ++documents; }

  JsonValue finish() const;

  // A morsel's share of a parallel scan (pipeline/morsels.h) defers its numbers: they are
  // kept in `pending`, in list order, instead of being added. `merge` then adds a share to
  // this state: counts and texts as they are, the numbers one by one in their order, so the
  // sum is the one the calling thread alone adds up.
  void defer_numbers() { deferred = true; }
  void merge(AggregateState&& part);

  bool star() const { return argument == "*"; }
  bool distinct() const { return function == "COUNTD"; }

  std::string function;
  std::string argument;
  uint64_t documents = 0;
  uint64_t present = 0;  // present and not null
  uint64_t numbers = 0;
  double total = 0.0;
  std::optional<double> minimum, maximum;
  std::optional<absl::flat_hash_set<std::string>> texts;
  bool deferred = false;
  std::vector<double> pending;

 private:
  void take_number(double x);
};

// Whether `row` satisfies one HAVING step (see the table in the implementation).
bool walk_expr_alt(const Step& step, const JsonValue& row);

// The compact JSON text of a payload for DISTINCT ("null" for an absent one).
std::string distinct_text(const std::optional<JsonValue>& payload);

}  // namespace quvelon
