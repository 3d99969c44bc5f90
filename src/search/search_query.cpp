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

// The weights are spaced so that a lower part rarely overturns a higher one. With three query
// terms, one more matched term adds about 3.3e11, while the typo, proximity, attribute and
// exactness parts together come to about 1.001e9 at most.
constexpr double kCoverageWeight = 1e12;
constexpr double kTypoWeight = 1e9;
constexpr double kProximityWeight = 1e6;
// Used when no neighbouring pair of query terms can be measured in the document; it equals the
// score of pairs lying one bucket apart, 1 / (1 + 1) of the full weight.
constexpr double kProximityNoPair = 5e5;
constexpr double kAttributeWeight = 1e3;
// Lengths are in bytes, not characters: a four-letter word with one two-byte letter already
// reaches 5.
constexpr size_t kOneTypoBytes = 5;
constexpr size_t kTwoTypoBytes = 9;

// The postings record at `offset`, or nothing when it leaves the buffer or
// does not hold a well-formed bitmap.
std::optional<Roaring> read_record(std::string_view postings, uint64_t offset) {
  // The offset is compared before it is subtracted, so the difference cannot wrap; adding 4 to an
  // offset near the top of 64 bits could.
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

// Keeps the first occurrence of each term in query order, which evaluate relies on when it
// measures neighbouring terms: "red shoes red" gives red, shoes.
std::vector<std::string> SearchIndex::query_terms(std::string_view query) {
  std::vector<std::string> out;
  absl::flat_hash_set<std::string> seen;
  // `insert` copies the term into the set, so moving it out afterwards leaves the set intact.
  for (auto& [term, pos] : search_tokenize(query))
    if (seen.insert(term).second) out.push_back(std::move(term));
  return out;
}

// Reads the maps alone; the layer and the retired numbers are applied by with_layer. An unreadable
// map, an absent key and a bad record give the same empty answer.
std::optional<Roaring> SearchIndex::lookup_tagged(SearchMapPart part, std::string_view key) {
  const auto map = ByteMap::open(part.map);
  if (!map) return std::nullopt;
  const auto offset = map->get(key);
  if (!offset) return std::nullopt;
  return read_record(part.postings, *offset);
}

namespace {

// The maps' answer for `key` joined with the layer's, less the retired documents.
std::optional<Roaring> with_layer(std::optional<Roaring> base, const SearchLayer* layer,
                                  const std::map<std::string, Roaring, std::less<>>* written,
                                  std::string_view key) {
  // `written` is null exactly when `layer` is, so this return must come before it is used.
  if (layer == nullptr) return base;
  if (const auto it = written->find(key); it != written->end()) {
    if (base)
      *base |= it->second;
    else
      base = it->second;
  }
  // Subtracted after the join, because a node written twice has an earlier number in the layer
  // that is retired too. The result can be an empty bitmap rather than nothing, so callers must
  // test for both.
  if (base && !layer->retired.isEmpty()) *base -= layer->retired;
  return base;
}

}  // namespace

std::optional<Roaring> SearchIndex::lookup_term(std::string_view term) const {
  const SearchLayer* l = layer.get();
  return with_layer(lookup_tagged(terms(), term), l, l ? &l->terms : nullptr, term);
}

std::optional<Roaring> SearchIndex::lookup_field(std::string_view key) const {
  const SearchLayer* l = layer.get();
  return with_layer(lookup_tagged(field_part(), key), l, l ? &l->fields : nullptr, key);
}

FuzzyMatch SearchIndex::lookup_fuzzy(std::string_view term, uint32_t distance) const {
  FuzzyMatch out;
  // The exact lookup has already applied the layer and the retired numbers, so this path returns
  // before the steps below.
  if (distance == 0) {
    if (auto bm = lookup_term(term)) {
      out.docs = std::move(*bm);
      out.terms.emplace_back(term);
    }
    return out;
  }
  if (const auto map = ByteMap::open(term_map)) {
    map->fuzzy(term, distance, [&](std::string_view key, uint64_t offset) {
      // A key that is not valid UTF-8 still contributes its documents, but is left out of the
      // listed terms.
      if (auto bm = read_record(term_postings, offset)) out.docs |= *bm;
      if (utf8_valid(key)) out.terms.emplace_back(key);
    });
  }
  if (layer) {
    bool added = false;
    for (const auto& [key, bm] : layer->terms) {
      if (!within_edit_distance(key, term, distance)) continue;
      out.docs |= bm;
      out.terms.push_back(key);
      added = true;
    }
    if (added) {
      // Layer keys were appended after the map's keys and may repeat them, so the list is put back
      // in ascending order without duplicates.
      std::sort(out.terms.begin(), out.terms.end());
      out.terms.erase(std::unique(out.terms.begin(), out.terms.end()), out.terms.end());
    }
    out.docs -= layer->retired;
  }
  return out;
}

std::vector<std::pair<std::string, Roaring>> SearchIndex::stream_range(SearchMapPart part,
                                                                       std::string_view prefix) {
  std::vector<std::pair<std::string, Roaring>> out;
  const auto map = ByteMap::open(part.map);
  if (!map) return out;
  map->range_from(prefix, [&](std::string_view key, uint64_t offset) {
    // Keys come in ascending order, so those with the prefix lie together and the first one
    // without it ends the walk.
    if (!key.starts_with(prefix)) return false;
    if (auto bm = read_record(part.postings, offset)) out.emplace_back(std::string(key), std::move(*bm));
    return true;
  });
  return out;
}

std::vector<uint16_t> SearchIndex::term_buckets(const std::vector<std::string>& variants,
                                                uint32_t doc) const {
  std::vector<uint16_t> out;
  const auto take = [&](std::string_view key, const Roaring& bm) {
    if (!bm.contains(doc)) return;
    if (key.size() < 2) {
      out.push_back(0);
      return;
    }
    // The last two key bytes are the bucket, high byte first: 0x01 0x02 gives 258.
    const auto hi = static_cast<uint8_t>(key[key.size() - 2]);
    const auto lo = static_cast<uint8_t>(key[key.size() - 1]);
    out.push_back(static_cast<uint16_t>((hi << 8) | lo));
  };
  // A document's keys are all in the maps or all in the layer.
  const bool in_layer = layer && doc >= layer->base_docs;
  for (const std::string& v : variants) {
    // The prefix ends with the 0x00 separator, so the variant "car" does not pick up the buckets
    // of "cart".
    const std::string prefix = search_key(v);
    if (!in_layer) {
      for (const auto& [key, bm] : stream_range(bucket_part(), prefix)) take(key, bm);
      continue;
    }
    for (auto it = layer->buckets.lower_bound(prefix);
         it != layer->buckets.end() && it->first.starts_with(prefix); ++it)
      take(it->first, it->second);
  }
  return out;
}

std::optional<uint32_t> SearchIndex::doc_number(uint64_t node_id) const {
  const auto it = doc_of.find(node_id);
  if (it == doc_of.end()) return std::nullopt;
  return it->second;
}

std::optional<uint32_t> SearchIndex::doc_number(uint64_t node_id, uint32_t hint) const {
  // A node's current number is the one of its numbers not retired (a put
  // retires the earlier number and a remove retires the only one).
  if (hint < node_ids.size() && node_ids[hint] == node_id &&
      (!layer || !layer->retired.contains(hint)))
    return hint;
  return doc_number(node_id);
}

std::span<const uint16_t> SearchIndex::token_row(uint32_t doc) const {
  const size_t f = fields.size();
  // Guards both the document number and a count table too short for its row. With 3 fields,
  // document 2 needs counts 6, 7 and 8, so at least 9 must be present.
  if (doc >= node_ids.size() || (size_t{doc} + 1) * f > token_counts.size()) return {};
  return std::span<const uint16_t>(token_counts).subspan(size_t{doc} * f, f);
}

// Gathers every bitmap that evaluate needs, so that scoring a document is a matter of membership
// tests. Field and bucket bitmaps are kept per variant and shared, since an exact term turns up
// again among its own fuzzy matches and two query terms can have variants in common.
std::unique_ptr<PreparedSearch> SearchIndex::prepare(std::string_view query) const {
  auto p = std::make_unique<PreparedSearch>();
  const size_t nfields = fields.size();
  auto add_variant = [&](const std::string& v) {
    if (p->variants.contains(v)) return;
    PreparedSearch::Variant& var = p->variants[v];
    var.by_field.reserve(nfields);
    for (size_t o = 0; o < nfields; ++o)
      var.by_field.push_back(lookup_field(search_key_u8(v, static_cast<uint8_t>(o % 256))));
    const auto bucket_of = [](std::string_view key) -> uint16_t {
      if (key.size() < 2) return 0;
      const auto hi = static_cast<uint8_t>(key[key.size() - 2]);
      const auto lo = static_cast<uint8_t>(key[key.size() - 1]);
      return static_cast<uint16_t>((hi << 8) | lo);
    };
    const std::string prefix = search_key(v);
    for (auto& [key, bm] : stream_range(bucket_part(), prefix))
      var.buckets.emplace_back(bucket_of(key), std::move(bm));
    // Retired documents are not subtracted from the bucket bitmaps. That does no harm, as evaluate
    // first tests `any`, which is built from lookups that leave them out.
    if (layer) {
      for (auto it = layer->buckets.lower_bound(prefix);
           it != layer->buckets.end() && it->first.starts_with(prefix); ++it)
        var.buckets.emplace_back(bucket_of(it->first), it->second);
    }
  };
  for (std::string& t : query_terms(query)) {
    PreparedSearch::Term term;
    term.exact = lookup_term(t);
    term.exact_variants.push_back(t);
    add_variant(t);
    for (const uint32_t dist : {1u, 2u}) {
      // The same lengths as in search_typo_budget: "shoe" gets no fuzzy lookup, "shoes" gets
      // distance 1, "raincoats" gets 1 and 2. A slot left empty tells evaluate to stop trying.
      if (t.size() < (dist == 1 ? kOneTypoBytes : kTwoTypoBytes)) break;
      term.within[dist - 1] = lookup_fuzzy(t, dist);
      for (const std::string& v : term.within[dist - 1]->terms) add_variant(v);
    }
    // Moved last, because the lookups above still read `t`.
    term.text = std::move(t);
    p->terms.push_back(std::move(term));
  }
  // The union of the bitmaps a term can hit through, so a document outside it scores 0 after a
  // single test.
  Roaring any;
  for (const PreparedSearch::Term& term : p->terms) {
    if (term.exact) any |= *term.exact;
    for (const std::optional<FuzzyMatch>& fm : term.within)
      if (fm) any |= fm->docs;
  }
  p->any = std::move(any);
  return p;
}

double SearchIndex::evaluate(std::string_view query, uint32_t d) const {
  // Repeats all the lookups of the query for this one document; to score several, call `prepare`
  // once and reuse its result.
  return evaluate(*prepare(query), d);
}

double search_score_bound(const PreparedSearch& prepared, uint64_t matched) {
  const size_t terms = prepared.terms.size();
  if (terms == 0 || matched == 0) return 0.0;
  // evaluate's sum with each part at its largest (no typo, the closest pair, the first
  // field, an exact length); rounding is monotone, so no document's sum passes it.
  const double coverage = static_cast<double>(matched) / static_cast<double>(terms);
  // The additions are grouped as in evaluate. Another grouping could round differently and put the
  // bound below a real score.
  return ((((1.0 * kTypoWeight) + (coverage * kCoverageWeight)) +
           std::max(kProximityWeight, kProximityNoPair)) +
          kAttributeWeight) +
         1.0;
}

// A first pass over the terms finds which variants hit the document, the typos spent and the
// earliest field hit. Proximity, attribute and exactness are then worked out from those and added
// up by weight.
double SearchIndex::evaluate(const PreparedSearch& prepared, uint32_t d) const {
  const std::vector<PreparedSearch::Term>& terms_ = prepared.terms;
  if (terms_.empty()) return 0.0;
  if (prepared.any && !prepared.any->contains(d)) return 0.0;  // no term matches: see below
  static const std::vector<std::string> kNone;
  const size_t nfields = fields.size();
  uint64_t matched = 0, typos = 0;
  // One past the last field stands for "no field found".
  size_t best_field = nfields;
  // Per query term, the variants that matched the document (none: no match).
  std::vector<const std::vector<std::string>*> variants;
  variants.reserve(terms_.size());
  for (const PreparedSearch::Term& t : terms_) {
    const std::vector<std::string>* vars = &kNone;
    uint32_t typo = 0;
    bool hit = false;
    if (t.exact && t.exact->contains(d)) {
      hit = true;
      vars = &t.exact_variants;
    } else {
      // Distance 1 is tried before 2, so a term is charged the smaller typo count.
      for (const uint32_t dist : {1u, 2u}) {
        const std::optional<FuzzyMatch>& fm = t.within[dist - 1];
        if (!fm) break;
        if (fm->docs.contains(d)) {
          hit = true;
          typo = dist;
          vars = &fm->terms;
          break;
        }
      }
    }
    if (hit) {
      ++matched;
      typos += typo;
      for (const std::string& v : *vars) {
        if (best_field == 0) break;
        const auto var = prepared.variants.find(v);
        if (var == prepared.variants.end()) continue;
        for (size_t o = 0; o < nfields && o < var->second.by_field.size(); ++o) {
          const std::optional<Roaring>& bm = var->second.by_field[o];
          if (bm && bm->contains(d)) {
            best_field = std::min(best_field, o);
            break;
          }
        }
      }
    }
    variants.push_back(vars);
  }
  if (matched == 0) return 0.0;

  const auto buckets_of = [&](const std::vector<std::string>& vars) {
    std::vector<uint16_t> out;
    for (const std::string& v : vars) {
      const auto var = prepared.variants.find(v);
      if (var == prepared.variants.end()) continue;
      for (const auto& [bucket, bm] : var->second.buckets)
        if (bm.contains(d)) out.push_back(bucket);
    }
    return out;
  };
  // A query of one term has no pair to measure and keeps the full weight.
  double proximity = kProximityWeight;
  if (terms_.size() >= 2) {
    double sum = 0.0;
    uint64_t pairs = 0;
    for (size_t i = 0; i + 1 < terms_.size(); ++i) {
      // A pair with an unmatched term is left out of the average rather than counted as zero;
      // coverage already charges for the missing term.
      if (variants[i]->empty() || variants[i + 1]->empty()) continue;
      const std::vector<uint16_t> a = buckets_of(*variants[i]);
      const std::vector<uint16_t> b = buckets_of(*variants[i + 1]);
      if (a.empty() || b.empty()) continue;
      // The closest two buckets count: {3, 10} against {5} gives distance 2, so the pair adds 1/3.
      // Distance 0 means the same bucket of 8 tokens, not adjacent words.
      int m = std::numeric_limits<int>::max();
      for (const uint16_t x : a)
        for (const uint16_t y : b) m = std::min(m, std::abs(int{x} - int{y}));
      sum += 1.0 / (m + 1.0);
      ++pairs;
    }
    proximity = pairs > 0 ? (sum / static_cast<double>(pairs)) * kProximityWeight : kProximityNoPair;
  }

  double attribute = kAttributeWeight;
  // Falls evenly from the first field to the last: with 3 fields, a best field of 0, 1 or 2 gives
  // 1000, 500 or 0. A single field, or none found, keeps the full weight and avoids dividing by
  // zero.
  if (nfields >= 2 && best_field != nfields)
    attribute = (1.0 - static_cast<double>(best_field) / static_cast<double>(nfields - 1)) *
                kAttributeWeight;

  double exactness = 0.0;
  if (d < node_ids.size()) {
    const auto n = static_cast<uint16_t>(terms_.size() % 65536);
    const std::span<const uint16_t> row = token_row(d);
    // A field with exactly as many tokens as the query has distinct terms earns the full point.
    if (std::find(row.begin(), row.end(), n) != row.end()) {
      exactness = 1.0;
    } else {
      // Otherwise the shortest non-empty field decides, if it is longer than the query: 2 terms
      // against fields of 5 and 8 tokens give 2 / 5 = 0.4. If it is shorter, exactness stays 0.
      uint16_t c = 0;
      for (const uint16_t x : row)
        if (x != 0 && (c == 0 || x < c)) c = x;
      if (c != 0 && c > n) exactness = static_cast<double>(n) / c;
    }
  }

  const double coverage = static_cast<double>(matched) / static_cast<double>(terms_.size());
  // A term costs at most 2 typos, so the factor stays between 0 and 1: three matched terms with 0,
  // 1 and 2 typos give 1 - 3/6 = 0.5. The early return above keeps `matched` from being zero here.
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
    // The fuzzy lookup is a fallback for a term without a live exact match. Once one document
    // holds the exact term, documents with near spellings alone are not returned, although
    // evaluate would score them.
    if (!bm || bm->isEmpty()) {
      FuzzyMatch fm = lookup_fuzzy(t, typo ? *typo : search_typo_budget(t));
      // A document must match every term, so one term without documents settles the answer.
      if (fm.docs.isEmpty()) return out;
      bm = std::move(fm.docs);
    }
    // The first bitmap seeds the intersection; intersecting with the initially empty `acc` would
    // always leave nothing.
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
