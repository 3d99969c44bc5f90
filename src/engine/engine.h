// Engine: the whole state of one database, and the entry of every operation
// on it.
//
// Ownership. Each Python `DB` object owns exactly one Engine (through the
// std::unique_ptr that `new_empty` or an opening call returns) for its whole
// life. The engine owns every in-memory structure, the payload store and its
// file, the log writer, the paged topology view and the directory lock. It is
// neither copyable nor movable: structures inside it (the node map's hasher,
// views handed to readers) point back into it.
//
// Threads and borrows. The engine has no locks. Every call runs on the
// calling thread; read operations (the `const` methods) run under the DB
// object's shared borrow and never meet a write, writes under its exclusive
// borrow. Views returned by reads (`NodeData`, `CollectionMembers*`, payload
// views) stay valid until the next write.
//
// Errors. A refused operation throws `IoError` (util/io_error.h; its text is
// what Python sees) or, on the SQL paths, `EngineError`; a JSON syntax error
// propagates from the JSON reader. A broken invariant or a failed write to the
// log or the payload file throws `Panic`, as does every write of a poisoned
// engine. Reads never throw for missing or
// damaged data: they answer "nothing".
//
// The write rule. Every write refuses what it will refuse and builds the exact
// bytes it will store first, then appends its payloads (unreferenced bytes
// until a record points at them), then logs (when the engine has a log), and
// only then changes the node map, collection lists and indexes. A failed
// write or sync of the log or the payload file poisons the engine (see
// `poisoned`). So a refused or aborted write leaves no half-stored node, and
// replaying the log reproduces what was acknowledged: the logged text of a put
// is the stamped text, and a replayed put keeps the stamps it carries
// (`StampMode::Keep`).
//
// Paged mode. With a `paged_topology`, the node map holds only the overlay of
// nodes written since the topology files were opened. Every read looks in the
// overlay first, then the paged view. Deleting a node that the paged files
// hold leaves a tombstone (`paged_tombstones`) over the paged view, so neither
// a paged-only node nor the paged version of a deleted overlay node comes
// back. Writing the node again puts it in the overlay, which answers first,
// and leaves the tombstone: the node has lost its place among the paged
// records and is listed where the overlay put it (last), as a removed node
// stored again is in memory.
//
// JSON values. The engine's interface names `json::Value` through a forward
// declaration; include "util/json/value.h" to call the methods that take or
// return one.
//
// Parts. The engine's state lies in parts it derives from, each with the
// reads of its state as public const methods and its members open to the
// engine's write path alone: the node store (engine/node_store.h), the edge
// set over it (engine/edge_set.h), the index set (engine/index_set.h), all
// three joined with the query settings in the store view
// (engine/store_view.h), and the durability part (engine/durability.h:
// the directory with its lock, the log sink, the poisoned, read-only, bulk
// and replay flags, the compaction settings), made first and released last. The executors take the part they read, not
// the engine; the engine's own methods below are its writes, its entries and
// the state only the write path keeps.
//
// Extending the engine. Each subsystem owns one section of this class below,
// marked with its name; add your members and method declarations to your own
// section in a small hunk, and put the definitions in your own .cpp file
// (engine_<subsystem>.cpp or beside your subsystem's code). Do not reach into
// another section's private state: use its methods. Keep member types behind
// forward declarations and std::unique_ptr where a full include would pull a
// large header into every user of the engine.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "bm25/bm25_index.h"
#include "engine/durability.h"
#include "engine/edge_reads.h"
#include "engine/store_view.h"
#include "util/hit.h"
#include "util/io_error.h"
#include "util/node_data.h"
#include "util/scan_parallelism.h"
#include "engine/node_map.h"
#include "field_index/btree_key.h"
#include "field_index/field_index_ref.h"
#include "geo/spatial_grid.h"
#include "records/schema.h"
#include "search/search_index.h"
#include "storage/edgestore.h"
#include "field_index/field_index_file.h"
#include "storage/paged_topology.h"
#include "storage/payload_store.h"
#include "storage/qvbin.h"
#include "storage/wal_sink.h"
#include "text_index/gin.h"
#include "vector/compact.h"
#include "vector/hnsw.h"
#include "vector/store.h"

namespace quvelon {

namespace json {
class Value;
}
struct Snapshot;  // records/snapshot.h
struct WalEntry;  // storage/wal_entry.h

// The statement layer's inputs of the read entries, which reach it unopened
// (engine/statement_entries.h).
struct Token;        // sql/token.h
class PreparedRead;  // exec/prepared_read.h

// State that a layer above keeps with an engine without the engine knowing
// its type (the statement layer's open transaction and its materialized
// views): the engine owns it and destroys it with itself.
class EngineAttachment {
 public:
  virtual ~EngineAttachment() = default;
};

// The options an opening call hands to the engine. Defaults are those of an
// in-memory engine (`DB()`); the three directory opens start from
// `for_directory` (engine/files/open.h).
struct EngineOptions {
  uint64_t wal_compact_bytes = 64ull << 20;  // log size above which auto-compaction runs
  uint64_t overlay_compact_count = 200000;   // overlay nodes (paged mode) that trigger it
  uint8_t auto_compact = 0;          // 2 = compact automatically (engine: auto_compaction_mode)
  uint8_t sync_deferred = 0;         // no disk sync after each log append (engine: skip_log_sync)
  uint8_t read_only = 0;             // no lock, no log writer, no file writes
  uint8_t new_wal_binary = 0;        // framing of a newly created log: 1 = binary
  uint8_t compact_on_close = 0;      // compact when dropped (1), if the log is large
  uint8_t persist_field_table = 0;   // kept by the payload store
  uint8_t paged = 0;                 // serve topology from the topology files

  // DB(path): read-write, automatic compaction, binary new logs.
  static EngineOptions read_write() {
    EngineOptions o;
    o.auto_compact = 2;
    o.new_wal_binary = 1;
    o.persist_field_table = 1;
    return o;
  }
  static EngineOptions paged_open() {
    EngineOptions o = read_write();
    o.paged = 1;
    return o;
  }
  static EngineOptions read_only_open() {
    EngineOptions o = read_write();
    o.auto_compact = 0;
    o.read_only = 1;
    return o;
  }
};

// Whether `Engine::put_node` writes the stamps or keeps those the text carries.
// Pinned: the log and snapshot readers pass it by name, never by number, but
// it must not be renumbered under them.
enum class StampMode : uint8_t {
  Stamp = 0,  // a new write: `_updated_unix` and the missing stamps are written
  Keep = 1,   // log replay and snapshot restore: the text is stored as given
};

// The names a write touched, each list in order of first appearance.
struct ChangeSet {
  std::vector<std::string> collections;
  std::vector<std::string> slugs;
  std::vector<std::string> edge_types;

  bool empty() const { return collections.empty() && slugs.empty() && edge_types.empty(); }
};
// Appends `name` to `list` unless it is already there.
void note_changed_name(std::vector<std::string>& list, std::string_view name);

class ChangeListener {
 public:
  virtual ~ChangeListener() = default;
  virtual void on_changes(const ChangeSet& changes) = 0;
};

// The compact JSON text of a value (a decoded binary payload, a result row).
std::string payload_value_to_json(const json::Value& value);

// The refusal text for a vector with a NaN or infinite component (a number
// beyond the f32 range, such as 1e39, arrives as infinity): no metric ranks
// such a vector and no snapshot can store it. Nothing when every component
// is finite. Every vector write checks it before it logs anything.
std::optional<std::string> non_finite_vector_error(std::string_view field,
                                                   std::span<const float> data);

// For each name in order: the name and the document's string value of that
// field, or nothing when the document is not an object, lacks the field or
// holds another kind there.
std::vector<std::pair<std::string, std::optional<std::string>>> lookup_object_keys(
    const std::vector<std::string>& names, const json::Value& doc);

class Engine : public Durability, public StoreView {
 public:
  // An empty in-memory engine: no directory, no files, no log, no paged view,
  // every flag clear.
  static std::unique_ptr<Engine> new_empty();
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // ======================================================================
  // Node store (engine/node_store.h holds its reads; the catalog reads over
  // it are exec/catalog.h's)
  // ======================================================================

  // A bulk load of up to `n` nodes is starting (0: it has ended): the node
  // map sizes its table for them at once when it has to grow.
  void expect_new_nodes(size_t n) { node_map_.expect_inserts(n); }
  // Takes the name of a collection that has no member left out of the
  // collection-name map (a renamed table); a later member names it again.
  void forget_collection_name(uint64_t collection_id);


  // ======================================================================
  // Node store: writes (node_put.cpp, put_many.cpp, batch.cpp's insert_rows,
  // node_delete.cpp, trim.cpp)
  // ======================================================================

  // `DB.put`: parses, stamps, logs the stamped text, stores, keeps the GIN
  // indexes and runs the after-write step. Returns the node id.
  uint64_t put(std::string_view slug, std::string_view json_text) {
    return put(slug, json_text, id_of(slug));
  }
  // As above, with `id` already computed as `id_of(slug)` by the caller (a
  // bulk load hashes each key once, ahead of the put, to prefetch its bucket).
  uint64_t put(std::string_view slug, std::string_view json_text, uint64_t id);
  // Stores an already parsed document without logging (replay, snapshot
  // restore, and `put` itself). Throws IoError InvalidData for a non-object,
  // AlreadyExists for a hash collision, InvalidInput for a payload too long for
  // its place.
  // With `stored`, the text is already in the payload store at that place
  // (a writer that logs between storing the payload and changing memory).
  uint64_t put_node(std::string_view slug, std::string_view json_text, const json::Value& doc,
                    StampMode mode = StampMode::Stamp,
                    std::optional<PayloadLocation> stored = std::nullopt);
  // The replay of a logged put: `put_node` with the text's own stamps kept
  // and without logging, building no document when no index reads one.
  // Throws the parse error of a text `json::parse` refuses, and what
  // `put_node` throws.
  uint64_t put_logged(std::string_view slug, std::string_view json_text);
  // put_logged's checking pass over a logged text, which reads nothing of any
  // engine and may run on any thread: the collection the text names (empty
  // for none) when the pass accepts it, else nothing.
  static std::optional<std::string> scan_logged(std::string_view json_text);
  // put_logged for a text scan_logged accepted with `collection`, `id` being
  // id_of(slug): the same outcome without a second pass.
  uint64_t put_logged_scanned(std::string_view slug, std::string_view json_text, uint64_t id,
                              std::string_view collection);
  // The rows of a multi-row INSERT (batch.cpp): (slug, document) each. Every
  // row is checked and stamped first (one time for all rows: `batch_time` or
  // the clock), and a refusal (a non-object, a hash collision, a payload too
  // long) throws IoError before anything is logged or stored. Then the rows
  // are logged as one batch of puts (compact, key-sorted JSON text), synced
  // by the log unless a bulk scope is open, and stored in order with the
  // index upkeep of a put each (deferred while the upkeep is deferred).
  // A row replacing a stored node keeps its `_created_unix`. No after-write
  // step. Answers the number of rows.
  uint64_t insert_rows(std::vector<std::pair<std::string, json::Value>> rows);
  // `DB.put_many`: `key_json` holds key, JSON text, key, JSON text, ... Puts
  // each pair as `put` does, inside a bulk scope of its own with the index
  // upkeep deferred to its end and one stamp time (`batch_time`, unless one is
  // set) for all; then one log sync, the deferred upkeep (unless an enclosing
  // scope defers it) and one after-write step. A refused pair ends the loop:
  // the pairs before it stay stored and the refusal is rethrown after the
  // closing work; so does a stop (util/interrupt.h), asked for between blocks
  // of pairs. A Panic ends the call at once. Answers the number of pairs.
  uint64_t put_many(std::span<const std::string_view> key_json);
  // `DB.remove`: logs the removal, deletes, runs the after-write step.
  void remove(std::string_view slug);
  // Removes a node from every structure; unknown slugs change nothing. Does
  // not log.
  void delete_node(std::string_view slug);
  // Gives back the spare capacity of the node map, collections and field
  // indexes; changes no answer.
  void trim_memory();

  // The after-write step of a single logged write: hands the change set to
  // the listeners and runs the automatic compaction check.
  void after_write();

  // Low-level record store for the batch writers and the opening code: puts
  // (or replaces) the node map record of `slug` and lists it at the end of its
  // collection (a paged tombstone stays: see Paged mode). The payload must already be in
  // the store. Index upkeep is the caller's.
  void store_node_record(uint64_t id, std::string_view slug, std::string_view collection,
                         const std::optional<SpatialMeta>& spatial, PayloadLocation where,
                         bool in_slug_index);
  // The opening code's bulk form, for an engine that holds no node and no
  // collection yet: the state store_node_record(id, slug, collections[tag]
  // (none past the list or for an empty name), no spatial summary, place, in
  // the slug index) leaves for node(0) ... node(n - 1) in turn (node(i) is
  // called once for each i, in order). False, with nothing stored, when the
  // engine holds any or two nodes share an id: the caller then stores them
  // one by one.
  bool store_new_nodes(size_t n, const std::function<NodeMap::NewNode(size_t)>& node,
                       std::span<const std::string> collections);

  // `DB.memory_report`: (name, bytes) estimates of the resident memory of the
  // main structures, a fixed list of ten names (memory_report.cpp).
  std::vector<std::pair<std::string_view, uint64_t>> memory_report() const;

  // Tests: replaces the slug → id hash (collision tests).
  void set_node_id_function_for_testing(uint64_t (*fn)(std::string_view)) { id_fn_ = fn; }

  // ======================================================================
  // Node store: settings the opening code installs
  // ======================================================================

  // The payload store (NodeStore::payload_store reads it); an open installs it.
  void set_payload_store(PayloadStore store);
  // The open's word that every payload the installed store held when it was
  // opened was read and found readable by the compaction that wrote it (the
  // manifest's `payloads_checked`): records loaded from its files then point
  // at payloads that decode, and `undecodable_nodes` need not read them. A
  // new payload store clears it.
  void set_payloads_checked(bool checked) { payloads_checked_ = checked; }
  // Cuts the payload file back to `extent` bytes (the open drops a tail no
  // record points into). Throws IoError.
  void truncate_payloads(uint64_t extent);
  // As `truncate_payloads`, but the file's bytes behind `extent` are kept as
  // candidates for the appends of the log's replay, which are not written
  // again where they match (PayloadStore::reuse_tail_from);
  // `end_payload_reuse` cuts off what no append matched. Throws IoError.
  void reuse_payload_tail(uint64_t extent);
  void end_payload_reuse();
  // Payload appends (and log frames, when there is a log) stay in memory,
  // readable, until `release_writes` writes them in a few large writes.
  // `release_writes` throws Panic, the engine poisoned, when a write fails;
  // the log then drops its gathered frames.
  void hold_writes() noexcept;
  void release_writes();
  // Batch calls (see `BatchCall` below): the outermost scope's `enter`
  // answers true; `log_mark` (Durability) is where the log's next entry
  // begins.
  bool enter_batch_call() noexcept { return batch_calls_++ == 0; }
  void leave_batch_call() noexcept { --batch_calls_; }
  // Takes a failed batch call back: the log is cut back to `mark`, and
  // memory is read again from the directory (as a read-only open reads it),
  // so that it holds what a reopen would. An engine without a directory
  // keeps its memory. Failures are dropped: the engine is poisoned already.
  void take_back_batch(uint64_t mark) noexcept;
  void set_field_table(FieldTable table) { field_table_ = std::move(table); }
  void set_paged_topology(std::unique_ptr<PagedTopology> view) { paged_topology_ = std::move(view); }

  // Listeners handed each write's change set by `after_write`.
  void add_listener(std::unique_ptr<ChangeListener> listener) {
    listeners_.push_back(std::move(listener));
  }
  bool has_listeners() const { return !listeners_.empty(); }

  void set_spatial_grid(std::optional<SpatialGrid> grid) { spatial_grid_ = std::move(grid); }

  // Drops the in-memory index of the pair; false when there was none.
  bool drop_field_index(uint64_t collection_id, const std::string& field);
  // Drops every in-memory index of the collection.
  void drop_field_indexes_of(uint64_t collection_id);
  // Builds the field's index over the collection's stored nodes and registers
  // it, replacing an index of the same pair. Nodes whose field holds an array
  // or an object, or whose payload cannot be decoded, are left out.
  void create_btree_index(std::string_view collection, std::string_view field);
  // Tests: the index maps themselves, to plant or move an index.
  FieldIndexMap& field_indexes_for_testing() { return field_indexes_; }
  absl::flat_hash_map<std::pair<uint64_t, std::string>, FieldIndexFile>&
  field_index_files_for_testing() {
    return field_index_files_;
  }
  // A paged open: each file of `dir` the manifest lists as it is (any sound one without a
  // manifest) replaces the in-memory index of its pair, which compaction builds again.
  // Throws IoError when such a file cannot be read (engine/files/field_index_files.cpp).
  void register_field_index_files(const std::filesystem::path& dir);
  void drop_field_index_files_of(uint64_t collection_id);
  // Before compaction writes the indexes: the registered files move into
  // memory, and dropped indexes still declared are built again.
  void settle_field_indexes();

  // ======================================================================
  // Edge store: writes (edge_writes.cpp; link_many: batch.cpp)
  // ======================================================================

  // The logged edge writes: log first, then change the store, then the
  // after-write step. No end is checked for being a stored node.
  void link(std::string_view from, std::string_view to, std::string_view edge_type);
  // Throws json::Error for metadata that does not parse (nothing logged).
  void link_meta(std::string_view from, std::string_view to, std::string_view edge_type,
                 std::string_view meta_json);
  void unlink(std::string_view from, std::string_view to, std::string_view edge_type);
  // `DB.link_many` (batch.cpp): `from_to_type` holds from, to, edge type, ... Links each
  // triple as `link` does inside a bulk scope of its own, then one log sync
  // and one after-write step; a refusal is handled as in `put_many`.
  void link_many(std::span<const std::string_view> from_to_type);
  // `props_json` (equality conditions) and `sets_json` (assignments) must be
  // JSON objects: anything else throws (json::Error, or IoError InvalidInput)
  // before anything is logged or changed. Return the number of edges touched.
  uint64_t update_edge(std::string_view from, std::string_view to, std::string_view edge_type,
                       std::string_view props_json, std::string_view sets_json);
  uint64_t unlink_where(std::string_view from, std::string_view to, std::string_view edge_type,
                        std::string_view props_json);
  // The unlogged halves, for log replay; same refusals.
  uint64_t apply_update_edge(std::string_view from, std::string_view to,
                             std::string_view edge_type, std::string_view props_json,
                             std::string_view sets_json);
  uint64_t apply_unlink_where(std::string_view from, std::string_view to,
                              std::string_view edge_type, std::string_view props_json);
  // Stores an edge with metadata text without logging (`link_meta`, replay).
  void insert_edge(std::string_view from, std::string_view to, std::string_view edge_type,
                   std::string_view meta_json);
  // Stores an edge with parsed metadata without logging.
  void apply_insert_edge(std::string_view from, std::string_view to, std::string_view edge_type,
                         const json::Value& meta);
  // The unlogged halves of `link` and `unlink`, for log replay.
  void apply_link(std::string_view from, std::string_view to, std::string_view edge_type);
  void apply_unlink(std::string_view from, std::string_view to, std::string_view edge_type);
  // Paged mode: assigns `sets` on the paged from -> to edges of the type with
  // metadata that satisfies `conds` (an object; empty matches all), each
  // where it stands: its metadata moves to a slot of the store. Returns how
  // many it updated.
  uint64_t update_paged(uint64_t from, uint64_t to, uint64_t type, const json::Value& conds,
                        const json::Value& sets);
  // Paged mode: before a keyed insertion, gives the paged edge of (from,
  // type) that carries the same `_key` a slot of the store under that key,
  // so that the insertion updates it where it stands.
  void register_paged_key(uint64_t from, uint64_t type, std::string_view type_name,
                          const json::Value& meta);
  // Paged mode: hides the paged from -> to edges of the type that the readers
  // still list, all of them (`conds` null) or those whose metadata satisfies
  // `conds` (a non-empty object), at both ends and in place, so that no other
  // entry of any list moves. Returns how many it hid.
  uint64_t unlink_paged(uint64_t from, uint64_t to, uint64_t type, const json::Value* conds);
  // Remembers the slug of an edge end or vector key that names no stored
  // node, so that compaction can persist what was written for it.
  void note_unstored_end(std::string_view slug, uint64_t id);
  // The slug of a node, else the slug remembered by `note_unstored_end`.
  std::optional<std::string_view> slug_for_id(uint64_t id) const;

  // ======================================================================
  // Edge store: the topology load (engine/edge_set.h holds its reads)
  // ======================================================================

  // The topology load: names an edge type, and stores an edge read from the
  // topology files (noted in the change set; nothing logged).
  void name_edge_type(uint64_t type_hash, std::string_view name);
  void load_edge(std::string_view from, std::string_view to, std::string_view edge_type);
  // Tests: the edge store itself, to plant edges or lower its limits.
  EdgeStore& edge_store_for_testing() { return edge_store_; }

  // ======================================================================
  // Vector search (engine_vectors.cpp)
  // ======================================================================

  // `DB.put_vector`: logs the write, stores a copy of `data` under the key's
  // node id (no node lookup) and, when a table schema declares the field in
  // its `vector` index list, inserts the node into the field's graph. Any key,
  // field and length are accepted, but not a NaN or infinite component:
  // that throws IoError InvalidInput (`non_finite_vector_error`) before
  // anything is logged. A failed log append throws Panic before anything
  // changes.
  void put_vector(std::string_view key, std::string_view field, std::span<const float> data);
  // A copy of the stored vector, or nothing.
  std::optional<std::vector<float>> get_vector(std::string_view key, std::string_view field) const;
  // Gives the field an empty vector map unless it has one.
  VectorMap& ensure_vector_field(std::string_view field);
  // Stores (or replaces) the vector of `id` in the field's map, and in the
  // field's graph when the graph knows `id`: every write of a stored vector
  // goes through here, so that a graph's copies mirror the store.
  void store_vector(std::string_view field, uint64_t id, std::vector<float> data);
  // Inserts an already stored vector into the field's graph, creating the
  // graph from `hnsw_params` (or the defaults) when there is none.
  void hnsw_index_vector(std::string_view field, uint64_t id);
  // The bulk build of the field's graph from all its stored vectors (in
  // parallel from 4000 vectors on); records the graph, (m, ef_construction)
  // as passed, and the metric. Returns the error text "no vectors stored for
  // field '{}'" when the store has no such field (nothing changes then);
  // callers drop it.
  std::optional<std::string> hnsw_build(std::string_view field, uint64_t m,
                                        uint64_t ef_construction, Metric metric);
  // `DB.set_hnsw_ef_search`: the search breadth override (none: the query's
  // default). Not persisted.
  void set_hnsw_ef_search(std::optional<uint64_t> ef) { hnsw_ef_search_ = ef; }

  // Moves the vectors of the collection's members from field `from` to field
  // `to` (through `store_vector`), dropping them from `from`'s graph.
  void move_collection_vectors(uint64_t collection_id, std::string_view from, std::string_view to);
  void set_hnsw_graph(std::string field, HnswGraph graph);
  void drop_hnsw_graph(std::string_view field);
  void set_hnsw_params(std::string field, HnswParams params);
  void set_hnsw_metric(std::string field, Metric metric);
  void set_compact_vector_index(std::string field, CompactVectorIndex index);

  // ======================================================================
  // BM25 indexes (engine_bm25.cpp; the search is exec/catalog.h's)
  // ======================================================================

  // Installs (or replaces) the field's index / takes it away.
  void set_bm25_index(std::string field, Bm25Index index);
  void drop_bm25_index(std::string_view field);

  // ======================================================================
  // GIN trigram indexes (engine_gin.cpp)
  // ======================================================================

  // Installs (or replaces) the field's index / takes it away.
  void set_gin_index(std::string field, GinIndex index);
  void drop_gin_index(std::string_view field);
  // Every GIN index the table schemas declare (`fulltext`), built from the
  // stored payloads.
  void rebuild_gin_indexes();
  // Installs the indexes stored in `path` (gin.bin) and records their build
  // versions. False, with nothing installed, when the file is missing or not
  // a sound gin.bin, or lacks a field some schema declares.
  bool load_gin_file(const std::filesystem::path& path);
  // As load_gin_file, over the file's bytes. Each loaded index replaces one
  // of the same name; others stay.
  bool load_gin_image(std::string_view bytes);
  // Writes every index to `path` through a temporary file and a rename; an
  // engine without GIN index writes the header alone, so that no older file
  // outlives its indexes. Throws IoError.
  void write_gin_file(const std::filesystem::path& path);
  // Notes in every schema that declares `field` for `kind` ("gin", "bm25",
  // "btree") that version `version` of its index was built.
  void record_build_version(std::string_view kind, std::string_view field, uint32_t version);
  // Write-path upkeep of the GIN and gist indexes: the node's document is now
  // `doc` (nullptr: the node is gone).
  void upkeep_trigram_indexes(uint64_t id, const json::Value* doc);

  // ======================================================================
  // Search indexes (src/search/)
  // ======================================================================

  // Installs (or replaces) the collection's index.
  void set_search_index(std::string collection, SearchIndex index);
  // Takes the collection off the queue of deferred search-index rebuilds.
  void forget_pending_search(std::string_view collection);
  // Builds the collection's index over `fields` from its stored members and
  // replaces the one it had; a collection without a member list keeps its old
  // index (or none).
  void build_search_index(std::string_view collection, const std::vector<std::string>& fields);
  // `search.bin` (engine/files/search_files.cpp): the writer (nothing without a
  // search index; throws IoError), the loader (true when the file held every
  // index the schemas declare, now installed; false leaves the indexes as
  // they were) and the rebuild of every declared index from the payloads.
  void write_search_file(const std::filesystem::path& path) const;
  bool load_search_file(const std::filesystem::path& path);
  // As load_search_file, over the file's bytes.
  bool load_search_image(std::string_view bytes);
  void rebuild_search_index();

  // ======================================================================
  // Write-ahead log (the sink and its modes are Durability's)
  // ======================================================================

  // Appends a payload to the store; a failed write poisons the engine (the
  // Panic propagates). Refused (IoError) before anything is written for an
  // oversize payload or a read-only store.
  PayloadLocation store_payload(std::string_view bytes);
  // `Engine::wal_append`: logs one entry when the engine has a log (forced to
  // disk unless a bulk scope is open or `skip_log_sync` is set); nothing
  // otherwise. A failed write or sync throws Panic (engine/engine_wal.cpp).
  void wal_append(const WalEntry& entry);

  // One flush and sync of the log for a whole batch (put_many, link_many,
  // end_bulk); nothing without a log or with `skip_log_sync` (batch.cpp).
  void sync_wal();
  // Runs the index upkeep queued while it was deferred (the BM25, GIN and
  // search-index rebuilds), empties the queues and ends the deferral
  // (batch.cpp).
  void flush_index_upkeep();

  // ======================================================================
  // Engine state: scopes and modes (engine.h, engine_wal.cpp; the bulk
  // depth, the flags and the compaction settings are Durability's)
  // ======================================================================

  // `DB.end_bulk`: `close_bulk`, then the after-write step.
  void end_bulk();
  // Closes one bulk scope (`begin_bulk`); closing the outermost forces the
  // log to disk once (`sync_wal`, which throws Panic on failure). With no
  // scope open it only syncs.
  void close_bulk();

  // While deferred, the write path queues the GIN, BM25 and search upkeep
  // (`pending_*`) instead of doing it; `flush_index_upkeep` runs the queue
  // and ends the deferral. Blocks defer through `DeferredIndexUpkeep`.
  bool index_upkeep_deferred() const { return defer_index_ != 0; }
  void defer_index_upkeep() noexcept { defer_index_ = 1; }
  // Ends the deferral without running the queue: the way out after a Panic.
  void abandon_index_upkeep() noexcept { defer_index_ = 0; }

  // While present, puts stamp with this time (ms since the epoch) instead of
  // the clock.
  const std::optional<int64_t>& batch_time() const { return batch_time_; }
  void set_batch_time(std::optional<int64_t> ms) noexcept { batch_time_ = ms; }

  // ======================================================================
  // Read entries (engine/statement_entries.cpp: thin calls into the
  // statement layer, exec/entry.cpp)
  // ======================================================================

  // `DB.query`: the rows of one read query. Without parameters a text that
  // begins with SHOW is answered as `show` answers it; with parameters the
  // text is parsed with the list bound to $1, $2, ... Throws EngineError and
  // the parser's errors.
  std::vector<Hit> query(std::string_view sql) const;
  std::vector<Hit> query(std::string_view sql, std::vector<json::Value> params) const;
  // `DB.query_prepared`: the rows of a query tokenized beforehand.
  std::vector<Hit> query_tokens(std::vector<Token>&& tokens, std::vector<json::Value> params) const;
  // The same for a prepared query, which may keep its plan between runs
  // (exec/prepared_read.h).
  std::vector<Hit> query_prepared(const PreparedRead& stmt, std::vector<json::Value> params) const;
  // `DB.explain`: the plan rows of a read query; with `analyze` the query is
  // run once and a closing row gives its row count and time (exec/explain.h).
  std::vector<Hit> explain(std::string_view sql, bool analyze) const;
  // `DB.show`: the rows of a SHOW text (exec/statement_show.h).
  std::vector<Hit> show(std::string_view sql) const;
  // `DB.schema_ddl`: the CREATE TABLE text of a declared schema, or nothing.
  std::optional<std::string> schema_ddl(std::string_view collection) const;

  // ======================================================================
  // Statement execution and schemas (the statement layer: exec/execute*.cpp,
  // exec/statement_*; the state it keeps here: engine.cpp and
  // index_declarations.cpp)
  // ======================================================================

  // `DB.execute`: parses one statement (parameters bound to $1, $2, ...) and
  // runs it through the statement layer's dispatcher (`exec_statement`);
  // answers the rows affected. Throws EngineError.
  uint64_t execute(std::string_view sql, std::vector<json::Value> params);

  // The declared schema of a table, to change in place (ALTER TABLE), or null.
  TableSchema* mutable_table_schema(std::string_view collection);
  // Declares (or replaces) the schema of a table; nothing is logged.
  void set_table_schema(std::string collection, TableSchema schema);
  // Takes a table's schema away; false when it had none.
  bool drop_table_schema(std::string_view collection);

  // True while BEGIN has run and COMMIT or ROLLBACK has not: the statement
  // layer's queue of the open transaction (exec/execute.cpp), null otherwise.
  bool in_transaction() const { return txn_queue_ != nullptr; }
  EngineAttachment* transaction() { return txn_queue_.get(); }
  // BEGIN installs the queue; COMMIT and ROLLBACK take it away.
  void set_transaction(std::unique_ptr<EngineAttachment> queue) { txn_queue_ = std::move(queue); }
  std::unique_ptr<EngineAttachment> take_transaction() { return std::move(txn_queue_); }
  // The statement layer's materialized views (exec/execute_views.cpp), null
  // before the first.
  const EngineAttachment* views() const { return views_.get(); }
  EngineAttachment* mutable_views() { return views_.get(); }
  void set_views(std::unique_ptr<EngineAttachment> views) { views_ = std::move(views); }
  void set_gist_indexes(std::unique_ptr<GistMap> indexes);

  // Declares an index in the table's schema (creating a schema for a table
  // without one) and builds it. Never fails; only btree and hash build while
  // `replaying`.
  void create_index(std::string_view table, IndexMethod method,
                    const std::vector<std::string>& fields);
  // Removes a declaration and drops or rebuilds what stood behind it; false
  // when nothing was declared.
  bool drop_index(std::string_view table, IndexMethod method, std::string_view field);

  // ======================================================================
  // Snapshot, compaction and open
  // ======================================================================

  // Copies the options an open hands over into the engine (and the payload
  // store's `persist_field_table`). `paged` and `new_wal_binary` are the
  // open's own and are not kept.
  void apply_options(const EngineOptions& options);

  // The engine's state as one snapshot record (engine/files/snapshot_build.cpp).
  // With `topology_in_files` (a file payload store whose topology files were
  // just written) the record carries no nodes or edges and says so; otherwise
  // every node with its payload inline and every edge. Reads only.
  Snapshot build_snapshot(bool topology_in_files) const;
  // Turns a snapshot into engine state (engine/files/snapshot_build.cpp). Never
  // fails: an element the engine refuses is skipped. `inline_topology`: the
  // record's nodes and edges are the topology (else the open loads it).
  void restore_snapshot(Snapshot snapshot, bool inline_topology);
  // The in-memory indexes that are not loaded from files, rebuilt at the end
  // of an open: the spatial grid (with polygon rings outside paged mode), the
  // BM25 and HNSW indexes of the fields the table schemas declare.
  void rebuild_spatial_grid();
  void rebuild_bm25_indexes();
  // `missing_only`: only the declared fields that have no graph yet.
  void rebuild_hnsw_indexes(bool missing_only = false);
  // The index files written beside the topology files (index_files.cpp):
  // nothing is written without a BM25 (compact vector) index. Throw IoError.
  void write_bm25_file(const std::filesystem::path& path) const;
  void write_vecidx_file(const std::filesystem::path& path) const;
  // `DB.compact`, COMPACT, SET WAL_FORMAT, the automatic check
  // (engine/files/compaction.cpp): folds the log into the directory's files and
  // starts a fresh log. Without a directory it writes nothing; an in-memory
  // store then gives back its dead payload bytes. Does nothing when
  // read-only. Throws IoError.
  void compact();
  // Compaction's steps: the payload rewrite (records moved to their new
  // places only once the new store is open), and the way back to a log after
  // a failed rotation (the old log again, cut to `frames_end` when known, or
  // every later write aborts).
  void rewrite_payloads();
  void reclaim_payload_memory();
  void reopen_log_after_failure(std::optional<uint64_t> frames_end) noexcept;
  // Moves a node record's payload place; false for an unknown id.
  bool set_payload_location(uint64_t id, PayloadLocation where);
  // Compaction when the engine is dropped, if `compact_on_close` is 1 and the
  // log holds more than 4096 bytes; errors dropped.
  void compact_on_close_now() noexcept;

  // Topology files (engine/files/topology_files.cpp). `load_topology` loads the nine
  // file images (nodes, adj_fwd, adj_rev, idx, slugs, dict, spatial, edgemeta,
  // collections; the last three may be empty) into the node map and the edge
  // store; a header that fails throws IoError InvalidData with the topology
  // message and loads nothing. `load_topology_files` reads them from a
  // directory first (a core file that cannot be read throws its IoError).
  void load_topology(std::string nodes, std::string adj_fwd, std::string adj_rev, std::string idx,
                     std::string slugs, std::string dict, std::string spatial,
                     std::string edgemeta, std::string collections);
  void load_topology_files(const std::filesystem::path& dir);
  // The structures derived from the loaded topology: the spatial grid with
  // its polygon rings.
  void rebuild_topology();
  // Copies every node and edge that only the paged view holds into the node
  // map and the edge store (paged edges ahead of the in-memory ones, as the
  // readers list them) and drops the view, its tombstones and edge drops.
  // Compaction of a paged engine starts with it, so the files it writes
  // and the payload rewrite miss nothing. Nothing is logged.
  void materialize_paged_view();

  // Throws IoError with the read-only refusal when the engine is read-only;
  // every write entry point (methods and statements) calls it first, so a
  // refused write changes nothing. The log's replay is not refused.
  void refuse_if_read_only() const {
    if (read_only() && !replaying()) throw_read_only_refusal();
  }
  [[noreturn]] void throw_read_only_refusal() const;

  // ======================================================================
  // Index upkeep seams (index_upkeep.cpp): the write path calls them at fixed
  // points with the stamped document, after its payload is appended, so a
  // refused write never reaches an index. Each index kind keeps its own
  // structures current in its hooks.
  // ======================================================================

  // True while any structure keyed by document content exists (a field, BM25
  // or GIN index). When false, a put whose top-level members hold no object
  // is checked without building the document and calls none of the hooks
  // below that take one (a geometry summary needs a member object, so it is
  // never lost); every index subsystem must make this answer true as soon as
  // its first index exists.
  bool document_indexes_present() const;
  // Before a node's record changes or goes: take `id` out of the field indexes
  // of its previous collection (previous document decoded from `old_doc`).
  void upkeep_field_indexes_remove(uint64_t id, uint64_t collection_id, const json::Value& old_doc);
  // After the record is stored: key `id` in the field indexes of its collection.
  void upkeep_field_indexes_add(uint64_t id, uint64_t collection_id, const json::Value& doc);
  // Shrinks the field-index map and every id list to fit (trim_memory).
  void trim_field_indexes();
  // The BM25 fields whose index a write of node `id` changes: those the new
  // document holds as strings and those whose index lists the node, in
  // index-map order.
  std::vector<std::string> bm25_fields_of(uint64_t id, const json::Value& doc) const;
  // Puts the node's text into each index, or removes the node from those whose
  // field `doc` does not hold as a string; `doc` is null for a delete.
  void upkeep_bm25_indexes(uint64_t id, const json::Value* doc);
  void create_bm25_index(std::string_view field);
  // Writes `bm25.bin` beside the other files of a read-write directory
  // engine (not while replaying); a failure is dropped.
  void store_bm25_file() const;
  // GIN `fulltext` fields declared for the document's collection, with the
  // document's text of each.
  std::vector<std::pair<std::string, std::optional<std::string>>> gin_fields_of(
      const json::Value& doc) const;
  // Builds the field's index from every stored node and installs it (an empty
  // index when no node holds the field as a string); records build version 3.
  void create_gin_index(std::string_view field);
  void gin_add_document(std::string_view field, uint64_t id, std::string_view text);
  // The geometry summary of a document, or nothing (geo subsystem).
  std::optional<SpatialMeta> spatial_meta_of(const json::Value& doc) const;
  void spatial_grid_update(uint64_t id, const std::optional<SpatialMeta>& meta);
  void spatial_grid_remove(uint64_t id);
  // Node `id` was written or removed: the search index of `collection`
  // (where the node is, or was, a member) takes its new document or drops it.
  void upkeep_search_indexes(uint64_t id, std::string_view collection);
  void rebuild_collection_search(std::string_view collection);
  // Delete-time hooks: vectors, HNSW graphs (skipped while replaying), BM25
  // statistics, and the edges of the node (edge store).
  void vectors_remove_node(uint64_t id);
  void hnsw_remove_node(uint64_t id);
  void edges_remove_node(uint64_t id);

 private:
  Engine();

  // The node hint of an edge end (see AdjEntry), noting an end that is not
  // stored as note_unstored_end does.
  uint32_t link_end(std::string_view slug, uint64_t id);
  // The links of a link_many (from, to, type, ...), stored as `link` stores them one by
  // one, in a bulk scope: logged, then put into the edge store together (batch.cpp).
  void link_batch(std::span<const std::string_view> from_to_type);
  uint32_t intern_collection(std::string_view name);
  // store_node_record with the node's slot already looked up (null: absent).
  void store_record(NodeSlot* slot, uint64_t id, std::string_view slug, std::string_view collection,
                    const std::optional<SpatialMeta>& spatial, PayloadLocation where,
                    bool in_slug_index);
  void unlist_node(NodeSlot& s);
  void list_node(NodeSlot& s);
  void log_put(std::string_view slug, std::string_view stamped);
  void log_remove(std::string_view slug);
  void note_put_changes(std::string_view slug);
  struct PreparedPut;  // node_put.cpp
  struct PutKeys;      // put_keys.h
  class PairPutter;    // put_many.cpp
  // What a put stores: its text and what the text's check found. `doc`, when
  // the text was parsed, is its document, and `owned`, when given, is `doc`
  // handed over to be stamped in place; without `doc`, `collection` is the
  // text's `_collection` string (or empty).
  struct PutInput {
    std::string_view slug;
    uint64_t id;  // id_of(slug)
    std::string_view text;
    const PutKeys& keys;
    std::string_view collection;
    const json::Value* doc;
    json::Value* owned;
  };
  // Which stages of the write pipeline a put passes: how it stamps, whether
  // it logs and runs the after-write step, and whether its payload is in the
  // store already (at `stored`: a batch writer that logs ahead of memory).
  struct PutRoad {
    StampMode mode = StampMode::Stamp;
    bool log = false;
    bool after_write = false;
    std::optional<PayloadLocation> stored;
    // `put`: stamped, logged, followed by the after-write step.
    static PutRoad live() { return {StampMode::Stamp, true, true, std::nullopt}; }
    // The log's replay: the logged text kept as it is, not logged again.
    static PutRoad replayed() { return {StampMode::Keep, false, false, std::nullopt}; }
  };
  // The write pipeline every put road ends in, for a text already checked
  // (PutKeys::check): prepare (refuse a non-object, a hash collision, a
  // payload too long; plan the stamps), store the payload, log it, apply it
  // to the record and the indexes, and the after-write step, as `road` says.
  // A refusal comes before anything is stored; a failed store or log poisons
  // the engine before memory changes. Answers the node id.
  uint64_t run_put(const PutInput& in, const PutRoad& road);
  PreparedPut prepare_put(std::string_view slug, uint64_t id, std::string_view text,
                          const PutKeys& keys, StampMode mode);
  // Appends a prepared put's payload (stamped straight into the store when
  // the put was planned so) and answers its place; a Panic poisons the engine.
  PayloadLocation store_prepared(PreparedPut& p);
  // Updates the record and the indexes for a payload stored at `where`.
  void apply_put(PreparedPut& p, PayloadLocation where, const PutInput& in);

  // Statement-layer state (see the accessors above).
  std::unique_ptr<EngineAttachment> txn_queue_;
  std::unique_ptr<EngineAttachment> views_;

  // The write path's change set, its listeners and its deferred upkeep.
  ChangeSet change_set_;
  std::vector<std::unique_ptr<ChangeListener>> listeners_;
  // Index upkeep queued while it is deferred (`index_upkeep_deferred`).
  absl::flat_hash_set<std::string> pending_bm25_fields_;
  absl::flat_hash_set<std::string> pending_gin_fields_;
  absl::flat_hash_set<std::string> pending_search_collections_;

  // Engine state (see the accessors above).
  uint32_t batch_calls_ = 0;
  uint8_t defer_index_ = 0;
  std::optional<int64_t> batch_time_;
};

// Defers the GIN, BM25 and search-index upkeep of a block's writes to its
// end, where the queue runs once; inside a block that defers already, the
// outer block runs it. Leaving by an exception runs the queue too (an upkeep
// error is dropped then, so the error on its way out is the one reported),
// except after `abandon`.
// A batch call (put_many, link_many, a statement over many items) is one
// write, as a single put is: when a write or sync of the database files fails
// inside it, poisoning the engine, the call fails whole. Leaving the scope by
// an exception after such a failure takes the call back
// (`Engine::take_back_batch`): the log loses every entry from where the call
// began, and memory holds what a reopen would. Scopes nest and only the
// outermost takes back; one opened with `take_back` false (COMMIT, whose
// statements stay as they ran) keeps every scope inside it from taking back.
// The scope must end before the call's after-write step, whose compaction
// may replace the log.
class BatchCall {
 public:
  explicit BatchCall(Engine& engine, bool take_back = true) noexcept
      : engine_(engine),
        outer_(engine.enter_batch_call()),
        take_back_(take_back && outer_ && !engine.poisoned()),
        exceptions_(std::uncaught_exceptions()),
        mark_(take_back_ ? engine.log_mark() : 0) {}
  ~BatchCall() {
    engine_.leave_batch_call();
    if (take_back_ && engine_.poisoned() && std::uncaught_exceptions() > exceptions_)
      engine_.take_back_batch(mark_);
  }
  BatchCall(const BatchCall&) = delete;
  BatchCall& operator=(const BatchCall&) = delete;

 private:
  Engine& engine_;
  bool outer_;
  bool take_back_;
  int exceptions_;
  uint64_t mark_;
};

class DeferredIndexUpkeep {
 public:
  explicit DeferredIndexUpkeep(Engine& engine) noexcept
      : engine_(engine), outer_(engine.index_upkeep_deferred()) {
    engine_.defer_index_upkeep();
  }
  ~DeferredIndexUpkeep() {
    if (done_ || outer_) return;
    try {
      engine_.flush_index_upkeep();
    } catch (...) {
      engine_.abandon_index_upkeep();
    }
  }
  DeferredIndexUpkeep(const DeferredIndexUpkeep&) = delete;
  DeferredIndexUpkeep& operator=(const DeferredIndexUpkeep&) = delete;

  // Runs the queue (unless an outer block defers it). Throws what it throws.
  void finish() {
    done_ = true;
    if (!outer_) engine_.flush_index_upkeep();
  }
  // Ends the deferral without running the queue (after a Panic).
  void abandon() noexcept {
    done_ = true;
    if (!outer_) engine_.abandon_index_upkeep();
  }

 private:
  Engine& engine_;
  bool outer_;
  bool done_ = false;
};

}  // namespace quvelon
