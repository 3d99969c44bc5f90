/*
 * Turns one filter step into a small tree and tests one node at a time against it. `compile` walks
 * the step recursively, copies out what each test needs and throws on anything that cannot be
 * judged per node. `eval` then walks that tree for an id and its document: it tries cheap checks
 * on the raw JSON text first and parses a field's value only when its text cannot be classified in
 * place. The tree borrows field names, values and lists from the step, so the step and the engine
 * must outlive the filter.
 */
#include "pipeline/node_filter.h"

#include <string.h>

#include <cstring>
#include <string>

#include "access/json_path.h"
#include "access/raw_value.h"
#include "engine/store_view.h"
#include "util/error.h"
#include "pipeline/graph_access.h"
#include "pipeline/pipeline.h"
#include "scalar/value_order.h"

namespace quvelon {

// One compiled test; `kind` decides which of the other members mean anything. `field`, `value` and
// `list` point into the `Step` it was compiled from and own nothing.
struct NodeFilter::Node {
  StepKind kind = StepKind::WhereEq;
  std::string_view field;
  const JsonValue* value = nullptr;            // WhereEq, WhereNeq
  // WhereEq with a string whose JSON text has no escapes: that text, quotes included. A
  // JSON-text payload without a backslash can hold the string only spelt exactly so.
  std::string needle;
  std::span<const JsonValue> list;             // WhereIn, ArrayContains
  // The one-sided tests keep their single bound in `lo`, even `WhereLt` and `WhereLte`, where it
  // is an upper bound; `hi` is read for `WhereBetween` alone.
  double lo = 0, hi = 0;                       // bounds of the numeric tests
  bool negated = false;                        // WhereIsNull
  std::optional<LikePattern> like;             // Like
  std::vector<Node> children;                  // WhereNot: one; WhereOr: every branch's steps
  // A branch of two steps followed by a branch of one gives three children and the ends {2, 3}. An
  // empty branch repeats the end before it.
  std::vector<size_t> branch_ends;             // WhereOr: end index of each branch in children
};

namespace {

using Node = NodeFilter::Node;

// Filter equality of a classified raw scalar with w (two numbers by f64, else strict).
bool raw_equals(const RawScalar& r, const JsonValue& w) {
  // Types never convert into each other: the number 1 does not equal the string "1" or true.
  // `eval` parses a value of kind `Other` instead of passing it here.
  switch (r.kind) {
    case RawScalar::Kind::Number: return w.is_number() && r.number == number_as_f64(w);
    case RawScalar::Kind::String: return w.is_string() && r.text == w.as_string();
    case RawScalar::Kind::True: return w.is_bool() && w.as_bool();
    case RawScalar::Kind::False: return w.is_bool() && !w.as_bool();
    case RawScalar::Kind::Null: return w.is_null();
    case RawScalar::Kind::Other: break;
  }
  return false;
}

bool in_list(const JsonValue& v, std::span<const JsonValue> list) {
  // Strict equality is tried over the whole list first, for a value of any type. Only a number
  // gets the second pass, which accepts a listed number with the same f64 even where strict
  // equality tells the two apart.
  for (const JsonValue& w : list)
    if (strict_json_equal(v, w)) return true;
  if (v.is_number()) {
    double x = number_as_f64(v);
    for (const JsonValue& w : list)
      if (w.is_number() && number_as_f64(w) == x) return true;
  }
  return false;
}

// Looks for each listed value in turn, so order and repeats in the list do not matter: ["a","a"]
// is held by the array ["a"]. An empty list never enters the loop and holds for any array, but not
// for a value that is no array.
bool array_contains(const JsonValue& v, std::span<const JsonValue> list) {
  if (!v.is_array()) return false;
  const auto& elems = v.as_array();
  for (const JsonValue& w : list) {
    bool found = false;
    for (const JsonValue& e : elems)
      if (strict_json_equal(e, w)) {
        found = true;
        break;
      }
    if (!found) return false;
  }
  return true;
}

// A comparison with NaN is false in each case here. A range with its bounds swapped, such as lo =
// 5 and hi = 3, accepts nothing.
bool numeric_test(StepKind k, double x, double lo, double hi) {
  switch (k) {
    case StepKind::WhereGt: return x > lo;
    case StepKind::WhereLt: return x < lo;
    case StepKind::WhereGte: return x >= lo;
    case StepKind::WhereLte: return x <= lo;
    default: return lo <= x && x <= hi;  // WhereBetween
  }
}

// The SQL a user wrote for a step that NOT or OR may meet, for the refusal below.
std::string_view condition_text(StepKind k) {
  switch (k) {
    case StepKind::WhereNot: return "NOT";
    case StepKind::WhereOr: return "OR";
    case StepKind::StDWithin: return "ST_DWITHIN";
    case StepKind::StContainsPoint:
    case StepKind::StContains: return "ST_CONTAINS";
    case StepKind::StWithin: return "ST_WITHIN";
    case StepKind::StIntersects: return "ST_INTERSECTS";
    case StepKind::StDistance: return "ST_DISTANCE";
    case StepKind::StLength: return "ST_LENGTH";
    case StepKind::StPerimeter: return "ST_PERIMETER";
    case StepKind::StArea: return "ST_AREA";
    case StepKind::VectorNear: return "VECTOR_NEAR";
    case StepKind::SearchFilter: return "SEARCH";
    case StepKind::Bm25Filter: return "BM25";
    default: return step_kind_name(k);
  }
}

// `inner` is the step that was found and `outer` the one around it, so a vector step under a
// negation reads "NOT cannot hold a VECTOR_NEAR condition".
[[noreturn]] void refuse_inside(StepKind inner, StepKind outer) {
  const std::string in(condition_text(inner));
  throw EngineError::invalid_value(
      std::string(condition_text(outer)) + " cannot hold a " + in +
      " condition: only comparisons (=, <, @> ...), BETWEEN, IN, LIKE and IS NULL can be "
      "negated or joined with OR; join the " + in + " condition to the others with AND");
}

// Builds the tree for one step. `depth` is 0 for the step itself and grows by one per NOT or OR,
// so with a limit of 64 a step at depth 64 compiles and one at 65 throws; this also bounds the
// recursion in `eval`. `outer` serves only the refusal message.
Node compile(const Step& s, int depth, StepKind outer) {
  if (depth > kMaxPipelineNesting)
    throw EngineError::invalid_value("NOT and OR are nested more than " +
                                     std::to_string(kMaxPipelineNesting) +
                                     " levels deep in the conditions; write them flatter");
  Node n;
  n.kind = s.kind();
  switch (s.kind()) {
    case StepKind::WhereEq: {
      const auto& x = std::get<step::WhereEq>(s);
      n.field = x.field;
      n.value = &x.value;
      // Only a top-level member holds the value as stored; path and computed keys render
      // or compute theirs.
      if (x.value.is_string() && classify_field_key(x.field) == FieldKeyKind::TopLevel) {
        // The value ab gives the needle "ab" with its quotes, four characters. A value whose dump
        // needs a backslash, such as one holding a quote, leaves the needle empty, and `eval` goes
        // straight to the field.
        std::string text = x.value.dump();
        if (text.find('\\') == std::string::npos) n.needle = std::move(text);
      }
      break;
    }
    case StepKind::WhereNeq: {
      const auto& x = std::get<step::WhereNeq>(s);
      n.field = x.field;
      n.value = &x.value;
      break;
    }
    case StepKind::WhereGt: {
      const auto& x = std::get<step::WhereGt>(s);
      n.field = x.field;
      n.lo = x.bound;
      break;
    }
    case StepKind::WhereLt: {
      const auto& x = std::get<step::WhereLt>(s);
      n.field = x.field;
      n.lo = x.bound;
      break;
    }
    case StepKind::WhereGte: {
      const auto& x = std::get<step::WhereGte>(s);
      n.field = x.field;
      n.lo = x.bound;
      break;
    }
    case StepKind::WhereLte: {
      const auto& x = std::get<step::WhereLte>(s);
      n.field = x.field;
      n.lo = x.bound;
      break;
    }
    case StepKind::WhereBetween: {
      const auto& x = std::get<step::WhereBetween>(s);
      n.field = x.field;
      n.lo = x.low;
      n.hi = x.high;
      break;
    }
    case StepKind::WhereIn: {
      const auto& x = std::get<step::WhereIn>(s);
      n.field = x.field;
      n.list = x.values;
      break;
    }
    case StepKind::ArrayContains: {
      const auto& x = std::get<step::ArrayContains>(s);
      n.field = x.field;
      n.list = x.values;
      break;
    }
    case StepKind::Like: {
      const auto& x = std::get<step::Like>(s);
      n.field = x.field;
      n.like.emplace(x.pattern, x.case_insensitive);
      break;
    }
    case StepKind::WhereIsNull: {
      const auto& x = std::get<step::WhereIsNull>(s);
      n.field = x.field;
      n.negated = x.negated;
      break;
    }
    case StepKind::WhereNot:
      n.children.push_back(compile(*std::get<step::WhereNot>(s).inner, depth + 1, s.kind()));
      break;
    case StepKind::WhereOr:
      for (const Pipeline& branch : std::get<step::WhereOr>(s).branches) {
        // The steps of all branches go into one flat vector; the end index pushed after each
        // branch is what keeps them apart.
        for (const Step& inner : branch) n.children.push_back(compile(inner, depth + 1, s.kind()));
        n.branch_ends.push_back(n.children.size());
      }
      break;
    case StepKind::Leaves:
    case StepKind::Roots:
      break;
    // Refusing here rather than in `eval` makes the error independent of the data: it comes even
    // if no node is ever tested.
    default:
      refuse_inside(s.kind(), outer);
  }
  return n;
}

// `doc` must already hold the document of `id`, since nothing here loads it. The id itself is used
// only for the edge lookups of `Leaves` and `Roots`.
bool eval(const StoreView& engine, const Node& n, uint64_t id, NodeDoc& doc) {
  switch (n.kind) {
    case StepKind::WhereNot:
      // Inverts the whole answer, including the one for a missing field: x > 5 is false for a node
      // without x, so NOT (x > 5) is true for it.
      return !eval(engine, n.children[0], id, doc);
    case StepKind::WhereOr: {
      size_t begin = 0;
      // With the ends {2, 3}, the first round tests children 0 and 1 and the second tests child 2.
      // A branch stops at its first false step, and the first branch that holds ends the search.
      for (size_t end : n.branch_ends) {
        bool all = true;
        for (size_t i = begin; i < end && all; ++i) all = eval(engine, n.children[i], id, doc);
        if (all) return true;
        begin = end;
      }
      return false;
    }
    case StepKind::Leaves:
      // The last argument picks the direction: true asks for out-edges, false for in-edges.
      return !has_adjacent(engine, id, true);
    case StepKind::Roots:
      return !has_adjacent(engine, id, false);
    default:
      break;
  }

  if (!n.needle.empty()) {
    // Most documents of a selective equality lack the value's text altogether: reject
    // them without scanning their members.
    std::string_view text = doc.json_text();
    if (!text.empty() &&
        memmem(text.data(), text.size(), n.needle.data(), n.needle.size()) == nullptr &&
        std::memchr(text.data(), '\\', text.size()) == nullptr)
      return false;
  }
  FieldRef f = doc.field(n.field);
  RawScalar raw;
  const JsonValue* val = nullptr;  // the parsed value when the fast paths cannot decide
  if (f.state == FieldRef::State::Raw) {
    raw = classify_raw_value(f.raw);
    if (raw.kind == RawScalar::Kind::Other) {
      val = doc.value_of(f);
      // A raw text that does not read means the document itself does not decode.
      if (val == nullptr) f.state = FieldRef::State::NoPayload;
    }
  } else if (f.state == FieldRef::State::Value) {
    val = f.value;
  }
  // Only a field that is absent is answered here. A stored null counts as present and goes on to
  // the tests below, so an equality with null can hold for it but not for a missing field.
  if (!f.present()) {
    switch (n.kind) {
      case StepKind::WhereNeq: return true;
      case StepKind::WhereIsNull: return !n.negated;
      default: return false;
    }
  }
  // From here the field is present: a classified raw scalar, or a value.
  const bool raw_simple = val == nullptr;
  auto value = [&]() -> const JsonValue& { return *val; };

  switch (n.kind) {
    case StepKind::WhereEq:
    case StepKind::WhereNeq: {
      // The raw and the parsed path must agree on every value, because which one runs depends only
      // on how the document spells it. A change to one equality needs the same change in the
      // other.
      bool eq = raw_simple ? raw_equals(raw, *n.value) : json_filter_equal(value(), *n.value);
      return n.kind == StepKind::WhereEq ? eq : !eq;
    }
    case StepKind::WhereGt:
    case StepKind::WhereLt:
    case StepKind::WhereGte:
    case StepKind::WhereLte:
    case StepKind::WhereBetween: {
      double x;
      if (raw_simple) {
        // Text is never read as a number: a stored "7" fails x > 5.
        if (raw.kind != RawScalar::Kind::Number) return false;
        x = raw.number;
      } else {
        const JsonValue& v = value();
        if (!v.is_number()) return false;
        x = number_as_f64(v);
      }
      return numeric_test(n.kind, x, n.lo, n.hi);
    }
    case StepKind::WhereIn: {
      if (raw_simple) {
        // One pass is enough here, unlike in `in_list`, because `raw_equals` already compares
        // numbers by f64.
        for (const JsonValue& w : n.list)
          if (raw_equals(raw, w)) return true;
        return false;
      }
      return in_list(value(), n.list);
    }
    case StepKind::ArrayContains:
      if (raw_simple) return false;  // a scalar is never an array
      return array_contains(value(), n.list);
    case StepKind::Like: {
      if (raw_simple) return raw.kind == RawScalar::Kind::String && n.like->matches(raw.text);
      const JsonValue& v = value();
      return v.is_string() && n.like->matches(v.as_string());
    }
    case StepKind::WhereIsNull: {
      // A missing field was answered above, so this looks only for a stored null.
      bool is_null = raw_simple ? raw.kind == RawScalar::Kind::Null : value().is_null();
      return n.negated ? !is_null : is_null;
    }
    default:
      return true;
  }
}

}  // namespace

// Compilation happens in the initializer and may throw, so a filter that exists holds only steps
// `eval` can judge.
NodeFilter::NodeFilter(const StoreView& engine, const Step& step)
    : engine_(engine), root_(std::make_unique<Node>(compile(step, 0, step.kind()))) {}
// The destructor and the move are defined here because `unique_ptr` needs the complete `Node`,
// which the header only declares. A filter that was moved from has no tree and must not be asked
// to match.
NodeFilter::~NodeFilter() = default;
NodeFilter::NodeFilter(NodeFilter&&) noexcept = default;

bool NodeFilter::matches(uint64_t id, NodeDoc& doc) const {
  return eval(engine_, *root_, id, doc);
}

// Compiles the step anew on each call; to test many nodes, build one `NodeFilter` and reuse it.
bool step_matches_node(const StoreView& engine, uint64_t id, const Step& step) {
  NodeFilter filter(engine, step);
  NodeDoc doc(engine);
  // The bytes returned by the store may lie in this buffer, so it has to live until the match is
  // done.
  std::string scratch;
  auto loc = engine.payload_location(id);
  std::optional<std::string_view> bytes;
  if (loc) bytes = engine.payload_store().view(loc->offset, loc->length, scratch);
  // A node without a payload location and one whose bytes cannot be viewed are treated alike, as a
  // missing payload.
  if (bytes)
    doc.reset(*bytes);
  else
    doc.reset_missing();
  return filter.matches(id, doc);
}

}  // namespace quvelon
