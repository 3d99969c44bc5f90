// The DB type: creation, closing, the context manager and the method table.
#include "db.h"

#include "args.h"
#include "borrow.h"
#include "errors.h"

namespace quvelon::py {
namespace {

// Reads the allocator out of the given type instead of naming a fixed one, because that type may
// be a Python subclass with its own instance size and allocator. `db_slots` sets no Py_tp_alloc,
// so for DB itself this yields the slot inherited from `object`. The result is called as
// `alloc(type, 0)`: the 0 says that an instance has no variable-length part.
allocfunc db_alloc(PyTypeObject* type) {
  return reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
}

// Runs once per construction, for DB and for subclasses that do not replace `__new__`. Python
// hands the same arguments to `__new__` and `__init__`, so a subclass whose `__init__` takes extra
// parameters also needs its own `__new__`, or the sorting below refuses them. No borrow is taken,
// since no object exists yet. The engine is opened first and the object made second, so a failed
// open leaves no half-built object for `db_dealloc` to meet.
PyObject* db_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const char* const kNames[] = {"path"};
  // One parameter, none of them required: `DB()` leaves argv[0] null, `DB("./data")` or
  // `DB(path="./data")` fills it, and a second argument is a TypeError. The array below must have
  // at least as many slots as the count given here, because the parser writes one slot per
  // parameter.
  static const Signature kSig{"DB.__new__()", kNames, 1, 0};
  PyObject* argv[1];
  if (!parse_tuple_args(kSig, args, kwargs, argv)) return nullptr;
  std::optional<std::string_view> path;
  // An absent path and an explicit None both end as nullopt. The view that comes out otherwise
  // points into the caller's str, which the argument tuple or keyword dict keeps alive until this
  // function returns, so it needs no copy for the open below.
  if (!to_optional_text(argv[0], "path", path)) return nullptr;
  // Opening a path can throw, and a C++ exception must not unwind through the interpreter's C
  // frames; `guarded` stands between the two.
  return guarded([&]() -> PyObject* {
    // Held by a unique_ptr until the object is there to own it: if the allocation below fails,
    // leaving the lambda destroys the engine, and the error set by the allocator goes to the
    // caller.
    std::unique_ptr<Engine> engine = path ? open_path_engine(*path) : Engine::new_empty();
    PyObject* self = db_alloc(type)(type, 0);  // new reference
    if (self == nullptr) return nullptr;
    DBObject* db = as_db(self);
    // Ownership moves here, after the last step that can fail. From now on the raw pointer is
    // deleted through `close_engine`, whether by `close()`, `__exit__` or deallocation.
    db->engine = engine.release();
    // The three fields are set together and in the same way as in `new_db_object`; a field added
    // to DBObject has to be initialized in both places. Zero means that nobody borrows the object,
    // so its first method call can take either kind of borrow.
    db->borrow_flag = 0;
    db->read_cache = nullptr;
    return self;
  });
}

// Called when the last reference is gone. It takes no borrow: a running method has a caller that
// still holds a reference, so no call can be inside the object at this point. The steps depend on
// their order: the engine needs the object's fields, freeing needs the type, and the type is
// released last.
void db_dealloc(PyObject* self) {
  // Python subclasses reach here through their own dealloc; the type to
  // release is the object's actual one.
  PyTypeObject* type = Py_TYPE(self);
  // Also right for an object closed earlier: its engine is null by then, and deleting null does
  // nothing.
  close_engine(as_db(self));
  // Taken from the actual type because it must match the allocator that made the object. A
  // subclass defined in Python can be managed by the garbage collector, whose objects carry an
  // extra header and need a different free function than a plain DB.
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_fn(self);
  // Gives back the reference to its heap type that each instance took when it was allocated.
  // `self` is already freed here, which is why the type was read into a local at the top.
  Py_DECREF(type);
}

// Works on a closed object too and reports the state instead of raising. It can still fail: under
// an exclusive borrow, for instance when an argument's conversion hook prints the object during a
// mutating call, the shared borrow is refused and `repr()` raises RuntimeError.
PyObject* db_repr(PyObject* self) {
  DBObject* db = as_db(self);
  Borrow borrow(db->borrow_flag, Borrow::Kind::Shared);
  if (!borrow.ok()) return nullptr;
  return PyUnicode_FromString(db->engine != nullptr ? "DB(open)" : "DB(closed)");
}

// Closing twice is harmless: the second call finds a null engine and returns None again.
PyObject* db_close(PyObject* self, PyObject*) {
  DBObject* db = as_db(self);
  // Exclusive, because the engine is about to be deleted. If another call on this object is still
  // running further up the stack, even one with only a shared borrow (flag at 1), the flag is not
  // 0 and the close is refused with RuntimeError, so that call does not lose its engine midway.
  Borrow borrow(db->borrow_flag, Borrow::Kind::Exclusive);
  if (!borrow.ok()) return nullptr;
  close_engine(db);
  Py_RETURN_NONE;
}

// Returns the object itself, so `with DB() as db` binds the same object that `__exit__` later
// closes. The engine is not looked at here: entering with a closed object succeeds.
PyObject* db_enter(PyObject* self, PyObject*) {
  DBObject* db = as_db(self);
  Borrow borrow(db->borrow_flag, Borrow::Kind::Shared);
  if (!borrow.ok()) return nullptr;
  // A method must return a new reference, while `self` is only borrowed from the caller. Without
  // the increment the interpreter would later release a reference that belongs to somebody else,
  // and the object could be freed while still in use.
  Py_INCREF(self);
  return self;
}

// Ends a `with` block by closing the database in the same way as `close()`, whether or not the
// body raised. A database already closed inside the block passes through without an error.
PyObject* db_exit(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const char* const kNames[] = {"_et", "_ev", "_tb"};
  // All three parameters are required, as the interpreter passes exception type, value and
  // traceback, each None after a normal end. A direct call with only two arguments fails with a
  // TypeError that names `_tb`, and the database stays open.
  static const Signature kSig{"DB.__exit__()", kNames, 3, 3};
  PyObject* argv[3];  // never looked at
  if (!parse_args(kSig, args, nargs, kwnames, argv)) return nullptr;
  DBObject* db = as_db(self);
  // Taken after the sorting of the arguments, the order that the methods of the class share. When
  // it is refused, the engine stays open and the RuntimeError takes the place of any exception
  // that the body was raising.
  Borrow borrow(db->borrow_flag, Borrow::Kind::Exclusive);
  if (!borrow.ok()) return nullptr;
  close_engine(db);
  // A false result tells the interpreter not to swallow the body's exception, which then continues
  // after the database has been closed. Returning a true value would silence every error raised
  // inside a `with` block.
  Py_RETURN_FALSE;
}

// The flags tell the interpreter which C signature to call, and the compiler cannot check them
// against the function behind the cast. An entry with these flags must take (self, args, nargs,
// kwnames); a METH_NOARGS entry takes two parameters. Entries that add METH_STATIC receive no
// instance, so their functions must not use the first parameter. In each docstring, the first line
// up to `--` and the blank line is read by CPython as the text signature, so its name and layout
// have to match the entry.
constexpr int kFast = METH_FASTCALL | METH_KEYWORDS;

// In the order of the class's method table; methods whose engine side is not
// built yet join at their place when it is.
PyMethodDef db_methods[] = {
    {"put", as_method(db_put), kFast,
     "put($self, key, json)\n--\n\n"
     "Store a node under the slug ``key`` (\"collection/key\"). ``json`` is a JSON\n"
     "object; its ``_collection`` names the collection SQL sees, and its ``_key``,\n"
     "when missing, is taken from the slug."},
    {"get", as_method(db_get), kFast,
     "get($self, key)\n--\n\n"
     "Retrieve a node's raw JSON string, or ``None`` when there is no such node or its "
     "stored payload cannot be decoded (such a node is no row of any query either)."},
    {"remove", as_method(db_remove), kFast,
     "remove($self, key)\n--\n\n"
     "Delete a node (and its edges)."},
    {"contains", as_method(db_contains), kFast,
     "contains($self, key)\n--\n\n"
     "Return ``True`` if the node exists."},
    {"put_many", as_method(db_put_many), kFast,
     "put_many($self, pairs)\n--\n\n"
     "Store many nodes in one batch: a list of ``(key, json)`` pairs.\n"
     "One disk sync for the whole batch \xe2\x80\x94 the fast path for bulk loads.\n"
     "\n"
     "When a write or sync of the database files fails, ``PanicException`` is\n"
     "raised and the whole batch is dropped from memory, as a failed ``put``\n"
     "is; the database then refuses every write until it is opened again.\n"
     "Whether the disk kept the batch is unknown: the next open keeps what it\n"
     "kept."},
    {"begin_bulk", as_method(db_begin_bulk), METH_NOARGS,
     "begin_bulk($self)\n--\n\n"
     "Begin a bulk-load scope: defers the per-write disk sync until\n"
     ":meth:`end_bulk`. Wrap large streams of ``put`` / ``put_vector`` /\n"
     "``link`` calls in a bulk scope to avoid one sync per write. Scopes\n"
     "nest: the sync comes when the outermost one ends."},
    {"end_bulk", as_method(db_end_bulk), METH_NOARGS,
     "end_bulk($self)\n--\n\n"
     "End a bulk-load scope: when it is the outermost one, one disk sync\n"
     "for everything since its :meth:`begin_bulk`."},
    {"link", as_method(db_link), kFast,
     "link($self, from_, /, to, edge_type)\n--\n\n"
     "Create a directed edge: ``from -[edge_type]-> to``."},
    {"link_meta", as_method(db_link_meta), kFast,
     "link_meta($self, from_, /, to, edge_type, meta_json)\n--\n\n"
     "Create a directed edge with JSON metadata. Primitive attributes route to\n"
     "the fast lane; the rest ride the JSON bag."},
    {"unlink", as_method(db_unlink), kFast,
     "unlink($self, from_, /, to, edge_type)\n--\n\n"
     "Remove a directed edge."},
    {"link_many", as_method(db_link_many), kFast,
     "link_many($self, edges)\n--\n\n"
     "Create many edges in one batch: a list of ``(from, to, edge_type)``.\n"
     "One disk sync for the whole batch."},
    {"unlink_where", as_method(db_unlink_where), kFast,
     "unlink_where($self, from_, /, to, edge_type, props_json)\n--\n\n"
     "Remove edges matching attribute values (``props_json`` is a JSON object\n"
     "of attribute equality conditions). Returns how many were removed."},
    {"update_edge", as_method(db_update_edge), kFast,
     "update_edge($self, from_, /, to, edge_type, props_json, sets_json)\n--\n\n"
     "Update attributes on matching edges: ``props_json`` selects (equality\n"
     "conditions), ``sets_json`` assigns. Returns how many were updated."},
    {"edges_from", as_method(db_edges_from), kFast,
     "edges_from($self, key)\n--\n\n"
     "All edges leaving a node. Each :class:`EdgeHit` has ``from_slug``,\n"
     "``to_slug``, ``edge_type``, and ``meta_json`` (attributes as JSON, or ``None``)."},
    {"edges_to", as_method(db_edges_to), kFast,
     "edges_to($self, key)\n--\n\n"
     "All edges arriving at a node."},
    {"edges_between", as_method(db_edges_between), kFast,
     "edges_between($self, from_collection, to_collection)\n--\n\n"
     "All edges from one collection to another."},
    {"query", as_method(db_query), kFast,
     "query($self, sql, params=None)\n--\n\n"
     "Execute a SQL query. Returns a list of :class:`Hit`; each ``payload`` is a raw\n"
     "JSON string \xe2\x80\x94 decode it with ``json.loads``.\n"
     "\n"
     "Supported forms::\n"
     "\n"
     "    # Standard SELECT\n"
     "    SELECT * FROM users WHERE age > 30\n"
     "\n"
     "    # Graph aggregate\n"
     "    SELECT p.name, COUNT(*) AS visits\n"
     "    FROM MATCH (p:places)<-[:visited]-(t:tourists)\n"
     "    GROUP BY p.name ORDER BY visits DESC LIMIT 10\n"
     "\n"
     "    # Multi-stage graph query with WITH chaining\n"
     "    SELECT peer.name, COUNT(*) AS n\n"
     "    FROM MATCH (a:people)-[:knows]->(peer:people) WHERE a._key = 'alice'\n"
     "    WITH peer MATCH (peer)-[:likes]->(x:things)\n"
     "    GROUP BY peer.name ORDER BY n DESC\n"
     "\n"
     "    # SELECT ... FROM MATCH (also via query())\n"
     "    SELECT s.name, c.title FROM MATCH (s:students)-[:takes]->(c:courses)\n"
     "\n"
     "    # PATH_* aggregates \xe2\x80\x94 operate on path intrinsic arrays\n"
     "    SELECT PATH_PRODUCT(r2.weight) AS reliability\n"
     "    FROM MATCH (a:nodes)-[r1:link]->(b:nodes)-[r2:link]->(c:nodes)\n"
     "\n"
     "    # CASE WHEN\n"
     "    SELECT d.name, CASE WHEN d.protein_g >= 30 THEN 'high protein' ELSE 'light' END AS tier\n"
     "    FROM MATCH (d:dishes)\n"
     "\n"
     "    # MATCH SHORTEST \xe2\x80\x94 returns a row with path fields\n"
     "    SELECT length(r) AS hops FROM MATCH SHORTEST (a)-[r*]->(b)\n"
     "    WHERE a._key = 'cities/paris' AND b._key = 'cities/rome'\n"
     "\n"
     "    # Multi-FROM cross-join\n"
     "    SELECT u.name, f.name FROM users u, MATCH ('users/alice')-[:follows]->(f:users)\n"
     "\n"
     "Pass ``params`` for the placeholders $1, $2, \xe2\x80\xa6::\n"
     "\n"
     "    db.query(\"SELECT * FROM users WHERE name = $1 AND age > $2\", [\"Alice\", 25])"},
    {"prepare", as_method(db_prepare), kFast,
     "prepare($self, sql)\n--\n\n"
     "Compile a query once for repeated execution \xe2\x80\x94 a **prepared statement**.\n"
     "\n"
     "The SQL is parsed now; run it many times with different $1, $2, \xe2\x80\xa6 values::\n"
     "\n"
     "    stmt = db.prepare(\"SELECT * FROM users WHERE age > $1\")\n"
     "    db.query_prepared(stmt, [25])\n"
     "    db.query_prepared(stmt, [60])"},
    {"query_prepared", as_method(db_query_prepared), kFast,
     "query_prepared($self, stmt, params=None)\n--\n\n"
     "Run a prepared statement made by :meth:`prepare`, binding $1, $2, \xe2\x80\xa6"},
    {"explain", as_method(db_explain), kFast,
     "explain($self, sql, analyze=False)\n--\n\n"
     "Return the query plan for a SELECT / MATCH statement without running it.\n"
     "Each hit's ``payload`` is a JSON string describing one plan step.\n"
     "``analyze=True`` actually executes the query and includes per-step row counts\n"
     "and timings (EXPLAIN ANALYZE semantics)::\n"
     "\n"
     "    for step in db.explain(\"SELECT * FROM users WHERE age > 30\"):\n"
     "        print(step.payload)"},
    {"execute", as_method(db_execute), kFast,
     "execute($self, sql, params=None)\n--\n\n"
     "Execute a mutating statement (INSERT / UPDATE / DELETE / CREATE / DROP).\n"
     "Returns the number of rows affected. Pass ``params`` for $1, $2, \xe2\x80\xa6::\n"
     "\n"
     "    db.execute(\"INSERT INTO users (_key, name, age) VALUES ($1, $2, $3)\",\n"
     "               [\"alice\", \"Alice\", 30])\n"
     "\n"
     "``BEGIN`` queues the statements that follow (each returns 0) until\n"
     "``COMMIT`` runs them in order and returns the sum of their counts, or\n"
     "``ROLLBACK`` drops them. A ``COMMIT`` is not undone when one of its\n"
     "statements fails: the statements before it, and whatever the failing\n"
     "statement had already done, stay applied and durable; the statements after\n"
     "it are not run, and the error is raised. A crash before the ``COMMIT``\n"
     "returns leaves none of its statements.\n"
     "\n"
     "When a write or sync of the database files fails, ``PanicException`` is\n"
     "raised, and a statement outside ``COMMIT`` is dropped from memory whole,\n"
     "however many rows it wrote; the database then refuses every write until\n"
     "it is opened again. Whether the disk kept the statement is unknown: the\n"
     "next open keeps what it kept."},
    {"show", as_method(db_show), kFast,
     "show($self, sql)\n--\n\n"
     "Execute a SHOW introspection statement.\n"
     "\n"
     "Supported forms::\n"
     "\n"
     "    SHOW TABLES                        -- name, count\n"
     "    SHOW EDGES                         -- from, type, to, count\n"
     "    SHOW EDGES FROM users              -- from, type, count\n"
     "    SHOW EDGES FROM users TO posts     -- from, type, to, count\n"
     "    SHOW users                         -- field, type, source, ...\n"
     "\n"
     "Each hit's ``payload`` is a JSON string."},
    {"collection_names", as_method(db_collection_names), METH_NOARGS,
     "collection_names($self)\n--\n\n"
     "List all collection names in the database."},
    {"edge_schema", as_method(db_edge_schema), METH_NOARGS,
     "edge_schema($self)\n--\n\n"
     "Return distinct (from_collection, edge_type, to_collection) triples."},
    {"edge_types_from_collection", as_method(db_edge_types_from_collection), kFast,
     "edge_types_from_collection($self, collection)\n--\n\n"
     "Return distinct edge type names leaving a collection."},
    {"schema_ddl", as_method(db_schema_ddl), kFast,
     "schema_ddl($self, collection)\n--\n\n"
     "Return the DDL string for a collection schema, or None. Names that are not\n"
     "plain words, and keywords, are double-quoted: the text runs again as it is."},
    {"node_count", as_method(db_node_count), METH_NOARGS,
     "node_count($self)\n--\n\n"
     "Total number of nodes."},
    {"edge_count", as_method(db_edge_count), METH_NOARGS,
     "edge_count($self)\n--\n\n"
     "Total number of edges."},
    {"all_slugs", as_method(db_all_slugs), METH_NOARGS,
     "all_slugs($self)\n--\n\n"
     "Every node key in the database."},
    {"bm25_search", as_method(db_bm25_search), kFast, "bm25_search($self, field, query, top_k)\n--\n\nRanked text search over a BM25-indexed field. Returns (key, score) pairs, best first."},
    {"put_vector", as_method(db_put_vector), kFast,
     "put_vector($self, key, field, data)\n--\n\n"
     "Store a vector under a named field of a node. A NaN or infinite component\n"
     "(or one beyond the float32 range) is refused with IOError."},
    {"get_vector", as_method(db_get_vector), kFast,
     "get_vector($self, key, field)\n--\n\n"
     "Retrieve the stored vector for a node's field, or None."},
    {"set_hnsw_ef_search", as_method(db_set_hnsw_ef_search), kFast,
     "set_hnsw_ef_search($self, ef=None)\n--\n\n"
     "Override HNSW search breadth (ef_search). Higher = better recall,\n"
     "slower queries. ``None`` restores the per-query default."},
    {"compact", as_method(db_compact), METH_NOARGS,
     "compact($self)\n--\n\nFlush WAL snapshot and truncate the log."},
    {"trim_memory", as_method(db_trim_memory), METH_NOARGS,
     "trim_memory($self)\n--\n\n"
     "Shrink resident memory to the live working set (also runs inside\n"
     "``compact``). Never drops indexes."},
    {"memory_report", as_method(db_memory_report), METH_NOARGS,
     "memory_report($self)\n--\n\n"
     "Per-structure resident-memory estimate: ``{name: bytes}``."},
    {"open_paged", as_method(db_open_paged), kFast | METH_STATIC,
     "open_paged(path)\n--\n\n"
     "Open an existing database in paged mode: identity and topology are\n"
     "served from the compacted topology files, memory-mapped, instead of\n"
     "the in-memory node and edge maps, so the open is fast. Writes are accepted.\n"
     "Read-heavy workloads only."},
    {"open_read_only", as_method(db_open_read_only), kFast | METH_STATIC,
     "open_read_only(path)\n--\n\n"
     "Open an existing database read-only (no lock contention with a writer)."},
    {"open_s3", as_method(db_open_s3), kFast | METH_STATIC,
     "open_s3(url, access_key_id, secret_access_key, region, cache_budget_bytes, cache_dir=None, "
     "endpoint=None, allow_http=False)\n--\n\n"
     "Open a read-only database backed by S3.\n"
     "\n"
     "Payloads are fetched on demand with ranged GETs and cached in an LRU\n"
     "cache bounded by ``cache_budget_bytes``. With ``cache_dir``, evicted\n"
     "blocks are spilled to disk (bounded by ``cache_budget_bytes``);\n"
     "otherwise they are cached in RAM only.\n"
     "\n"
     "Args:\n"
     "    url: S3 location of the database, e.g. ``s3://bucket/prefix``.\n"
     "    access_key_id: access key id of the S3 credentials.\n"
     "    secret_access_key: secret access key of the S3 credentials.\n"
     "    region: region of the bucket, e.g. ``us-east-1``.\n"
     "    cache_budget_bytes: cache size in bytes (the disk tier's with\n"
     "        ``cache_dir``, else the RAM tier's).\n"
     "    cache_dir: optional directory for the on-disk cache tier.\n"
     "    endpoint: optional custom endpoint for other S3-compatible stores.\n"
     "    allow_http: allow plain-HTTP connections (default False).\n"
     "\n"
     "Example::\n"
     "\n"
     "    db = DB.open_s3(\"s3://my-bucket/db\", \"AKIA...\", \"secret\", \"us-east-1\",\n"
     "                    256 * 1024 * 1024)\n"
     "    db = DB.open_s3(\"s3://my-bucket/db\", \"AKIA...\", \"secret\", \"us-east-1\",\n"
     "                    10 * 1024**3, cache_dir=\"/var/cache/quvelon\")\n"},
    {"close", as_method(db_close), METH_NOARGS, "close($self)\n--\n\n"},
    {"__enter__", as_method(db_enter), METH_NOARGS, "__enter__($self)\n--\n\n"},
    {"__exit__", as_method(db_exit), kFast, "__exit__($self, _et, _ev, _tb)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// CPython splits this text at the `--` line: `(path=None)` becomes the signature shown by
// `inspect` and `help()`, the rest becomes `__doc__`. That works only while the text begins with
// the type's own name, so a rename in `db_spec` has to be repeated here.
const char db_doc[] =
    "DB(path=None)\n--\n\n"
    "An embedded graph + document database.\n"
    "\n"
    "Example::\n"
    "\n"
    "    from quvelon import DB\n"
    "\n"
    "    db = DB()              # in memory\n"
    "    db = DB(\"./data\")      # persistent, backed by a write-ahead log\n"
    "\n"
    "    db.put(\"students/alice\", '{\"_collection\": \"students\", \"name\": \"Alice\"}')\n"
    "    db.put(\"teachers/bob\", '{\"_collection\": \"teachers\", \"name\": \"Bob\"}')\n"
    "    db.link(\"students/alice\", \"teachers/bob\", \"taught_by\")\n"
    "\n"
    "    for hit in db.query(\"SELECT * FROM students\"):\n"
    "        print(hit.slug, hit.payload)  # payload is a JSON string\n";

// What is left out is inherited from `object`: the allocator and free function that the code above
// looks up by slot, and `__init__`, which tolerates the constructor's arguments because `__new__`
// is replaced here. Calling `__init__` again on a live object therefore does not open a second
// engine. The zero entry ends the list.
PyType_Slot db_slots[] = {
    {Py_tp_doc, const_cast<char*>(db_doc)},
    {Py_tp_new, reinterpret_cast<void*>(db_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(db_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(db_repr)},
    {Py_tp_methods, db_methods},
    {0, nullptr},
};

// The part of the name before the last dot becomes `__module__`, the rest `__name__`. The size
// must be that of the whole DBObject, since the allocator reserves exactly this much for a plain
// instance. Without Py_TPFLAGS_BASETYPE, `class MyDB(DB)` would raise TypeError.
PyType_Spec db_spec = {
    "quvelon.DB", sizeof(DBObject), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE, db_slots,
};

}  // namespace

PyTypeObject* DBObject::lazy_type_object() {
  // Shared by all callers without a lock of its own; the interpreter lock keeps two threads from
  // creating the type at the same time. The static holds the one strong reference that the callers
  // borrow, so they must not release it.
  static PyObject* type = nullptr;  // owned for the life of the process
  // On failure the pointer stays null with the error set by PyType_FromSpec, so the next call
  // tries again instead of returning a broken type.
  if (type == nullptr) type = PyType_FromSpec(&db_spec);
  return reinterpret_cast<PyTypeObject*>(type);
}

// The one place where an engine is let go. The caller must hold the exclusive borrow or be
// deallocating the object, because any other call still using the engine would be left with a
// dangling pointer.
void close_engine(DBObject* db) {
  Engine* engine = db->engine;
  // Cleared before anything is destroyed, so that the object already counts as closed while the
  // cache and the engine are torn down, and no later path can delete the same engine twice.
  db->engine = nullptr;
  // The cached statements go before the engine they were prepared with, so they do not outlive it.
  drop_read_cache(db);
  // The engine's destructor closes its files quietly and never throws.
  delete engine;
}

// Wraps an engine that is already open, where `db_new` opens one itself. The result is a plain DB,
// not a subclass, since no type is passed in. Until the object exists the unique_ptr keeps
// ownership, so each early return also closes the engine.
PyObject* new_db_object(std::unique_ptr<Engine> engine) {
  PyTypeObject* type = DBObject::lazy_type_object();  // borrowed
  if (type == nullptr) return nullptr;
  PyObject* self = db_alloc(type)(type, 0);  // new reference
  if (self == nullptr) {
    // The failed allocation has left its own exception set; it is cleared so that the panic raised
    // next is the only error the caller sees. `db_new` differs here and passes the allocator's
    // error on.
    PyErr_Clear();
    return raise_panic("failed to allocate a DB object");
  }
  DBObject* db = as_db(self);
  // Only now, with the object in hand, does the engine change owner; releasing it before the null
  // check would leak it on failure. The fields beside it start as in `db_new`: no borrow held and
  // no read cache.
  db->engine = engine.release();
  db->borrow_flag = 0;
  db->read_cache = nullptr;
  return self;
}

}  // namespace quvelon::py
