// Reading fields of many nodes' documents without decoding whole documents.
//
// `PayloadCursor` hands out the stored payload bytes of a list of nodes in list order. From
// an in-memory store it lends the bytes in place; from a file or remote store it reads the
// payloads of a batch of ids in offset order, neighbours up to 16 KiB apart with one read,
// so a scan costs few large reads instead of one read per node. Batches bound the memory a
// scan holds.
//
// `NodeDoc` is one node's document as the filters and sorts read it. A top-level field of
// a JSON-text payload is found by scanning the top-level members of the text (see
// rawscan.h) and handed out as its raw value text; a field of a binary payload is decoded
// alone through the field table; path keys, computed keys and texts the scan cannot finish
// decode the whole document once per node. Every way gives the same answer as decoding the
// whole document and taking the member, which is the reference.
//
// Views and pointers handed out by a NodeDoc stay valid until its next `reset`, and the
// value behind a FieldRef until the next `field` or `value_of` call.
#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/node_data.h"
#include "util/json/value.h"

namespace quvelon {

class NodeStore;

// The payload locations of a list of ids, found once: `found[i]` tells whether `at[i]`
// holds the location of the i-th id. The morsels of a parallel scan share one, read only.
struct PayloadLocations {
  std::vector<PayloadLocation> at;
  std::vector<uint8_t> found;

  void resolve(const NodeStore& engine, std::span<const uint64_t> ids) {
    reset(ids.size());
    resolve_range(engine, ids, 0, ids.size());
  }
  // Sizes the tables for a list of `n` ids, none found yet.
  void reset(size_t n);
  // Finds the locations of ids [first, last). Threads may resolve disjoint ranges of one
  // list at once; each range's answer is the one a whole-list resolve gives.
  void resolve_range(const NodeStore& engine, std::span<const uint64_t> ids, size_t first,
                     size_t last);
};

class PayloadCursor {
 public:
  explicit PayloadCursor(const NodeStore& engine);

  // Calls fn(index, id, const std::string_view* payload) for each id in order; payload is
  // null when the node has no payload location or its bytes cannot be read.
  template <class Fn>
  void for_each(std::span<const uint64_t> ids, Fn&& fn);

  // The same over ids [first, first + count) of a list whose locations are resolved in
  // `where`; fn receives the index within the whole list.
  template <class Fn>
  void for_each_in(std::span<const uint64_t> ids, const PayloadLocations& where, size_t first,
                   size_t count, Fn&& fn);

 private:
  struct Slot {
    uint32_t index;  // position within the batch
    uint32_t length;
    uint64_t offset;
  };
  template <class Fn>
  void visit(std::span<const uint64_t> ids, const PayloadLocations& where, size_t first,
             size_t count, Fn&& fn);
  // The bytes at a location of a store that lends them (borrowing scratch_ for a payload
  // that straddles two of its chunks).
  std::optional<std::string_view> engine_store_view(const PayloadLocation& loc);
  // Reads the payloads of ids [base, base + len) of `where` into views_ / has_, indexed
  // from 0.
  void load_batch(const PayloadLocations& where, size_t base, size_t len);

  const NodeStore& engine_;
  bool lends_in_place_;
  std::string scratch_;
  std::vector<Slot> slots_;
  std::deque<std::string> buffers_;  // a deque: views into its strings survive growth
  std::vector<std::string_view> views_;
  std::vector<uint8_t> has_;
  PayloadLocations own_;
};

struct FieldRef {
  enum class State : uint8_t { NoPayload, Absent, Raw, Value };
  State state = State::NoPayload;
  std::string_view raw;             // State::Raw: the member's JSON text
  const JsonValue* value = nullptr;  // State::Value

  bool present() const { return state == State::Raw || state == State::Value; }
};

class NodeDoc {
 public:
  explicit NodeDoc(const NodeStore& engine) : engine_(engine) {}

  // A node without a payload (or whose payload cannot be read).
  void reset_missing();
  // A node whose stored payload bytes are `payload` (borrowed until the next reset).
  void reset(std::string_view payload);

  // The field named by `key` (see json_path.h for key forms). A payload that does not
  // decode gives NoPayload.
  FieldRef field(std::string_view key);

  // The value of a present field as a JSON value (parsing a raw text), or nullptr when the
  // field is absent or its text does not read.
  const JsonValue* value_of(const FieldRef& f);

  // The whole decoded document, or nullptr when the node has none or it does not decode.
  const JsonValue* document();

  // The stored bytes when the payload is JSON text, else empty.
  std::string_view json_text() const { return form_ == Form::Text ? bytes_ : std::string_view(); }

 private:
  enum class Form : uint8_t { Missing, Empty, Text, Binary };

  const NodeStore& engine_;
  Form form_ = Form::Missing;
  std::string_view bytes_;
  bool doc_tried_ = false;
  std::optional<JsonValue> doc_;
  JsonValue scratch_;
};

// The whole document of stored payload bytes (binary or JSON text), or nothing for an empty
// payload, the no-value marker, or bytes that do not decode.
std::optional<JsonValue> decode_payload_bytes(const NodeStore& engine, std::string_view bytes);

// ---- implementation ---------------------------------------------------------------------

template <class Fn>
void PayloadCursor::for_each(std::span<const uint64_t> ids, Fn&& fn) {
  own_.resolve(engine_, ids);
  visit(ids, own_, 0, ids.size(), fn);
}

template <class Fn>
void PayloadCursor::for_each_in(std::span<const uint64_t> ids, const PayloadLocations& where,
                                size_t first, size_t count, Fn&& fn) {
  visit(ids, where, first, count, fn);
}

template <class Fn>
void PayloadCursor::visit(std::span<const uint64_t> ids, const PayloadLocations& where,
                          size_t first, size_t count, Fn&& fn) {
  const size_t stop = first + count;
  if (lends_in_place_) {
    for (size_t i = first; i < stop; ++i) {
      std::optional<std::string_view> v;
      if (where.found[i]) v = engine_store_view(where.at[i]);
      fn(i, ids[i], v ? &*v : nullptr);
    }
    return;
  }
  constexpr size_t kBatch = 1024;
  for (size_t base = first; base < stop; base += kBatch) {
    size_t len = std::min(kBatch, stop - base);
    load_batch(where, base, len);
    for (size_t i = 0; i < len; ++i)
      fn(base + i, ids[base + i], has_[i] ? &views_[i] : nullptr);
  }
}

}  // namespace quvelon
