// Reading a few top-level fields of many payloads for the select driver.
//
// `FieldReader` reads a fixed list of top-level member names from one node's stored
// payload per call: from a JSON-text payload with one scan of its top-level members (the
// value texts are left raw), from anything else by decoding the document once. The select
// driver turns raw texts into numbers, group key texts or values only where it needs them.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "access/node_doc.h"
#include "util/json/value.h"

namespace quvelon {

class FieldReader {
 public:
  FieldReader(const NodeStore& engine, std::vector<std::string> keys);

  // Reads the fields of one payload; false when the payload does not hold a readable
  // document (the node then contributes nothing).
  bool read(std::string_view payload);

  bool present(size_t i) const { return raw_mode_ ? raw_[i].data() != nullptr : values_[i] != nullptr; }
  // The value of field i as a number, when it is one.
  std::optional<double> number(size_t i) const;
  bool is_null(size_t i) const;
  // The compact JSON text of present field i, into `out` (replacing its contents).
  void compact_text(size_t i, std::string& out);
  // A copy of present field i.
  JsonValue value(size_t i);
  // The whole document (decoded on first use), or nullptr.
  const JsonValue* document() { return doc_.document(); }

 private:
  std::vector<std::string> key_store_;
  std::vector<std::string_view> keys_;
  std::vector<std::string_view> raw_;
  std::vector<const JsonValue*> values_;
  bool raw_mode_ = false;
  NodeDoc doc_;
};

}  // namespace quvelon
