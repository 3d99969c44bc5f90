// The read side of SearchIndex: term lookups (exact, tagged, fuzzy, by
// prefix), the SEARCH filter's matching and the SEARCH_SCORE of a document.
#include <algorithm>
#include <cstdlib>
#include <limits>

#include "absl/container/flat_hash_set.h"
#include "search/search_bitmaps.h"
#include "util/byte_map.h"
#include "util/coding.h"
#include "util/roaring_bytes.h"
#include "util/utf8.h"

namespace quvelon {
namespace {

constexpr double kCoverageWeight = 1e12;
constexpr double kTypoWeight = 1e9;
constexpr double kProximityWeight = 1e6;
constexpr double kProximityNoPair = 5e5;
constexpr double kAttributeWeight = 1e3;
constexpr size_t kOneTypoBytes = 5;
constexpr size_t kTwoTypoBytes = 9;

// The postings record at `offset`, or nothing when it leaves the buffer or
// does not hold a well-formed bitmap.
std::optional<Roaring> read_record(std::string_view postings, uint64_t offset) {
  if (offset > postings.size() || postings.size() - offset < 4) return std::nullopt;
  const uint32_t len = load_le<uint32_t>(postings.data() + offset);
  if (postings.size() - offset - 4 < len) return std::nullopt;
  return roaring_read_checked(postings.substr(static_cast<size_t>(offset) + 4, len));
}

}  // namespace

uint32_t search_typo_budget(std::string_view term) {
  if (term.size() >= kTwoTypoBytes) return 2;
  if (term.size() >= kOneTypoBytes) return 1;
  return 0;
}

std::vector<std::string> SearchIndex::query_terms(std::string_view query) {
  std::vector<std::string> out;
  absl::flat_hash_set<std::string> seen;
  for (auto& [term, pos] : search_tokenize(query))
    if (seen.insert(term).second) out.push_back(std::move(term));
  return out;
}

std::optional<Roaring> SearchIndex::lookup_tagged(SearchMapPart part, std::string_view key) {
  const auto map = ByteMap::open(part.map);
  if (!map) return std::nullopt;
  const auto offset = map->get(key);
  if (!offset) return std::nullopt;
  return read_record(part.postings, *offset);
}

std::optional<Roaring> SearchIndex::lookup_term(std::string_view term) const {
  return lookup_tagged(terms(), term);
}

FuzzyMatch SearchIndex::lookup_fuzzy(std::string_view term, uint32_t distance) const {
  FuzzyMatch out;
  if (distance == 0) {
    if (auto bm = lookup_term(term)) {
      out.docs = std::move(*bm);
      out.terms.emplace_back(term);
    }
    return out;
  }
  const auto map = ByteMap::open(term_map);
  if (!map) return out;
  map->fuzzy(term, distance, [&](std::string_view key, uint64_t offset) {
    if (auto bm = read_record(term_postings, offset)) out.docs |= *bm;
    if (utf8_valid(key)) out.terms.emplace_back(key);
  });
  return out;
}

std::vector<std::pair<std::string, Roaring>> SearchIndex::stream_range(SearchMapPart part,
                                                                       std::string_view prefix) {
  std::vector<std::pair<std::string, Roaring>> out;
  const auto map = ByteMap::open(part.map);
  if (!map) return out;
  map->range_from(prefix, [&](std::string_view key, uint64_t offset) {
    if (!key.starts_with(prefix)) return false;
    if (auto bm = read_record(part.postings, offset)) out.emplace_back(std::string(key), std::move(*bm));
    return true;
  });
  return out;
}

std::vector<uint16_t> SearchIndex::term_buckets(const std::vector<std::string>& variants,
                                                uint32_t doc) const {
  std::vector<uint16_t> out;
  for (const std::string& v : variants) {
    for (const auto& [key, bm] : stream_range(bucket_part(), search_key(v))) {
      if (!bm.contains(doc)) continue;
      if (key.size() < 2) {
        out.push_back(0);
        continue;
      }
      const auto hi = static_cast<uint8_t>(key[key.size() - 2]);
      const auto lo = static_cast<uint8_t>(key[key.size() - 1]);
      out.push_back(static_cast<uint16_t>((hi << 8) | lo));
    }
  }
  return out;
}

std::optional<uint32_t> SearchIndex::doc_number(uint64_t node_id) const {
  const auto it = doc_of.find(node_id);
  if (it == doc_of.end()) return std::nullopt;
  return it->second;
}

std::span<const uint16_t> SearchIndex::token_row(uint32_t doc) const {
  const size_t f = fields.size();
  if (doc >= node_ids.size() || (size_t{doc} + 1) * f > token_counts.size()) return {};
  return std::span<const uint16_t>(token_counts).subspan(size_t{doc} * f, f);
}

double SearchIndex::evaluate(std::string_view query, uint32_t d) const {
  const std::vector<std::string> terms_ = query_terms(query);
  if (terms_.empty()) return 0.0;
  const size_t nfields = fields.size();
  uint64_t matched = 0, typos = 0;
  size_t best_field = nfields;
  std::vector<std::vector<std::string>> variants;
  variants.reserve(terms_.size());
  for (const std::string& t : terms_) {
    std::vector<std::string> vars;
    uint32_t typo = 0;
    bool hit = false;
    if (auto bm = lookup_term(t); bm && bm->contains(d)) {
      hit = true;
      vars.push_back(t);
    } else {
      for (const uint32_t dist : {1u, 2u}) {
        if (t.size() < (dist == 1 ? kOneTypoBytes : kTwoTypoBytes)) break;
        FuzzyMatch fm = lookup_fuzzy(t, dist);
        if (fm.docs.contains(d)) {
          hit = true;
          typo = dist;
          vars = std::move(fm.terms);
          break;
        }
      }
    }
    if (hit) {
      ++matched;
      typos += typo;
      for (const std::string& v : vars) {
        if (best_field == 0) break;
        for (size_t o = 0; o < nfields; ++o) {
          const auto bm = lookup_tagged(field_part(), search_key_u8(v, static_cast<uint8_t>(o % 256)));
          if (bm && bm->contains(d)) {
            best_field = std::min(best_field, o);
            break;
          }
        }
      }
    }
    variants.push_back(std::move(vars));
  }
  if (matched == 0) return 0.0;

  double proximity = kProximityWeight;
  if (terms_.size() >= 2) {
    double sum = 0.0;
    uint64_t pairs = 0;
    for (size_t i = 0; i + 1 < terms_.size(); ++i) {
      if (variants[i].empty() || variants[i + 1].empty()) continue;
      const std::vector<uint16_t> a = term_buckets(variants[i], d);
      const std::vector<uint16_t> b = term_buckets(variants[i + 1], d);
      if (a.empty() || b.empty()) continue;
      int m = std::numeric_limits<int>::max();
      for (const uint16_t x : a)
        for (const uint16_t y : b) m = std::min(m, std::abs(int{x} - int{y}));
      sum += 1.0 / (m + 1.0);
      ++pairs;
    }
    proximity = pairs > 0 ? (sum / static_cast<double>(pairs)) * kProximityWeight : kProximityNoPair;
  }

  double attribute = kAttributeWeight;
  if (nfields >= 2 && best_field != nfields)
    attribute = (1.0 - static_cast<double>(best_field) / static_cast<double>(nfields - 1)) *
                kAttributeWeight;

  double exactness = 0.0;
  if (d < node_ids.size()) {
    const auto n = static_cast<uint16_t>(terms_.size() % 65536);
    const std::span<const uint16_t> row = token_row(d);
    if (std::find(row.begin(), row.end(), n) != row.end()) {
      exactness = 1.0;
    } else {
      uint16_t c = 0;
      for (const uint16_t x : row)
        if (x != 0 && (c == 0 || x < c)) c = x;
      if (c != 0 && c > n) exactness = static_cast<double>(n) / c;
    }
  }

  const double coverage = static_cast<double>(matched) / static_cast<double>(terms_.size());
  const double typo_factor = 1.0 - static_cast<double>(typos) / (2.0 * static_cast<double>(matched));
  return ((((typo_factor * kTypoWeight) + (coverage * kCoverageWeight)) + proximity) + attribute) +
         exactness;
}

std::vector<uint64_t> SearchIndex::matching_ids(std::string_view query,
                                                std::optional<uint32_t> typo) const {
  std::vector<uint64_t> out;
  const std::vector<std::string> terms_ = query_terms(query);
  if (terms_.empty()) return out;
  Roaring acc;
  bool first = true;
  for (const std::string& t : terms_) {
    std::optional<Roaring> bm = lookup_term(t);
    if (!bm || bm->isEmpty()) {
      FuzzyMatch fm = lookup_fuzzy(t, typo ? *typo : search_typo_budget(t));
      if (fm.docs.isEmpty()) return out;
      bm = std::move(fm.docs);
    }
    if (first) {
      acc = std::move(*bm);
      first = false;
    } else {
      acc &= *bm;
    }
  }
  out.reserve(acc.cardinality());
  for (const uint32_t d : acc) {
    if (d >= node_ids.size()) continue;
    out.push_back(node_ids[d]);
  }
  return out;
}

}  // namespace quvelon
