/*
 * Lists a collection's members in the order of one indexed field by walking the index from one end
 * to the other. Payloads are read only where the keys leave the order open: under the Null key,
 * which holds both absent and null members, and for members filed under no key. Each id goes to
 * the caller's callback, and a single stop flag ends all the remaining work once that callback
 * returns false. A false result can come after ids were already emitted, so a caller has to drop
 * what it gathered.
 */
#include "pipeline/index_order.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "access/node_doc.h"
#include "access/select_read.h"
#include "engine/store_view.h"
#include "field_index/field_index_file.h"

namespace quvelon {
namespace {

// What a member read from its payload is, against the key it is filed under.
enum class Member : uint8_t { Absent, Null, Array, Object, Other };

// One object serves one walk: the stop and zero flags are never reset. The index, the id set and
// the callback are borrowed and must outlive run().
class ValueOrderWalk {
 public:
  ValueOrderWalk(const StoreView& engine, uint64_t hash, const FieldIndexRef& ix, std::string_view field,
                 bool ascending, const absl::flat_hash_set<uint64_t>* only,
                 absl::FunctionRef<bool(uint64_t, const BtreeKey*)> emit)
      : engine_(engine),
        hash_(hash),
        ix_(ix),
        ascending_(ascending),
        only_(only),
        emit_(emit),
        reader_(engine, {std::string(field)}),
        cursor_(engine) {}

  bool run() {
    // Unfiled members sort after every key, so a descending walk emits them before it enters the
    // index and an ascending one only once the index is exhausted. If the caller stops early, an
    // ascending walk never pays for finding them.
    if (!ascending_ && !unfiled()) return false;
    bool ok = true;
    if (!stopped_) {
      field_index_walk(ix_, !ascending_, KeyBound::unbounded(),
                       [&](const BtreeKey& key, const std::vector<uint64_t>& ids) {
                         ok = cell(key, ids);
                         return ok && !stopped_;
                       });
    }
    if (!ok) return false;
    if (ascending_ && !stopped_ && !unfiled()) return false;
    return true;
  }

 private:
  bool wanted(uint64_t id) const { return only_ == nullptr || only_->contains(id); }
  void put(uint64_t id, const BtreeKey* key) {
    // The id passed in the refusing call already counts as taken. With a limit of 3, the callback
    // stores the third id, returns false, and later calls do nothing.
    if (!stopped_ && !emit_(id, key)) stopped_ = true;
  }

  // Reads the member of each id (in batches, so a stop reads little past it) and hands
  // (id, what it is) to fn until the walk stops. False when a payload does not read.
  template <class Fn>
  bool read_members(std::span<const uint64_t> ids, Fn&& fn) {
    bool ok = true;
    for (size_t at = 0; at < ids.size() && ok && !stopped_;) {
      const size_t len = std::min<size_t>(ids.size() - at, 64);
      cursor_.for_each(ids.subspan(at, len), [&](size_t, uint64_t id, const std::string_view* p) {
        // A stop does not break off the cursor's batch, so the rest of its up to 64 entries are
        // passed over here.
        if (!ok || stopped_) return;
        if (p == nullptr || !reader_.read(*p)) {
          ok = false;  // filed, yet its document does not read
          return;
        }
        Member m = Member::Other;
        if (!reader_.present(0)) {
          m = Member::Absent;
        } else if (reader_.is_null(0)) {
          m = Member::Null;
        } else {
          const JsonValue v = reader_.value(0);
          m = v.is_array() ? Member::Array : v.is_object() ? Member::Object : Member::Other;
        }
        fn(id, m);
      });
      at += len;
    }
    return ok;
  }

  bool cell(const BtreeKey& key, const std::vector<uint64_t>& ids) {
    if (key.kind() == BtreeKey::Kind::Null) return null_cell(key, ids);
    if (key.kind() == BtreeKey::Kind::Number && std::get<double>(key.v) == 0.0) {
      const BtreeKey other = BtreeKey::number(std::signbit(std::get<double>(key.v)) ? 0.0 : -0.0);
      // The first zero key met emits the ids of both, so the second must add nothing or its ids
      // would appear twice.
      if (zeros_done_) return true;
      // Without a twin key there is nothing to merge, and the ids go out below like those of any
      // other key.
      if (const std::optional<FieldIds> twin = field_index_query_eq(ix_, other)) {
        zeros_done_ = true;
        return zeros(key, ids, twin->ids());
      }
    }
    for (uint64_t id : ids) {
      if (stopped_) break;
      if (wanted(id)) put(id, &key);
    }
    return true;
  }

  // Absent members before null ones ascending, after them descending.
  bool null_cell(const BtreeKey& key, const std::vector<uint64_t>& ids) {
    const Member first = ascending_ ? Member::Absent : Member::Null;
    std::vector<uint64_t> mine;
    // Narrowing first spares reading the payloads of ids the caller did not ask for.
    if (only_ != nullptr) {
      for (uint64_t id : ids)
        if (wanted(id)) mine.push_back(id);
    }
    std::vector<uint64_t> later;
    bool ok = read_members(only_ != nullptr ? std::span<const uint64_t>(mine) : std::span<const uint64_t>(ids),
                           [&](uint64_t id, Member m) {
                             if (m != Member::Absent && m != Member::Null) ok = false;
                             else if (m == first) put(id, &key);
                             else later.push_back(id);
                           });
    if (!ok) return false;
    // The second group waits until the whole cell is read. Ascending, with 4 null and 9 absent, 9
    // is emitted during the read and 4 here.
    for (uint64_t id : later) put(id, &key);
    return true;
  }

  // Both zeros are one value: their ids in collection order.
  bool zeros(const BtreeKey& key, const std::vector<uint64_t>& a, const std::vector<uint64_t>& b) {
    absl::flat_hash_set<uint64_t> in;
    for (const std::vector<uint64_t>* l : {&a, &b})
      for (uint64_t id : *l)
        if (wanted(id)) in.insert(id);
    size_t found = 0;
    // Walking the collection rather than the two lists gives the tie order. If -0 files 7, +0
    // files 3 and the collection lists 3 before 7, the result is 3, 7.
    engine_.collection_node_ids(hash_).for_each_while([&](uint64_t id) {
      if (in.contains(id)) {
        ++found;
        put(id, &key);
      }
      return !stopped_;
    });
    // A stop leaves the count short, so the counts are compared only after a full pass.
    return stopped_ || found == in.size();  // else an id that is no member
  }

  // Emits the wanted members the index does not file: arrays then objects ascending,
  // objects then arrays descending, each in collection order.
  bool unfiled() {
    CollectionIdsView members = engine_.collection_node_ids(hash_);
    std::vector<uint64_t> rest;
    if (only_ == nullptr) {
      // Each key files at least one id, and no member twice: as many keys as members means
      // every member is filed.
      const uint64_t keys = ix_.memory() ? ix_.memory()->entries.size() : ix_.file()->entry_count();
      if (keys == members.size()) return true;
      // The cheap counts come first, and the set of filed ids is built only when some member is
      // missing. With 10 members and 8 filed ids, the second walk collects the 8 and the pass over
      // the members leaves 2.
      uint64_t filed = 0;
      field_index_walk(ix_, false, KeyBound::unbounded(),
                       [&](const BtreeKey&, const std::vector<uint64_t>& ids) {
                         filed += ids.size();
                         return true;
                       });
      if (filed > members.size()) return false;
      if (filed == members.size()) return true;
      absl::flat_hash_set<uint64_t> in_index;
      in_index.reserve(filed);
      field_index_walk(ix_, false, KeyBound::unbounded(),
                       [&](const BtreeKey&, const std::vector<uint64_t>& ids) {
                         in_index.insert(ids.begin(), ids.end());
                         return true;
                       });
      members.for_each([&](uint64_t id) {
        if (!in_index.contains(id)) rest.push_back(id);
      });
    } else {
      // A copy, because filed ids are struck from it while the caller's set must stay whole for
      // wanted(). The walk ends as soon as nothing is pending.
      absl::flat_hash_set<uint64_t> pending = *only_;
      field_index_walk(ix_, false, KeyBound::unbounded(),
                       [&](const BtreeKey&, const std::vector<uint64_t>& ids) {
                         for (uint64_t id : ids) pending.erase(id);
                         return !pending.empty();
                       });
      if (pending.empty()) return true;
      members.for_each([&](uint64_t id) {
        if (pending.contains(id)) rest.push_back(id);
      });
      if (rest.size() != pending.size()) return false;  // an id that is no member
    }
    std::vector<uint64_t> arrays, objects;
    bool ok = read_members(rest, [&](uint64_t id, Member m) {
      if (m == Member::Array) arrays.push_back(id);
      else if (m == Member::Object) objects.push_back(id);
      else ok = false;
    });
    if (!ok) return false;
    // No key exists for these ids, so the callback gets a null key pointer and must not
    // dereference it unchecked.
    for (uint64_t id : ascending_ ? arrays : objects) put(id, nullptr);
    for (uint64_t id : ascending_ ? objects : arrays) put(id, nullptr);
    return true;
  }

  const StoreView& engine_;
  uint64_t hash_;
  const FieldIndexRef& ix_;
  bool ascending_;
  const absl::flat_hash_set<uint64_t>* only_;
  absl::FunctionRef<bool(uint64_t, const BtreeKey*)> emit_;
  FieldReader reader_;
  PayloadCursor cursor_;
  bool stopped_ = false;
  bool zeros_done_ = false;
};

}  // namespace

bool walk_in_value_order(const StoreView& engine, uint64_t collection_hash, const FieldIndexRef& ix,
                         std::string_view field, bool ascending,
                         const absl::flat_hash_set<uint64_t>* only,
                         absl::FunctionRef<bool(uint64_t, const BtreeKey*)> emit) {
  return ValueOrderWalk(engine, collection_hash, ix, field, ascending, only, emit).run();
}

}  // namespace quvelon
