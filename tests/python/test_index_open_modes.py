"""Indexes answer over every node whatever the open mode: builds in a paged open walk the
compacted nodes too, the counts include them, read-only and S3 opens refuse writes, the
index files are tied to the state they were built from, and gin.bin keeps its layout."""
import json
import os
import shutil

import pytest

from quvelon import DB

REFUSAL = "quvelon: cannot write to a database opened read-only"


def doc(i):
    return {"_collection": "t", "_key": f"k{i}", "x": i % 3, "body": f"hello world item{i}",
            "name": f"alpha{i}"}


def fill(db, n=12):
    for i in range(n):
        db.put(f"t/k{i}", json.dumps(doc(i)))
    for i in range(n - 1):
        db.link(f"t/k{i}", f"t/k{i + 1}", "next")


def slugs(db, sql):
    return sorted(h.slug for h in db.query(sql))


@pytest.fixture
def compacted(tmp_path):
    path = str(tmp_path / "db")
    with DB(path) as db:
        fill(db)
        db.compact()
    return path


# Each index kind, built by a statement over a paged open of compacted nodes, then the
# query it must answer exactly like the scan of an in-memory copy.
BUILDS = [
    ("btree (x)", lambda db: slugs(db, "SELECT * FROM t WHERE x = 1")),
    ("hash (x)", lambda db: slugs(db, "SELECT * FROM t WHERE x = 2")),
    ("bm25 (body)", lambda db: sorted(k for k, _ in db.bm25_search("body", "hello", 50))),
    ("gin (name)", lambda db: slugs(db, "SELECT * FROM t WHERE name LIKE '%pha1%'")),
    ("search (body)", lambda db: slugs(db, "SELECT * FROM t WHERE SEARCH('helo', typo => 1)")),
]


@pytest.mark.parametrize("method,answer", BUILDS, ids=[b[0] for b in BUILDS])
def test_index_builds_in_a_paged_open_cover_the_compacted_nodes(compacted, method, answer):
    plain = DB()
    fill(plain)
    plain.execute(f"CREATE INDEX ON t USING {method}")
    expected = answer(plain)
    assert len(expected) >= 3
    with DB.open_paged(compacted) as db:
        db.execute(f"CREATE INDEX ON t USING {method}")
        assert answer(db) == expected
    # Replayed from the log by the next open, then saved by a paged compaction.
    with DB.open_paged(compacted) as db:
        assert answer(db) == expected
        db.put("t/k3", json.dumps(doc(3)))
        db.compact()
    for opener in (DB, DB.open_paged, DB.open_read_only):
        with opener(compacted) as db:
            assert answer(db) == expected, opener


def test_a_paged_compaction_after_a_write_keeps_every_document_searchable(tmp_path):
    path = str(tmp_path / "db")
    with DB(path) as db:
        fill(db)
        db.execute("CREATE INDEX ON t USING search (body)")
        db.execute("CREATE INDEX ON t USING bm25 (body)")
        db.compact()
    with DB.open_paged(path) as db:
        assert len(db.bm25_search("body", "hello", 50)) == 12
        db.put("t/k20", json.dumps(doc(20)))
        db.compact()
    for opener in (DB.open_paged, DB):
        with opener(path) as db:
            assert len(slugs(db, "SELECT * FROM t WHERE SEARCH('hello')")) == 13
            assert len(db.bm25_search("body", "hello", 50)) == 13


def test_counts_include_paged_nodes_and_edges(compacted):
    with DB.open_paged(compacted) as db:
        assert (db.node_count(), db.edge_count()) == (12, 11)
        db.put("t/k3", json.dumps(doc(3)))      # replaces a paged node
        db.put("t/k40", json.dumps(doc(40)))    # a new one
        db.remove("t/k5")                       # and its two paged edges
        db.link("t/k40", "t/k0", "next")
        counts = (db.node_count(), db.edge_count())
        assert counts == (12, 10)
    with DB(compacted) as db:
        assert (db.node_count(), db.edge_count()) == counts


WRITES = [
    ("put", lambda db: db.put("t/new", json.dumps({"_collection": "t", "_key": "new"}))),
    ("put_many", lambda db: db.put_many([("t/new", '{"_collection":"t","_key":"new"}')])),
    ("remove", lambda db: db.remove("t/k1")),
    ("link", lambda db: db.link("t/k1", "t/k2", "other")),
    ("link_meta", lambda db: db.link_meta("t/k1", "t/k2", "other", '{"w":1}')),
    ("link_many", lambda db: db.link_many([("t/k1", "t/k2", "other")])),
    ("unlink", lambda db: db.unlink("t/k1", "t/k2", "next")),
    ("unlink_where", lambda db: db.unlink_where("t/k1", "t/k2", "next", "{}")),
    ("update_edge", lambda db: db.update_edge("t/k1", "t/k2", "next", "{}", '{"w":2}')),
    ("put_vector", lambda db: db.put_vector("t/k1", "v", [1.0, 2.0])),
] + [(sql.split(" (")[0], lambda db, sql=sql: db.execute(sql)) for sql in [
    "INSERT INTO t (_key, x) VALUES ('n1', 1)",
    "UPDATE t SET x = 7 WHERE x = 1",
    "DELETE FROM t WHERE x = 1",
    "CREATE TABLE u (_key TEXT PRIMARY KEY, a INTEGER)",
    "CREATE INDEX ON t USING btree (x)",
    "CREATE INDEX ON t USING bm25 (body)",
    "DROP INDEX IF EXISTS ON t USING btree (x)",
    "REINDEX ON t USING gin (name)",
    "ALTER TABLE t ADD COLUMN z TEXT",
    "DROP TABLE t",
]]


def state(db):
    return (db.node_count(), db.edge_count(), slugs(db, "SELECT * FROM t"),
            [(e.from_slug, e.to_slug, e.edge_type, e.meta_json) for e in db.edges_from("t/k1")],
            db.get_vector("t/k1", "v"), db.get("t/k1"),
            [(h.slug, h.payload) for h in db.show("SHOW TABLES") + db.show("SHOW INDEXES")])


@pytest.mark.parametrize("name,write", WRITES, ids=[w[0] for w in WRITES])
def test_read_only_opens_refuse_every_write_with_one_text(compacted, name, write):
    with DB.open_read_only(compacted) as db:
        before = state(db)
        with pytest.raises(OSError) as err:
            write(db)
        assert err.value.args == (REFUSAL,)
        assert state(db) == before
        # A transaction queues nothing it could not run.
        db.execute("BEGIN")
        with pytest.raises(OSError):
            write(db)
        db.execute("ROLLBACK")
        # Reads and the no-op upkeep calls go on.
        db.compact()
        assert state(db) == before


def test_hash_index_ties_come_in_collection_order_after_reopen(tmp_path):
    path = str(tmp_path / "db")
    query = "SELECT * FROM t ORDER BY x LIMIT 7"
    with DB(path) as db:
        for i in range(30):
            db.put(f"t/k{i}", json.dumps({"_collection": "t", "_key": f"k{i}", "x": i % 2}))
        db.execute("CREATE INDEX ON t USING hash (x)")
        db.compact()
    with DB(path) as db:
        db.execute("DROP INDEX ON t USING hash (x)")
        scan = [h.slug for h in db.query(query)]
    with DB(path) as db:
        db.execute("CREATE INDEX ON t USING hash (x)")
        db.compact()
    for opener in (DB, DB.open_read_only, DB.open_paged):
        with opener(path) as db:
            assert [h.slug for h in db.query(query)] == scan, opener


def snapshot_schemas(path):
    with open(os.path.join(path, "snapshot.json"), "rb") as f:
        return {s["collection"]: s for s in json.loads(f.read()[16:])["schemas"]}


def test_index_builds_record_their_versions_and_bm25_bin_is_written_at_create_index(tmp_path):
    path = str(tmp_path / "db")
    with DB(path) as db:
        fill(db)
        db.execute("CREATE INDEX ON t USING btree (x)")
        db.execute("CREATE INDEX ON t USING bm25 (body)")
        db.execute("CREATE INDEX ON t USING gin (name)")
        bm25 = os.path.join(path, "bm25.bin")
        with open(bm25, "rb") as f:
            assert f.read(12) == b"QVBM2501" + (1).to_bytes(4, "little")
        db.compact()
    versions = snapshot_schemas(path)["t"]["indexes"]["build_versions"]
    assert versions == {"btree:x": 1, "bm25:body": 1, "gin:name": 3}


def files_of(path, names):
    out = {}
    for n in names:
        with open(os.path.join(path, n), "rb") as f:
            out[n] = f.read()
    return out


def test_an_older_text_index_file_put_back_is_rebuilt_not_trusted(tmp_path):
    path = str(tmp_path / "db")
    with DB(path) as db:
        fill(db, 4)
        db.execute("CREATE INDEX ON t USING search (body)")
        db.execute("CREATE INDEX ON t USING gin (name)")
        db.compact()
    old = files_of(path, ["gin.bin", "search.bin"])
    with DB(path) as db:
        db.put("t/k9", json.dumps({"_collection": "t", "_key": "k9", "body": "zebra", "name": "omega"}))
        db.compact()
    for name, data in old.items():
        with open(os.path.join(path, name), "wb") as f:
            f.write(data)
        for opener in (DB.open_read_only, DB.open_paged, DB):
            with opener(path) as db:
                assert slugs(db, "SELECT * FROM t WHERE SEARCH('zebra')") == ["t/k9"], (name, opener)
                assert slugs(db, "SELECT * FROM t WHERE name LIKE '%meg%'") == ["t/k9"], (name, opener)


HEADER_ONLY = b"QVGIN001" + bytes(4)


def test_gin_bin_is_the_header_alone_without_gin_indexes(tmp_path):
    path = str(tmp_path / "db")
    with DB(path) as db:
        pass
    assert open(os.path.join(path, "gin.bin"), "rb").read() == HEADER_ONLY
    with DB(path) as db:
        db.execute("CREATE INDEX ON t USING gin (name)")
        fill(db, 3)
        db.compact()
        assert open(os.path.join(path, "gin.bin"), "rb").read()[8:12] == (1).to_bytes(4, "little")
        db.execute("DROP INDEX ON t USING gin (name)")
        db.remove("t/k0"), db.remove("t/k1"), db.remove("t/k2")
        db.compact()
    assert open(os.path.join(path, "gin.bin"), "rb").read() == HEADER_ONLY
    empty = str(tmp_path / "empty")
    with DB(empty) as db:
        db.compact()
    assert open(os.path.join(empty, "gin.bin"), "rb").read() == HEADER_ONLY
    shutil.rmtree(empty)


# One field declared on a second collection after a compaction, with a node of that
# collection written in between: the index must hold the node at every later open,
# whichever kind it is, and the next compaction must write it back whole.
def red_places(db, sql):
    return sorted(json.loads(h.payload)["_key"] for h in db.query(sql))


LATE_DECLARATIONS = [
    ("gin", "body", lambda db: red_places(db, "SELECT _key FROM c WHERE body LIKE '%red%'")),
    ("bm25", "body", lambda db: sorted(s for s, _ in db.bm25_search("body", "red", 10))),
    ("search", "body", lambda db: red_places(db, "SELECT _key FROM c WHERE SEARCH('red')")),
    ("btree", "body", lambda db: red_places(db, "SELECT _key FROM c WHERE body = 'river red'")),
    ("hash", "body", lambda db: red_places(db, "SELECT _key FROM c WHERE body = 'river red'")),
    ("spatial", "geometry",
     lambda db: red_places(db, "SELECT _key FROM c WHERE ST_DWITHIN(geometry, POINT(20 10), 2500)")),
]


@pytest.mark.parametrize("kind,field,answer", LATE_DECLARATIONS, ids=[d[0] for d in LATE_DECLARATIONS])
def test_an_index_declared_on_a_second_collection_after_a_compaction_keeps_its_rows(tmp_path, kind, field,
                                                                                  answer):
    path = str(tmp_path / "db")

    def place(coll, key, body):
        return json.dumps({"_collection": coll, "_key": key, "body": body,
                           "geometry": {"type": "Point", "coordinates": [20, 10]}})

    with DB(path) as db:
        db.put("d/1", place("d", "1", "river blue"))
        db.execute(f"CREATE INDEX ON d USING {kind} ({field})")
        db.compact()
        db.put("c/5", place("c", "5", "river red"))
        db.execute(f"CREATE INDEX ON c USING {kind} ({field})")
        expected = answer(db)
    assert expected == (["c/5"] if kind == "bm25" else ["5"])
    for opener in (DB, DB.open_read_only, DB.open_paged):
        with opener(path) as db:
            assert answer(db) == expected, opener
    with DB(path) as db:
        db.compact()
    for opener in (DB, DB.open_read_only, DB.open_paged):
        with opener(path) as db:
            assert answer(db) == expected, ("after compaction", opener)
