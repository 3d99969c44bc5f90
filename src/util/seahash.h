// SeaHash: the 64-bit hash behind node ids and edge type hashes.
//
// Bit-exact with the published algorithm (standard seeds, the input length
// folded in at the end). Stored files and the node map are keyed by it, so the
// output must never change.
#pragma once

#include <cstdint>
#include <string_view>

namespace quvelon {

uint64_t seahash(std::string_view bytes) noexcept;

// The id of a node is the SeaHash of its slug ("collection/key").
inline uint64_t node_id(std::string_view slug) noexcept { return seahash(slug); }

// Edge types are identified by the SeaHash of their name, computed like a node id.
inline uint64_t edge_type_hash(std::string_view name) noexcept { return seahash(name); }

}  // namespace quvelon
