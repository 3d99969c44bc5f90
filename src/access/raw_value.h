// Reading the raw text of one JSON value without the JSON reader, for the scan paths.
//
// `classify_raw_value` recognises the texts that need no reader: a number (checked against
// the JSON number grammar, its f64 view computed), a string without escape sequences (its
// bytes are its value), true, false and null. Everything else (escaped strings, arrays,
// objects, number texts that do not convert cleanly) is Other and goes through the reader.
#pragma once

#include <cstdint>
#include <string_view>

namespace quvelon {

struct RawScalar {
  enum class Kind : uint8_t { Number, String, True, False, Null, Other } kind = Kind::Other;
  double number = 0;
  std::string_view text;  // String: its bytes
};

// `raw` must not be empty.
RawScalar classify_raw_value(std::string_view raw);

// Parses a whole JSON number text into its f64 view; false when the text is not exactly one
// JSON number or does not convert cleanly.
bool parse_json_number(std::string_view text, double& out);

}  // namespace quvelon
