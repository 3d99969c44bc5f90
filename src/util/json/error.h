// The one error of JSON reading.
//
// `message()` is the bare text ("missing field `from`"); `what()` is the text
// users see: the message followed by " at line {} column {}" when the error
// has a position. Lines count from 1; the column is the number of bytes from
// the start of that line to the point where reading stopped (0 when nothing
// of the line was read). Errors of the underlying file read, and errors raised
// while reading fields out of an already parsed value, have no position.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace quvelon::json {

class Error : public std::runtime_error {
 public:
  // Without position.
  explicit Error(std::string message)
      : std::runtime_error(message), message_(std::move(message)) {}
  Error(std::string message, uint64_t line, uint64_t column)
      : std::runtime_error(message + " at line " + std::to_string(line) + " column " +
                           std::to_string(column)),
        message_(std::move(message)),
        line_(line),
        column_(column),
        has_position_(true) {}

  const std::string& message() const noexcept { return message_; }
  bool has_position() const noexcept { return has_position_; }
  uint64_t line() const noexcept { return line_; }
  uint64_t column() const noexcept { return column_; }

 private:
  std::string message_;
  uint64_t line_ = 0;
  uint64_t column_ = 0;
  bool has_position_ = false;
};

}  // namespace quvelon::json
