// Document stamps: raw-text edits of a stored document's top-level members.
//
// The write path stores the caller's JSON text, not a re-serialisation of it,
// so that key order, spacing and number notation survive; the stamps
// (`_updated_unix`, `_created_unix`, `_id`, `_key`) are written into that text.
// Members are located by the top-level member walk (util/json/member_walk.h):
// a key spelled inside a nested object or inside a string value is never
// touched. Keys are compared decoded (`"\u005fid"` is `_id`), and of repeated
// keys the last is the one found and edited: the member a reader keeps. The
// text must already have been validated as a JSON object by the reader.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quvelon {

// The value text of the last top-level member named `key`, or nothing.
std::optional<std::string_view> find_top_level_value(std::string_view text, std::string_view key);

// One stamp: set `key` to the JSON text `value`. A key already present at the
// top level has its last occurrence's value replaced in place (the whitespace
// around it kept); an absent one is added before the closing brace, after a
// comma when the object has members. Added keys keep the order of `edits`.
struct StampEdit {
  std::string_view key;
  std::string value;
};

// The edited text, or nothing when `text` is not an object text.
std::optional<std::string> apply_stamps(std::string_view text, std::span<const StampEdit> edits);

// Where the last top-level occurrence of an edited key has its value; `found`
// false when the key is absent.
struct StampSpan {
  size_t begin = 0;
  size_t end = 0;
  bool found = false;
};

// splice_stamps in two steps, for a caller that writes the edited text in
// place: the size first, then the text itself. Views `text` and the values
// of `edits`, which must outlive it.
class StampSplice {
 public:
  // Arguments as splice_stamps. Throws when the spans are out of order or
  // past `close` (a caller's fault: the text would not fit its size).
  StampSplice(std::string_view text, std::span<const StampEdit> edits, const StampSpan* spans,
              size_t close, bool has_members);
  // The edited text's size in bytes.
  size_t size() const { return size_; }
  // Writes the edited text, exactly size() bytes, at `out`.
  void write(char* out) const noexcept;

 private:
  static constexpr size_t kMaxEdits = 8;
  struct Replace {
    size_t begin = 0, end = 0;
    const std::string* value = nullptr;
  };
  std::string_view text_;
  Replace replaces_[kMaxEdits];
  const StampEdit* adds_[kMaxEdits] = {};
  size_t n_replaces_ = 0;
  size_t n_adds_ = 0;
  size_t close_ = 0;
  bool has_members_ = false;
  size_t size_ = 0;
};

// apply_stamps for a caller that has walked the object already: `spans[k]` is
// edit k's key as apply_stamps would find it (decoded key, last occurrence),
// `close` the position of the outermost '}', `has_members` whether the object
// has any. Spares the second walk over the text.
std::string splice_stamps(std::string_view text, std::span<const StampEdit> edits,
                          const StampSpan* spans, size_t close, bool has_members);
// As splice_stamps, into `out` (replaced; its capacity is reused).
void splice_stamps_into(std::string& out, std::string_view text, std::span<const StampEdit> edits,
                        const StampSpan* spans, size_t close, bool has_members);

// The integer that a number text spells, when it is an integer (no fraction,
// no exponent, not -0) that fits a signed 64-bit number.
std::optional<int64_t> parse_i64_literal(std::string_view text);

}  // namespace quvelon
