/*
 * Builds projection keys from a prefix and parts joined by the separator, and takes such keys
 * apart again. The arguments of function keys and the parts of path keys pass through append_part,
 * which asks needs_escape whether the text would upset a later split. Reading runs the other way:
 * split_key_parts cuts the text first, then unescape_key_part decodes each piece. The two
 * directions must change together, or a part comes back as different text.
 */
#include "plan/projection_key.h"

#include "util/chars.h"
#include "util/error.h"

namespace quvelon {

namespace {

// A part that begins with the marker byte is escaped even if otherwise harmless, since the reader
// could take it for an escape.
bool needs_escape(std::string_view part, bool last) {
  if (!part.empty() && part.front() == kEscapedPartMarker) return true;
  if (part.find(kKeySeparator) != std::string_view::npos) return true;
  // An underscore at the end would merge with the separator: "a_" then "b" would give "a___b",
  // which splits into "a" and "_b". The last part has no separator after it.
  return !last && !part.empty() && part.back() == '_';
}

void append_part(std::string& out, std::string_view part, bool last) {
  if (!needs_escape(part, last)) {
    out.append(part);
    return;
  }
  out += kEscapedPartMarker;
  append_hex(out, part);
}

// The escapes `append_part` writes use lower-case digits only; a part spelled
// with upper-case ones is not an escape of ours.
int lower_hex_value(char c) { return c >= 'A' && c <= 'F' ? -1 : hex_value(c); }

}  // namespace

void append_key_parts(std::string& out, std::initializer_list<std::string_view> parts) {
  size_t i = 0;
  for (auto part : parts) {
    if (i > 0) out.append(kKeySeparator);
    // The increment happens inside the test, so `i` is the number of parts including this one, and
    // the last part compares equal to the size.
    append_part(out, part, ++i == parts.size());
  }
}

void append_key_parts(std::string& out, const std::vector<std::string>& parts) {
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.append(kKeySeparator);
    append_part(out, parts[i], i + 1 == parts.size());
  }
}

// The argument is appended raw because its reader takes it whole; the 2 in the reservation is the
// separator's length.
std::string agg_key(std::string_view name, std::string_view arg) {
  std::string out;
  out.reserve(kAggPrefix.size() + name.size() + 2 + arg.size());
  out.append(kAggPrefix);
  out.append(name);
  out.append(kKeySeparator);
  out.append(arg);
  return out;
}

// Only the arguments are escaped; the name goes in as given. With no arguments, no separator
// follows the name, while one empty argument leaves a trailing "__".
std::string func_key(std::string_view name, std::initializer_list<std::string_view> args) {
  std::string out(kFuncPrefix);
  out.append(name);
  for (size_t i = 0; auto arg : args) {
    out.append(kKeySeparator);
    append_part(out, arg, ++i == args.size());
  }
  return out;
}

std::string json_path_key(bool as_text, const std::vector<std::string>& parts) {
  std::string out(as_text ? kJpTextPrefix : kJpObjPrefix);
  append_key_parts(out, parts);
  return out;
}

std::string alias_key(std::string_view alias, std::string_view inner) {
  // The reader cuts at the first separator byte, so one inside the alias would end it early. The
  // inner key may hold that byte.
  if (alias.find(kAliasSeparator) != std::string_view::npos)
    throw EngineError::invalid_value("alias cannot contain the character U+0001");
  std::string out;
  out.reserve(kAsPrefix.size() + alias.size() + 1 + inner.size());
  out.append(kAsPrefix);
  out.append(alias);
  out += kAliasSeparator;
  out.append(inner);
  return out;
}

void check_field_name(std::string_view name) {
  if (name.starts_with(kKeySeparator))
    throw EngineError::invalid_value("field name `" + std::string(name) +
                                     "` is reserved (names beginning with \"__\" are internal)");
}

std::string unescape_key_part(std::string_view part) {
  // An escape is the marker plus two digits per byte, so its length is odd; an even length means
  // plain text.
  if (part.empty() || part.front() != kEscapedPartMarker || part.size() % 2 == 0)
    return std::string(part);
  std::string out;
  out.reserve((part.size() - 1) / 2);
  for (size_t i = 1; i + 1 < part.size(); i += 2) {
    int hi = lower_hex_value(part[i]), lo = lower_hex_value(part[i + 1]);
    // One bad digit returns the whole part unchanged, dropping the bytes decoded so far.
    if (hi < 0 || lo < 0) return std::string(part);  // not ours: keep as written
    out += static_cast<char>(hi * 16 + lo);
  }
  return out;
}

std::vector<std::string> split_key_parts(std::string_view rest) {
  std::vector<std::string> parts;
  while (true) {
    size_t at = rest.find(kKeySeparator);
    if (at == std::string_view::npos) {
      parts.push_back(unescape_key_part(rest));
      return parts;
    }
    // Decoding comes after the cut, so a "__" restored from hex is not taken for a separator.
    parts.push_back(unescape_key_part(rest.substr(0, at)));
    rest.remove_prefix(at + kKeySeparator.size());
  }
}

// Removes one alias layer and returns a view into `key`, whose text must outlive the result. A
// prefix without a separator byte returns the key whole.
std::string_view strip_alias(std::string_view key) noexcept {
  if (!key.starts_with(kAsPrefix)) return key;
  size_t sep = key.find(kAliasSeparator, kAsPrefix.size());
  return sep == std::string_view::npos ? key : key.substr(sep + 1);
}

}  // namespace quvelon
