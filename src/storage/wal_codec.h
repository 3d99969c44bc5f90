// What the two log entry codecs share (wal_entry.cpp: binary, wal_json.cpp:
// JSON): the per-kind names and the walk over a kind's fields. Private to the
// two codec files.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include "storage/wal_entry.h"

namespace quvelon::wal_codec {

// The variant's name ("Put", "TxnBegin"), for the JSON reader's messages.
std::string_view kind_name(WalEntryKind kind) noexcept;

inline constexpr size_t kKindCount = std::variant_size_v<WalEntryVariant>;

template <size_t I>
using KindType = std::variant_alternative_t<I, WalEntryVariant>;

// The kind of record type T.
template <class T, size_t I = 0>
constexpr WalEntryKind kind_of() {
  if constexpr (std::is_same_v<KindType<I>, T>) {
    return static_cast<WalEntryKind>(I);
  } else {
    return kind_of<T, I + 1>();
  }
}

// The names of T's fields, in order.
template <class T>
constexpr auto field_names() {
  return std::apply(
      [](const auto&... f) { return std::array<std::string_view, sizeof...(f)>{f.name...}; },
      T::codec_fields());
}

// A table indexed by WalEntryKind of make.template operator()<T>() for every
// record type T.
template <class Make>
constexpr auto per_kind(Make make) {
  return [&]<size_t... I>(std::index_sequence<I...>) {
    return std::array{make.template operator()<KindType<I>>()...};
  }(std::make_index_sequence<kKindCount>{});
}

// The JSON writer's pieces (wal_json.cpp): `begin` opens the object and
// writes "op"; each field is `key` then `value`; `end` closes it.
void json_begin(std::string& out, WalEntryKind kind);
void json_key(std::string& out, std::string_view key);
void json_value(std::string& out, std::string_view text);
void json_value(std::string& out, std::span<const std::string> texts);
void json_value(std::string& out, std::span<const float> components);
void json_value(std::string& out, int64_t n);
void json_end(std::string& out);

WalEntry decode_json(std::string_view payload);

}  // namespace quvelon::wal_codec
