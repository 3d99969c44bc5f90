/*
 * Answers each index question with a constant: the two probes return false and the four lookups
 * return nullopt. Parameters are unnamed and unread, so the result is the same for any engine,
 * collection or step.
 */
#include "query/field_index_access.h"

namespace quvelon {

// The engine keeps no field or trigram indexes yet; the index subsystem fills these in.

bool has_field_index(const Engine&, uint64_t, std::string_view) { return false; }

bool has_trigram_index(const Engine&, std::string_view) { return false; }

// nullopt is distinct from an engaged but empty IdList, which would be a result holding no ids.
std::optional<IdList> ordered_index_top_n(const Engine&, uint64_t, std::string_view, bool,
                                          uint64_t) {
  return std::nullopt;
}

std::optional<absl::flat_hash_set<uint64_t>> field_index_filter_ids(const Engine&, uint64_t,
                                                                   const Step&) {
  return std::nullopt;
}

std::optional<IdList> sort_by_field_index(const Engine&, uint64_t, std::string_view, bool,
                                          const IdList&, std::optional<uint64_t>) {
  return std::nullopt;
}

std::optional<CollectionIndexAnswer> answer_collection_from_indexes(const Engine&, uint64_t,
                                                                   std::span<const Step>) {
  return std::nullopt;
}

}  // namespace quvelon
