/*
 * Keeps directed edges in memory, each as one entry in its source's out-list and a mirrored one in
 * its target's in-list. Both entries carry the same slot number, which leads to the edge's
 * attributes: numbers and booleans sit in columns per edge type, everything else in a JSON bag per
 * slot. An edge whose metadata has a string "_key" is also registered by source, type and key, so
 * that inserting it again updates its slot. Removal takes out entries and key registrations but
 * leaves the slot's bag and cells in place. Some lists also carry places that say how many paged
 * entries precede each entry, and changes to such a list must keep the two aligned.
 */
#include "storage/edgestore.h"

#include "util/prefetch.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "util/seahash.h"

namespace quvelon {

namespace {

// Integers a column gives back unchanged: below 2^53 in magnitude, where
// every integer is an exact f64 and the reading side returns an integer.
constexpr double kTwoPow53 = 9007199254740992.0;
constexpr uint64_t kExactIntLimit = uint64_t{1} << 53;

// The f64 of a number value, or nullopt when a column could not give it back
// unchanged.
std::optional<double> column_number(const json::Value& v) {
  // The largest integer accepted is 9007199254740991; 9007199254740992 is turned away and ends up
  // in the bag, where it keeps its integer form. Doubles are taken as they are.
  switch (v.kind()) {
    case json::Kind::U64:
      if (v.as_u64() >= kExactIntLimit) return std::nullopt;
      return static_cast<double>(v.as_u64());
    case json::Kind::I64: {
      const int64_t i = v.as_i64();
      // |i| < 2^53, written without negating INT64_MIN.
      if (i <= -static_cast<int64_t>(kExactIntLimit) || i >= static_cast<int64_t>(kExactIntLimit))
        return std::nullopt;
      return static_cast<double>(i);
    }
    case json::Kind::F64:
      return v.as_f64();
    default:
      return std::nullopt;
  }
}

// f64 of any number value by ordinary conversion (condition comparison).
double number_as_f64(const json::Value& v) {
  switch (v.kind()) {
    case json::Kind::U64: return static_cast<double>(v.as_u64());
    case json::Kind::I64: return static_cast<double>(v.as_i64());
    // Anything that is not an integer is read as a double, so callers must check is_number first.
    default: return v.as_f64();
  }
}

bool is_number(const json::Value& v) {
  const json::Kind k = v.kind();
  return k == json::Kind::U64 || k == json::Kind::I64 || k == json::Kind::F64;
}

// Removes every entry for which `drop` holds (asked once per entry, in list
// order), keeping the order of the rest, and the same entries of the list's
// paged places when it has them. Returns how many were removed.
template <typename Pred>
size_t filter_list(std::vector<AdjEntry>& list, std::vector<uint32_t>* places, Pred drop) {
  // Places of a different length do not line up with the entries by index, so they are left alone.
  if (places != nullptr && places->size() != list.size()) places = nullptr;
  size_t kept = 0;
  for (size_t i = 0; i < list.size(); ++i) {
    if (drop(list[i])) continue;
    // Nothing is copied until the first removal opens a gap. Dropping B from [A, B, C] moves C to
    // index 1 and cuts the list to two. A list that loses its last entry stays behind empty.
    if (kept != i) {
      list[kept] = list[i];
      if (places != nullptr) (*places)[kept] = (*places)[i];
    }
    ++kept;
  }
  const size_t removed = list.size() - kept;
  list.resize(kept);
  if (places != nullptr) places->resize(kept);
  return removed;
}

}  // namespace

// ---- free helpers -------------------------------------------------------------

EdgeMetaSplit split_edge_meta(const json::Value& meta) {
  // Each PrimAttr points at its value inside `meta`, so `meta` must outlive the result. For
  // {"_key": "a", "ok": true, "w": 3}, ok and w become prims while _key goes to `rest`. When
  // nothing is left over, `rest` keeps its default value, which is how assign_edge_meta tells that
  // there is nothing to put in the bag.
  EdgeMetaSplit out;
  json::Object rest;  // filled in key order, so already sorted
  for (const auto& [name, value] : meta.as_object()) {
    if (value.kind() == json::Kind::Bool) {
      out.prims.push_back(PrimAttr{name, 1, static_cast<uint8_t>(value.as_bool() ? 1 : 0), 0.0, &value});
      continue;
    }
    if (std::optional<double> d = column_number(value)) {
      out.prims.push_back(PrimAttr{name, 0, 0, *d, &value});
      continue;
    }
    rest.emplace_back(name, value);
  }
  if (!rest.empty()) out.rest = json::Value::object_sorted(std::move(rest));
  return out;
}

std::optional<json::Value> meta_column_value(const MetaColumn& column, uint32_t slot) {
  // A column is only as long as the highest slot written to it, so a slot past its end simply has
  // no value. Within the column, NaN marks an absent value.
  if (slot >= column.cells.size()) return std::nullopt;
  const double cell = column.cells[slot];
  if (std::isnan(cell) || std::isinf(cell)) return std::nullopt;
  if (column.is_bool) return json::Value(cell != 0.0);
  // The cell does not record which number kind was written, so 5 and 5.0 both read back as the
  // integer 5. Fractions and magnitudes from 2^53 up come back as doubles.
  if (std::fabs(cell) < kTwoPow53 && std::trunc(cell) == cell) {
    if (cell >= 0.0) return json::Value(static_cast<uint64_t>(cell));  // -0.0 lands here as 0
    return json::Value(static_cast<int64_t>(cell));
  }
  return json::Value(cell);
}

std::optional<std::pair<std::string, json::Value>> meta_column_entry(uint32_t slot,
                                                                     std::string_view name,
                                                                     const MetaColumn& column) {
  std::optional<json::Value> v = meta_column_value(column, slot);
  if (!v) return std::nullopt;
  return std::pair<std::string, json::Value>(std::string(name), std::move(*v));
}

bool edge_condition_holds(const json::Value& stored, const json::Value& wanted) {
  // Numbers compare by value whatever their kind, since a column may return an integer for a value
  // written as a double. A wanted 5.0 therefore holds for a stored 5.
  if (is_number(stored) && is_number(wanted)) return number_as_f64(stored) == number_as_f64(wanted);
  return stored == wanted;
}

// ---- writes ---------------------------------------------------------------------

void EdgeStore::refuse_slot() const {
  throw IoError(IoErrorKind::InvalidInput,
                "edge metadata slots exhausted: the store holds " + std::to_string(bags_.size()) +
                    " slots, the most its slot encoding can address; removed edges keep "
                    "their slots while the database is open: run COMPACT, then close and "
                    "reopen the database to free them");
}

uint32_t EdgeStore::allocate_slot(json::Value bag) {
  // The slot number is the bag's index, so every slot has a bag, even one whose attributes are all
  // in columns. The limit is checked before anything is added, so a refusal leaves the store as it
  // was.
  if (bags_.size() >= slot_limit_) refuse_slot();
  bags_.push_back(std::move(bag));
  return static_cast<uint32_t>(bags_.size() - 1);
}

std::optional<EdgeStore::KeyedKey> EdgeStore::key_of(uint64_t from, uint64_t type,
                                                     const json::Value& meta) {
  // Without a string "_key" there is no registration, and each insert makes a new edge. The
  // registration holds a hash of the key, not its text.
  const json::Value* k = meta.find("_key");  // nullptr for non-objects
  if (k == nullptr || !k->is_string()) return std::nullopt;
  return KeyedKey{from, type, seahash(k->as_string())};
}

// Lets a caller find out before it starts whether insert_edge would be refused. With the store
// full, an insert still passes if its key is already registered.
void EdgeStore::check_insert(uint64_t from, uint64_t type, const json::Value& meta) const {
  if (bags_.size() < slot_limit_) return;
  const std::optional<KeyedKey> key = key_of(from, type, meta);
  if (key && keyed_slots_.contains(*key)) return;  // an update needs no slot
  refuse_slot();
}

void EdgeStore::note_type_name(uint64_t type, std::string_view name) {
  auto [it, inserted] = type_names_.try_emplace(type, name);
  // The latest name given for a type wins.
  if (!inserted && it->second != name) it->second.assign(name);
}

void EdgeStore::append_entries(uint64_t from, uint64_t to, uint64_t type, uint32_t slot,
                               EdgeEndHints hints) {
  out_lists_[from].push_back(AdjEntry{to, type, slot, hints.to});
  in_lists_[to].push_back(AdjEntry{from, type, slot, hints.from});
  // Only lists that already have places get one more. The new entry goes behind all paged ones,
  // which keeps the places non-decreasing and as long as the list.
  if (std::vector<uint32_t>* places = places_of(true, from)) places->push_back(kAfterPaged);
  if (std::vector<uint32_t>* places = places_of(false, to)) places->push_back(kAfterPaged);
  ++edge_count_;
}

void EdgeStore::prefetch_entries(const absl::flat_hash_map<uint64_t, AdjList>& lists,
                                 uint64_t id) {
  // A few lines cover most lists; a long list is read long enough for the hardware's
  // own prefetcher to follow it.
  constexpr size_t kLines = 4;
  const auto it = lists.find(id);
  if (it == lists.end() || it->second.empty()) return;
  const char* base = reinterpret_cast<const char*>(it->second.data());
  const size_t bytes = it->second.size() * sizeof(AdjEntry);
  // At most the offsets 0, 64, 128 and 192 are asked for, and fewer when the list ends sooner.
  for (size_t at = 0; at < bytes && at < kLines * 64; at += 64) prefetch_line(base + at);
}

void EdgeStore::add_edge(uint64_t from, uint64_t to, uint64_t type, std::string_view type_name,
                         EdgeEndHints hints) {
  // Such an edge takes no slot, so it has no attributes and works even when the slots are used up.
  // update_edges skips it, and so does remove_edges_where when it is given conditions.
  note_type_name(type, type_name);
  append_entries(from, to, type, kNoMetaSlot, hints);
}

// Adds many edges without metadata. Edges name their ends by index into `ends`, and these indexes
// are not checked. Each id may appear only once in `ends`: extending the same list twice could
// move the buffer that the first cursor points into. Entries land in each list in the order of
// `edges`. Type names are not recorded here, so that is left to the caller.
void EdgeStore::append_edges(std::span<const BatchEnd> ends, std::span<const BatchEdge> edges) {
  // How many entries each end's out-list and in-list take.
  std::vector<uint32_t> outs(ends.size()), ins(ends.size());
  for (const BatchEdge& e : edges) {
    ++outs[e.from];
    ++ins[e.to];
  }
  // Every list that takes entries is first made its final length (growing at least
  // twofold when it grows, as appending one by one would, so that many small batches
  // into one list stay linear), then filled in place through a cursor per end; a list's
  // buffer does not move when the map that holds it rehashes.
  struct Grown {
    bool out;
    // Whether the batch created the list, in which case undoing means erasing it rather than
    // shortening it.
    bool made;
    uint64_t id;
    size_t old_size;
    size_t old_places = 0;
  };
  std::vector<Grown> grown;
  std::vector<AdjEntry*> out_at(ends.size()), in_at(ends.size());
  auto extend = [&](bool out, uint64_t id, uint32_t count) -> AdjEntry* {
    const auto [it, made] = (out ? out_lists_ : in_lists_).try_emplace(id);
    AdjList& list = it->second;
    const size_t old = list.size();
    std::vector<uint32_t>* places = places_of(out, id);
    grown.push_back(Grown{out, made, id, old, places != nullptr ? places->size() : 0});
    // With length and capacity 8, one more entry reserves 16, while twenty more reserve 28.
    if (old + count > list.capacity()) list.reserve(std::max(old + count, 2 * list.capacity()));
    list.resize(old + count);
    if (places != nullptr) places->resize(places->size() + count, kAfterPaged);
    return list.data() + old;
  };
  try {
    // Reserving first means that push_back in `extend` cannot throw, so a list just created is
    // always on record for the undo below.
    grown.reserve(2 * ends.size());
    for (size_t j = 0; j < ends.size(); ++j) {
      if (outs[j] != 0) out_at[j] = extend(true, ends[j].id, outs[j]);
      if (ins[j] != 0) in_at[j] = extend(false, ends[j].id, ins[j]);
    }
  } catch (...) {
    // Back to the lengths before: a list the batch made goes again.
    for (const Grown& g : grown) {
      auto& lists = g.out ? out_lists_ : in_lists_;
      const auto it = lists.find(g.id);
      if (it == lists.end()) continue;
      if (g.made) {
        lists.erase(it);
        continue;
      }
      it->second.resize(g.old_size);
      if (std::vector<uint32_t>* places = places_of(g.out, g.id)) places->resize(g.old_places);
    }
    throw;
  }
  // The lists' ends are scattered: the places a coming edge writes are asked for some
  // edges ahead, so that the misses of many overlap.
  constexpr size_t kAhead = 16;
  for (size_t i = 0; i < edges.size(); ++i) {
    // The cursors may still advance before that edge's turn, so the address is exact or a few
    // entries early, which is enough for a prefetch.
    if (i + kAhead < edges.size()) {
      prefetch_line(out_at[edges[i + kAhead].from]);
      prefetch_line(in_at[edges[i + kAhead].to]);
    }
    const BatchEdge& e = edges[i];
    const BatchEnd& from = ends[e.from];
    const BatchEnd& to = ends[e.to];
    *out_at[e.from]++ = AdjEntry{to.id, e.type, kNoMetaSlot, to.hint};
    *in_at[e.to]++ = AdjEntry{from.id, e.type, kNoMetaSlot, from.hint};
  }
  // The count changes after the last step that can throw, so a failed batch leaves it as it was.
  edge_count_ += edges.size();
}

// Ends a slot's key registration, after which an insert with the same key creates a new edge.
// keyed_slots_ leads from key to slot and slot_keys_ back again, and both must lose the pair
// together. The registration is erased only if it still names this slot.
void EdgeStore::forget_keyed_slot(uint32_t slot) {
  if (slot == kNoMetaSlot || slot_keys_.empty()) return;
  auto it = slot_keys_.find(slot);
  if (it == slot_keys_.end()) return;
  auto reg = keyed_slots_.find(it->second);
  if (reg != keyed_slots_.end() && reg->second == slot) keyed_slots_.erase(reg);
  slot_keys_.erase(it);
}

// Removes all parallel edges of this type between the two nodes, with or without metadata. Only
// the out-list side counts and forgets keys, so each edge is handled once: two parallel edges
// return 2, although four entries disappear.
uint64_t EdgeStore::remove_edge(uint64_t from, uint64_t to, uint64_t type) {
  size_t removed = 0;
  if (auto it = out_lists_.find(from); it != out_lists_.end()) {
    removed = filter_list(it->second, places_of(true, from), [&](const AdjEntry& e) {
      if (e.neighbour != to || e.edge_type != type) return false;
      forget_keyed_slot(e.slot);
      return true;
    });
  }
  if (auto it = in_lists_.find(to); it != in_lists_.end()) {
    filter_list(it->second, places_of(false, to),
                [&](const AdjEntry& e) { return e.neighbour == from && e.edge_type == type; });
  }
  edge_count_ -= removed;
  return removed;
}

void EdgeStore::insert_edge(uint64_t from, uint64_t to, uint64_t type, std::string_view type_name,
                            const json::Value& meta, EdgeEndHints hints) {
  // Metadata that is not an object goes into the bag whole; it has no key and fills no columns.
  if (!meta.is_object()) {
    const uint32_t slot = allocate_slot(meta);
    note_type_name(type, type_name);
    append_entries(from, to, type, slot, hints);
    return;
  }

  const std::optional<KeyedKey> key = key_of(from, type, meta);
  EdgeMetaSplit split = split_edge_meta(meta);

  if (key) {
    if (auto reg = keyed_slots_.find(*key); reg != keyed_slots_.end()) {
      // Upsert: the edge keeps its slot and its first target; its attributes
      // become exactly those of this call.
      const uint32_t slot = reg->second;
      note_type_name(type, type_name);
      // Cells of attributes missing from this call must not survive. After {"_key": "a", "w": 1,
      // "ok": true}, inserting {"_key": "a", "w": 2} leaves no ok.
      if (auto tc = columns_.find(type); tc != columns_.end()) {
        for (NamedColumn& nc : tc->second.columns) {
          if (slot < nc.column.cells.size()) nc.column.cells[slot] = std::numeric_limits<double>::quiet_NaN();
        }
      }
      // The bag is replaced before set_edge_meta runs, because set_edge_meta may itself put a
      // value into the bag when the column has the other kind. In the reverse order that value
      // would be lost.
      bags_[slot] = std::move(split.rest);
      set_edge_meta(type, slot, split.prims);
      return;
    }
  }

  // Taking the slot comes first because it can be refused; at that point no name, list or
  // registration has been changed.
  const uint32_t slot = allocate_slot(std::move(split.rest));
  note_type_name(type, type_name);
  set_edge_meta(type, slot, split.prims);
  append_entries(from, to, type, slot, hints);
  if (key) {
    keyed_slots_.emplace(*key, slot);
    slot_keys_.emplace(slot, *key);
  }
}

// Stores attributes under a new slot without adding list entries or raising edge_count_; the
// caller gets the slot number to link itself. `meta` is split as an object straight away, without
// the separate path insert_edge has for other values.
uint32_t EdgeStore::add_detached_slot(uint64_t from, uint64_t type, std::string_view type_name,
                                      const json::Value& meta) {
  const std::optional<KeyedKey> key = key_of(from, type, meta);
  EdgeMetaSplit split = split_edge_meta(meta);
  const uint32_t slot = allocate_slot(std::move(split.rest));
  note_type_name(type, type_name);
  set_edge_meta(type, slot, split.prims);
  // If the key is already registered, the earlier slot keeps it. The reverse entry is then left
  // out too, so that the two maps keep mirroring each other.
  if (key && keyed_slots_.emplace(*key, slot).second) slot_keys_.emplace(slot, *key);
  return slot;
}

// True exactly when insert_edge with the same source, type and metadata would update an edge
// instead of adding one.
bool EdgeStore::is_key_registered(uint64_t from, uint64_t type, const json::Value& meta) const {
  const std::optional<KeyedKey> key = key_of(from, type, meta);
  return key && keyed_slots_.contains(*key);
}

// Places run parallel to a list: the i-th is the number of paged entries that come before the i-th
// entry held here, or kAfterPaged for one behind them all. A null result means the list has no
// places.
std::vector<uint32_t>* EdgeStore::places_of(bool out, uint64_t id) {
  auto& places = out ? out_places_ : in_places_;
  if (places.empty()) return nullptr;
  const auto it = places.find(id);
  return it == places.end() ? nullptr : &it->second;
}

const std::vector<uint32_t>* EdgeStore::out_places(uint64_t id) const {
  const auto it = out_places_.find(id);
  return it == out_places_.end() ? nullptr : &it->second;
}

const std::vector<uint32_t>* EdgeStore::in_places(uint64_t id) const {
  const auto it = in_places_.find(id);
  return it == in_places_.end() ? nullptr : &it->second;
}

// Each move gives an entry's current index and its wanted position in the whole list, paged
// entries included. For [A, B, C] without places, the moves (2, 0) and (0, 3) give the order C, A,
// B with places 0, 2 and kAfterPaged: C comes first, then two paged entries, then A, then the
// remaining paged ones, then B.
void EdgeStore::place_among_paged(uint64_t id, bool out, std::vector<std::pair<size_t, uint64_t>> moves) {
  auto& lists = out ? out_lists_ : in_lists_;
  const auto it = lists.find(id);
  if (it == lists.end() || moves.empty()) return;
  AdjList& list = it->second;
  const std::vector<uint32_t>* old_places = places_of(out, id);
  if (old_places != nullptr && old_places->size() != list.size()) old_places = nullptr;
  std::vector<char> taken(list.size(), 0);
  std::vector<std::pair<uint64_t, size_t>> placed;  // (place in the whole list, index now)
  placed.reserve(moves.size());
  for (const auto& [index, place] : moves) {
    // An index out of range is ignored, and when an entry is named twice the first move counts.
    if (index >= list.size() || taken[index]) continue;
    taken[index] = 1;
    placed.emplace_back(place, index);
  }
  // Ties keep the order the moves came in.
  std::stable_sort(placed.begin(), placed.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  AdjList ordered;
  std::vector<uint32_t> places;
  ordered.reserve(list.size());
  places.reserve(list.size());
  // The k-th placed entry had k others of this store before it in the whole
  // list, and the paged entries at the rest of the places ahead of its own.
  for (const auto& [place, index] : placed) {
    const uint64_t k = ordered.size();
    uint64_t paged = place >= k ? place - k : 0;
    // Places may not decrease along the list. Two entries that both want position 2 compute 2 and
    // 1, and the second is raised to 2.
    if (!places.empty() && paged < places.back()) paged = places.back();
    ordered.push_back(list[index]);
    places.push_back(static_cast<uint32_t>(std::min<uint64_t>(paged, kAfterPaged)));
  }
  for (size_t i = 0; i < list.size(); ++i) {
    if (taken[i]) continue;
    ordered.push_back(list[i]);
    // An entry that was not moved keeps its old place, raised if needed to that of the entry now
    // before it.
    places.push_back(old_places != nullptr ? std::max((*old_places)[i], places.empty() ? 0u : places.back())
                                           : kAfterPaged);
  }
  list = std::move(ordered);
  (out ? out_places_ : in_places_)[id] = std::move(places);
}

// Like place_among_paged, but a position here counts entries of this list alone and no places are
// recorded. Moving index 3 of [A, B, C, D] to position 1 gives A, D, B, C.
void EdgeStore::place_entries(uint64_t id, bool out, std::vector<std::pair<size_t, uint64_t>> moves) {
  auto& lists = out ? out_lists_ : in_lists_;
  const auto it = lists.find(id);
  if (it == lists.end() || moves.empty()) return;
  AdjList& list = it->second;
  std::vector<char> taken(list.size(), 0);
  std::vector<std::pair<uint64_t, AdjEntry>> placed;  // (place, entry)
  placed.reserve(moves.size());
  for (const auto& [index, place] : moves) {
    if (index >= list.size() || taken[index]) continue;
    taken[index] = 1;
    placed.emplace_back(place, list[index]);
  }
  // Ties keep the order the moves came in.
  std::stable_sort(placed.begin(), placed.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  AdjList merged;
  merged.reserve(list.size());
  size_t next = 0;  // the next entry that keeps its order
  auto skip_taken = [&] {
    while (next < list.size() && taken[next]) ++next;
  };
  for (const auto& [place, entry] : placed) {
    // Unmoved entries fill the list up to the wanted position. If they run out first, the moved
    // entry goes right after the last one, so a position past the end is allowed.
    for (skip_taken(); merged.size() < place && next < list.size(); skip_taken()) merged.push_back(list[next++]);
    merged.push_back(entry);
  }
  for (skip_taken(); next < list.size(); skip_taken()) merged.push_back(list[next++]);
  list = std::move(merged);
}

MetaColumn* EdgeStore::find_column(uint64_t type, std::string_view name) {
  auto tc = columns_.find(type);
  if (tc == columns_.end()) return nullptr;
  auto it = tc->second.by_name.find(absl::string_view(name.data(), name.size()));
  if (it == tc->second.by_name.end()) return nullptr;
  // by_name holds a position in `columns` rather than a pointer, so adding further columns does
  // not upset it.
  return &tc->second.columns[it->second].column;
}

const MetaColumn* EdgeStore::column(uint64_t type, std::string_view name) const {
  return const_cast<EdgeStore*>(this)->find_column(type, name);
}

// is_bool matters only when the column is created. An existing column keeps its kind, so the
// caller has to compare it before writing a cell.
MetaColumn& EdgeStore::column_for(uint64_t type, std::string_view name, bool is_bool) {
  TypeColumns& tc = columns_[type];
  auto [it, inserted] = tc.by_name.try_emplace(absl::string_view(name.data(), name.size()),
                                               static_cast<uint32_t>(tc.columns.size()));
  if (inserted) {
    tc.columns.push_back(NamedColumn{std::string(name), MetaColumn{{}, is_bool}});
  }
  return tc.columns[it->second].column;
}

void EdgeStore::clear_cell(uint64_t type, uint32_t slot, std::string_view name) {
  MetaColumn* col = find_column(type, name);
  if (col != nullptr && slot < col->cells.size()) {
    col->cells[slot] = std::numeric_limits<double>::quiet_NaN();
  }
}

void EdgeStore::clear_bag_entry(uint32_t slot, std::string_view name) {
  json::Value& bag = bags_[slot];
  bag.erase(name);
}

void EdgeStore::put_bag_entry(uint32_t slot, std::string_view name, const json::Value& value) {
  json::Value& bag = bags_[slot];
  // A bag may hold something other than an object, for instance metadata that was inserted as a
  // bare value. Setting an attribute replaces that value.
  if (!bag.is_object()) bag = json::Value::object(json::Object{});
  bag.set(std::string(name), value);
}

// Merges the given attributes into the slot and leaves the others alone. A value is kept either in
// its cell or in the bag, never in both, because reads look at the cell first. The first value of
// a name fixes the column's kind for that type: if it was true, a later 3 under the same name goes
// to the bag.
void EdgeStore::set_edge_meta(uint64_t type, uint32_t slot, std::span<const PrimAttr> prims) {
  for (const PrimAttr& p : prims) {
    const bool want_bool = p.is_bool != 0;
    MetaColumn& col = column_for(type, p.attr_name, want_bool);
    if (col.is_bool != want_bool) {
      // The column keeps its kind; the value keeps its own in the bag.
      if (slot < col.cells.size()) col.cells[slot] = std::numeric_limits<double>::quiet_NaN();
      put_bag_entry(slot, p.attr_name, *p.value);
      continue;
    }
    if (col.cells.size() <= slot) {
      // Writing slot 5 in an empty column makes six cells, the first five of them NaN, meaning
      // absent. The slot is widened before adding 1 so that the sum cannot wrap.
      col.cells.resize(size_t{slot} + 1, std::numeric_limits<double>::quiet_NaN());
    }
    col.cells[slot] = want_bool ? (p.bool_value ? 1.0 : 0.0) : p.num_value;
    // Drops a value the bag may hold from before, such as a string that this number replaces.
    clear_bag_entry(slot, p.attr_name);
  }
}

// All conditions must hold; a missing attribute fails its condition, and an empty list matches.
bool EdgeStore::matches(uint64_t type, uint32_t slot,
                        std::span<const std::pair<std::string_view, const json::Value*>> conds) const {
  for (const auto& [name, wanted] : conds) {
    std::optional<json::Value> stored = edge_meta_value(type, slot, name);
    if (!stored || !edge_condition_holds(*stored, *wanted)) return false;
  }
  return true;
}

namespace {
// The result holds views and pointers into `conds`, which must stay alive while it is used.
std::vector<std::pair<std::string_view, const json::Value*>> condition_list(const json::Value& conds) {
  std::vector<std::pair<std::string_view, const json::Value*>> out;
  for (const auto& [name, value] : conds.as_object()) out.emplace_back(name, &value);
  return out;
}
}  // namespace

uint64_t EdgeStore::update_edges(uint64_t from, uint64_t to, uint64_t type, const json::Value& conds,
                                 const json::Value& sets) {
  auto it = out_lists_.find(from);
  if (it == out_lists_.end()) return 0;
  const auto cond_list = condition_list(conds);
  // Matching slots are collected before any is written, so every condition is tested against the
  // values from before the update. Edges without a slot are passed over even when there are no
  // conditions.
  std::vector<uint32_t> slots;
  for (const AdjEntry& e : it->second) {
    if (e.neighbour != to || e.edge_type != type || e.slot == kNoMetaSlot) continue;
    if (matches(type, e.slot, cond_list)) slots.push_back(e.slot);
  }
  if (slots.empty()) return 0;

  for (const uint32_t slot : slots) assign_edge_meta(type, slot, sets);
  return slots.size();
}

// Attributes that `sets` does not name keep their values.
void EdgeStore::assign_edge_meta(uint64_t type, uint32_t slot, const json::Value& sets) {
  const EdgeMetaSplit split = split_edge_meta(sets);
  set_edge_meta(type, slot, split.prims);
  if (split.rest.is_object()) {
    for (const auto& [name, value] : split.rest.as_object()) {
      // Reads prefer the cell, so when "w" changes from 3 to "x", an uncleared cell would go on
      // answering 3.
      clear_cell(type, slot, name);
      put_bag_entry(slot, name, value);
    }
  }
}

bool EdgeStore::slot_matches(uint64_t type, uint32_t slot, const json::Value& conds) const {
  return matches(type, slot, condition_list(conds));
}

uint64_t EdgeStore::remove_edges_where(uint64_t from, uint64_t to, uint64_t type,
                                       const json::Value& conds) {
  // Without conditions this removes every edge of the type between the two nodes, including those
  // that have no slot.
  if (conds.as_object().empty()) return remove_edge(from, to, type);

  auto out = out_lists_.find(from);
  if (out == out_lists_.end()) return 0;
  const auto cond_list = condition_list(conds);
  std::vector<uint32_t> slots;
  for (const AdjEntry& e : out->second) {
    if (e.neighbour != to || e.edge_type != type || e.slot == kNoMetaSlot) continue;
    if (matches(type, e.slot, cond_list)) slots.push_back(e.slot);
  }
  if (slots.empty()) return 0;
  // The binary search in `selected` needs the slots sorted.
  std::sort(slots.begin(), slots.end());
  slots.erase(std::unique(slots.begin(), slots.end()), slots.end());
  // The slot identifies the same edge in both lists, so parallel edges that fail the conditions
  // stay. With slots 4 and 5 holding w = 1 and w = 2, the condition w = 1 takes slot 4 out of both
  // lists and leaves slot 5.
  const auto selected = [&](const AdjEntry& e) {
    return e.edge_type == type && std::binary_search(slots.begin(), slots.end(), e.slot);
  };

  const size_t removed = filter_list(out->second, places_of(true, from),
                                    [&](const AdjEntry& e) { return e.neighbour == to && selected(e); });
  if (auto in = in_lists_.find(to); in != in_lists_.end()) {
    filter_list(in->second, places_of(false, to),
                [&](const AdjEntry& e) { return e.neighbour == from && selected(e); });
  }
  for (const uint32_t slot : slots) forget_keyed_slot(slot);
  edge_count_ -= removed;
  return slots.size();
}

// Removes the node's outgoing edges first, then the incoming ones that remain. For the edges 1->1,
// 1->2 and 3->1, removing node 1 counts two from its out-list. Cleaning the neighbours' in-lists
// also takes the self-loop out of node 1's own in-list, so the second half finds just 3->1 and the
// total is 3.
uint64_t EdgeStore::remove_node(uint64_t id) {
  uint64_t removed = 0;
  // Each distinct neighbour's list is filtered once, however many edges it
  // shares with the node.
  std::vector<uint64_t> neighbours;
  const auto distinct = [](std::vector<uint64_t>& ids) {
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  };

  if (auto out = out_lists_.find(id); out != out_lists_.end()) {
    // The list is moved out and its map entry erased before the neighbours are visited, so the
    // loops work on a local copy whatever happens to the maps.
    AdjList list = std::move(out->second);
    out_lists_.erase(out);
    out_places_.erase(id);
    removed += list.size();
    for (const AdjEntry& e : list) {
      forget_keyed_slot(e.slot);
      neighbours.push_back(e.neighbour);
    }
    distinct(neighbours);
    for (const uint64_t n : neighbours) {
      if (auto in = in_lists_.find(n); in != in_lists_.end()) {
        filter_list(in->second, places_of(false, n), [&](const AdjEntry& e) { return e.neighbour == id; });
      }
    }
  }

  if (auto in = in_lists_.find(id); in != in_lists_.end()) {
    AdjList list = std::move(in->second);
    in_lists_.erase(in);
    in_places_.erase(id);
    neighbours.clear();
    for (const AdjEntry& e : list) neighbours.push_back(e.neighbour);
    distinct(neighbours);
    for (const uint64_t n : neighbours) {
      if (auto out = out_lists_.find(n); out != out_lists_.end()) {
        // Incoming edges are counted and their keys forgotten on the source's side, one entry per
        // edge, so parallel edges each count.
        removed += filter_list(out->second, places_of(true, n), [&](const AdjEntry& e) {
          if (e.neighbour != id) return false;
          forget_keyed_slot(e.slot);
          return true;
        });
      }
    }
  }
  edge_count_ -= removed;
  return removed;
}

// ---- reads ----------------------------------------------------------------------

const EdgeStore::AdjList* EdgeStore::out_list(uint64_t id) const {
  // Null means that no list exists for the node. A list emptied by removals is still returned, so
  // callers must expect an empty one too.
  auto it = out_lists_.find(id);
  return it == out_lists_.end() ? nullptr : &it->second;
}

const EdgeStore::AdjList* EdgeStore::in_list(uint64_t id) const {
  auto it = in_lists_.find(id);
  return it == in_lists_.end() ? nullptr : &it->second;
}

const std::string* EdgeStore::type_name(uint64_t type) const {
  auto it = type_names_.find(type);
  return it == type_names_.end() ? nullptr : &it->second;
}

const json::Value* EdgeStore::bag(uint32_t slot) const {
  // Holds just the attributes that are not in columns; slot_attributes puts both parts together.
  return slot < bags_.size() ? &bags_[slot] : nullptr;
}

std::optional<json::Value> EdgeStore::edge_meta_value(uint64_t type, uint32_t slot,
                                                      std::string_view name) const {
  if (!is_memory_slot(slot)) return std::nullopt;
  if (const MetaColumn* col = column(type, name)) {
    // An empty cell does not settle the matter: the value may be in the bag because its kind
    // differs from the column's.
    if (std::optional<json::Value> v = meta_column_value(*col, slot)) return v;
  }
  if (slot < bags_.size() && bags_[slot].is_object()) {
    if (const json::Value* v = bags_[slot].find(name)) return *v;
  }
  return std::nullopt;
}

// Starts from a copy of the bag and adds each filled cell of the type's columns. A slot without
// attributes gives nullopt rather than an empty object, and so does one whose bag is not an
// object, unless a column has a value for it.
std::optional<json::Value> EdgeStore::slot_attributes(uint64_t type, uint32_t slot) const {
  if (!is_memory_slot(slot)) return std::nullopt;
  json::Value attrs = json::Value::object(json::Object{});
  if (slot < bags_.size() && bags_[slot].is_object()) attrs = bags_[slot];
  if (auto tc = columns_.find(type); tc != columns_.end()) {
    for (const NamedColumn& nc : tc->second.columns) {
      if (auto entry = meta_column_entry(slot, nc.name, nc.column)) {
        attrs.set(std::move(entry->first), std::move(entry->second));
      }
    }
  }
  if (attrs.size() == 0) return std::nullopt;
  return attrs;
}

uint64_t EdgeStore::adjacency_memory_estimate() const {
  uint64_t entries = 0;
  // Capacity is counted rather than length, so room left over after removals is included. Bags,
  // columns, places, type names and key registrations are not part of the estimate.
  for (const auto& [id, list] : out_lists_) entries += list.capacity();
  for (const auto& [id, list] : in_lists_) entries += list.capacity();
  // A table's slots are the entries it can hold before it grows: 7/8 of its
  // capacity at the maps' maximum load.
  const auto slots_of = [](size_t capacity) { return uint64_t{capacity - capacity / 8}; };
  const uint64_t slots = slots_of(out_lists_.capacity()) + slots_of(in_lists_.capacity());
  return entries * 24 + slots * 32;
}

}  // namespace quvelon
