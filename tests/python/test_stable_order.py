"""Answers and files do not depend on the process: the same query over the same data gives
the same rows in the same order in every fresh process (hash seeds differ per process), on
every way the data is opened, and a compaction of one state writes the same bytes."""

import json
import os
import shutil
import subprocess
import sys
import textwrap

import pytest

from quvelon import DB

# Builds one fixture in the directory argv[1] and prints, as one JSON object, the rows of
# every query of argv[2:] per opening mode.
BUILD_AND_QUERY = textwrap.dedent('''
    import json, sys
    from quvelon import DB

    def build(db):
        for i in range(30):
            db.put(f"p/{i}", json.dumps({"_collection": "p", "g": i % 7, "name": f"n{i % 5}",
                                         "age": 20 + i % 11}))
        for i in range(30):
            db.link(f"p/{i}", f"p/{(i * 7 + 3) % 30}", "k")
            db.link_meta(f"p/{i}", f"p/{(i * 11 + 5) % 30}", "w", json.dumps({"z": i % 3}))
        for c in ("oslo", "rome", "lima"):
            db.put(f"c/{c}", json.dumps({"_collection": "c", "name": c}))
        for i in range(0, 30, 4):
            db.link(f"p/{i}", f"c/{['oslo', 'rome', 'lima'][i % 3]}", "lives")

    def run(db, queries):
        out = {}
        for q in queries:
            try:
                out[q] = [h.payload for h in db.query(q)]
            except OSError as e:
                out[q] = "error: " + str(e)
        return out

    path, queries = sys.argv[1], sys.argv[2:]
    answers = {}
    mem = DB()
    build(mem)
    answers["memory"] = run(mem, queries)
    mem.execute("CREATE INDEX ON p USING btree (g)")
    mem.execute("CREATE INDEX ON p USING btree (name)")
    answers["indexed"] = run(mem, queries)
    with DB(path) as db:
        build(db)
        db.execute("CREATE INDEX ON p USING btree (g)")
        db.compact()
    with DB(path) as db:
        answers["reopened"] = run(db, queries)
    with DB.open_paged(path) as db:
        answers["paged"] = run(db, queries)
    print(json.dumps(answers))
''')

QUERIES = [
    # MATCH groupings: end-node, start-node, tuple, streaming, materialised
    "SELECT b.g, COUNT(*) AS n FROM MATCH (a:p)-[:k]->(b:p) GROUP BY b.g",
    "SELECT b.g, COUNT(*) AS n FROM MATCH (a:p)-[:k]->(b:p) GROUP BY b.g LIMIT 2",
    "SELECT a.name, COUNT(*) AS n FROM MATCH (a:p)-[:k]->(b:p) GROUP BY a.name",
    "SELECT c._key, COUNT(*) AS n FROM MATCH (a:p)-[:k]->(b:p)-[:k]->(c:p) GROUP BY c._key LIMIT 3",
    "SELECT b.name, c.g, COUNT(*) AS n FROM MATCH (a:p)-[:k]->(b:p)-[:w]->(c:p) GROUP BY b.name, c.g",
    "SELECT b.g, SUM(b.age) AS s FROM MATCH (a:p)-[:k]->(b:p) GROUP BY b.g",
    "SELECT b.g, a.name, COUNT(*) AS n FROM MATCH (a:p)-[:k]->(b:p) GROUP BY b.g, a.name",
    "SELECT b.g, COUNT(*) AS n FROM MATCH (a:p)-[:k*1..3]->(b:p) GROUP BY b.g",
    "SELECT r.z, COUNT(*) AS n FROM MATCH (a:p)-[r:w]->(b:p) GROUP BY r.z",
    # DISTINCT and UNION keep first occurrences; paths come in walk order
    "SELECT DISTINCT b.name FROM MATCH (a:p)-[:k]->(b:p)",
    "SELECT b.name FROM MATCH (a:p)-[:k]->(b:p) WHERE a.g = 1 "
    "UNION SELECT b.name FROM MATCH (a:p)-[:w]->(b:p) WHERE a.g = 2",
    "SELECT a._key, b._key FROM MATCH (a)-->(b) LIMIT 12",
    "SELECT b._key FROM MATCH (a:p)-[:k*2..2]->(b) WHERE a._key = '3'",
    # SELECT over a collection, index-answered shapes, SHOW
    "SELECT g, COUNT(*) AS n FROM p GROUP BY g",
    "SELECT DISTINCT name FROM p",
    "SELECT name, SUM(age) AS s FROM p GROUP BY name",
    "SHOW TABLES",
    "SHOW EDGES",
    "SHOW p",
]


def answers_of(tmp_path, name):
    env = dict(os.environ)
    out = subprocess.run([sys.executable, "-c", BUILD_AND_QUERY, str(tmp_path / name), *QUERIES],
                         capture_output=True, text=True, env=env, check=True)
    return json.loads(out.stdout)


def test_queries_give_the_same_rows_in_every_process(tmp_path):
    runs = [answers_of(tmp_path, f"run{i}") for i in range(3)]
    for mode in runs[0]:
        for sql in QUERIES:
            got = [r[mode][sql] for r in runs]
            assert got[1] == got[0] and got[2] == got[0], (mode, sql)
            assert not str(got[0]).startswith("error"), (mode, sql, got[0])


def test_groups_come_in_first_seen_order_on_every_road(tmp_path):
    # The counting groupings (end node, start node, tuple) give the order the materialised
    # road gives: a SUM item keeps the same query off the counting shortcuts.
    modes = answers_of(tmp_path, "roads")
    for mode, answers in modes.items():
        counted = [json.loads(r) for r in answers[QUERIES[0]]]
        summed = [json.loads(r) for r in answers[QUERIES[5]]]
        assert [r["b.g"] for r in counted] == [r["b.g"] for r in summed], mode
        assert answers[QUERIES[1]] == answers[QUERIES[0]][:2], mode
    # with and without an index, in memory, reopened and paged: the same rows in the same
    # order (compared as values: a number read from an index is another question)
    def parsed(mode):  # SHOW describes the catalogue, which these modes change
        return {sql: [json.loads(r) for r in got] for sql, got in modes[mode].items()
                if not sql.startswith("SHOW")}
    for mode in ("indexed", "reopened", "paged"):
        assert parsed(mode) == parsed("memory"), mode


def test_end_node_grouping_follows_the_walk():
    db = DB()
    for k, g in [("a", 1), ("x", 5), ("y", 3), ("z", 5)]:
        db.put(f"p/{k}", json.dumps({"_collection": "p", "g": g}))
    for t in ("y", "x", "z"):
        db.link("p/a", f"p/{t}", "k")
    got = [json.loads(h.payload) for h in
           db.query("SELECT b.g, COUNT(*) AS n FROM MATCH (a:p)-[:k]->(b:p) GROUP BY b.g")]
    assert got == [{"b.g": 3, "n": 1}, {"b.g": 5, "n": 2}]
    got = [json.loads(h.payload) for h in
           db.query("SELECT b._key, COUNT(*) AS n FROM MATCH (a:p)-[:k]->(b:p) GROUP BY b._key LIMIT 1")]
    assert got == [{"b._key": "y", "n": 1}]


# Builds one state in argv[1], left in its write-ahead log.
BUILD_STATE = textwrap.dedent('''
    import json, sys
    from quvelon import DB
    with DB(sys.argv[1]) as db:
        db.execute("CREATE TABLE p (name TEXT, g INTEGER, body TEXT, t TEXT, loc GEO, emb VECTOR)")
        db.execute("CREATE INDEX ON p USING btree (g)")
        db.execute("CREATE INDEX ON p USING btree (name)")
        db.execute("CREATE INDEX ON p USING bm25 (body)")
        db.execute("CREATE INDEX ON p USING gin (t)")
        db.execute("CREATE INDEX ON p USING search (name)")
        db.execute("CREATE INDEX ON p USING hnsw (emb)")
        words = ["red fox", "blue sea", "green hill", "red sea", "old fox jumps"]
        for i in range(60):
            db.put(f"p/{i}", json.dumps({
                "_collection": "p", "name": f"n{i % 9}", "g": i % 7, "body": words[i % 5],
                "t": f"text{i * 37 % 101}",
                "loc": {"type": "Point", "coordinates": [10 + i % 13 * 0.1, 50 + i % 7 * 0.1]}}))
            db.put_vector(f"p/{i}", "emb", [float(i % 5), float(i % 3), 1.0])
        for i in range(60):
            db.link_meta(f"p/{i}", f"p/{(i * 7 + 3) % 60}", "k", json.dumps({"w": i % 4, "s": "x"}))
            db.link(f"p/{i}", f"p/{(i * 13 + 1) % 60}", f"t{i % 3}")
''')

COMPACT = "import sys\nfrom quvelon import DB\nwith DB(sys.argv[1]) as db:\n    db.compact()\n"


def files_of(d):
    files = {p.name: p.read_bytes() for p in d.iterdir() if p.name != "db.lock"}
    # The manifest records when it was written; the rest of it must match.
    manifest = json.loads(files["manifest.json"])
    del manifest["created_unix"]
    files["manifest.json"] = json.dumps(manifest).encode()
    return files


def test_compaction_of_one_state_writes_the_same_bytes(tmp_path):
    state = tmp_path / "state"
    subprocess.run([sys.executable, "-c", BUILD_STATE, str(state)], check=True)
    copies = [tmp_path / "one", tmp_path / "two"]
    for d in copies:
        shutil.copytree(state, d, ignore=shutil.ignore_patterns("db.lock"))
        subprocess.run([sys.executable, "-c", COMPACT, str(d)], check=True)
    one, two = (files_of(d) for d in copies)
    assert sorted(one) == sorted(two)
    assert {"snapshot.json", "bm25.bin", "gin.bin", "search.bin", "adj_fwd.bin"} <= set(one)
    assert [name for name in sorted(one) if one[name] != two[name]] == []


def fill_with_history(db):
    """Orders that no sort by id or slug gives: collections stored interleaved, a node
    stored again (last in its collection), a freed place taken by a later node, edges that
    reach a node in another order than their sources were stored in."""
    for i in range(8):
        db.put(f"p/{i}", json.dumps({"_collection": "p", "g": i % 3}))
        db.put(f"q/{i}", json.dumps({"_collection": "q", "g": i % 2}))
    db.put("p/2", json.dumps({"_collection": "p", "g": 0}))
    db.remove("p/4")
    db.put("p/9", json.dumps({"_collection": "p", "g": 1}))
    for src in ("q/3", "p/0", "q/1", "p/6", "p/0"):
        db.link(src, "p/1", "k")
    for dst in ("q/7", "p/0", "q/2", "p/5"):
        db.link("p/1", dst, "k")
    db.link_meta("p/5", "p/1", "k", json.dumps({"w": 1}))
    db.execute("CREATE INDEX ON p USING btree (g)")


HISTORY_QUERIES = [
    "SELECT _key, g FROM p",
    "SELECT _key FROM p ORDER BY g LIMIT 5",
    "SELECT _key FROM p WHERE g = 0",
    "SELECT b._key FROM MATCH (a:p)<-[:k]-(b) WHERE a._key = '1'",
    "SELECT b._key FROM MATCH (a:p)-[:k]->(b) WHERE a._key = '1'",
    "SELECT a._key, b._key FROM MATCH (a)-[:k]->(b)",
    "SELECT b.g, COUNT(*) AS n FROM MATCH (a:q)-[:k]->(b:p)<-[:k]-(c) GROUP BY b.g",
]


def listings(db):
    return {"rows": {q: [h.payload for h in db.query(q)] for q in HISTORY_QUERIES},
            "slugs": db.all_slugs(),
            "to": [(e.from_slug, e.edge_type, e.meta_json) for e in db.edges_to("p/1")],
            "from": [(e.to_slug, e.edge_type) for e in db.edges_from("p/1")]}


def test_compaction_keeps_the_order_of_a_history(tmp_path):
    # A database reopened or paged after COMPACT lists, scans and walks as the same
    # writes do in memory.
    mem = DB()
    fill_with_history(mem)
    want = listings(mem)
    assert want["rows"][HISTORY_QUERIES[3]] == ['{"b._key":"3"}', '{"b._key":"0"}', '{"b._key":"1"}',
                                                 '{"b._key":"6"}', '{"b._key":"0"}', '{"b._key":"5"}']
    path = str(tmp_path / "db")
    with DB(path) as db:
        fill_with_history(db)
        assert listings(db) == want
        db.compact()
        assert listings(db) == want
    with DB(path) as db:
        assert listings(db) == want
    with DB.open_paged(path) as db:
        assert listings(db) == want

    # Writes over a paged view, then its compaction: a node stored again goes last in its
    # collection, new edges last in their lists, as in memory.
    more_history(mem)
    want = listings(mem)
    with DB.open_paged(path) as db:
        more_history(db)
        assert listings(db) == want
        db.compact()
        assert listings(db) == want
    with DB.open_paged(path) as db:
        assert listings(db) == want
    with DB(path) as db:
        assert listings(db) == want


def more_history(db):
    db.put("p/1", json.dumps({"_collection": "p", "g": 2}))
    db.put("p/10", json.dumps({"_collection": "p", "g": 0}))
    db.link("p/10", "p/1", "k")
    db.link("q/5", "p/1", "k")
    db.link("p/1", "p/10", "k")
    db.remove("p/7")


def removals_then_stores(db):
    """Removes nodes (one only the files may hold, one stored since), then stores new nodes
    and one of the removed again: none of them may take a freed place."""
    db.remove("s/1")
    db.remove("s/3")
    db.put("s/7", json.dumps({"_collection": "s", "at": {"type": "Point", "coordinates": [10.0, 50.0]}}))
    db.remove("s/7")
    db.put("s/8", json.dumps({"_collection": "s", "at": {"type": "Point", "coordinates": [10.0, 50.0]}}))
    db.put("s/1", json.dumps({"_collection": "s", "at": {"type": "Point", "coordinates": [10.0, 50.0]}}))
    db.put("s/9", json.dumps({"_collection": "s", "at": {"type": "Point", "coordinates": [10.0, 50.0]}}))
    db.put("s/2", json.dumps({"_collection": "s", "at": {"type": "Point", "coordinates": [10.0, 50.0]}}))


def node_order_listings(db):
    return {"slugs": db.all_slugs(),
            "near": [h.payload for h in db.query(
                "SELECT _key FROM s WHERE ST_DWITHIN(at, POINT(10.0 50.0), 1000)")]}


@pytest.mark.parametrize("opener", ["reopened", "paged"])
def test_nodes_stored_after_removals_go_after_every_node_on_every_road(tmp_path, opener):
    # The node order is the order of first store, holes skipped: a node stored after a
    # removal goes after every node, in memory as after a compaction, which keeps no holes.
    def first(db):
        for k in range(6):
            db.put(f"s/{k}", json.dumps({"_collection": "s",
                                         "at": {"type": "Point", "coordinates": [10.0, 50.0]}}))
    mem = DB()
    first(mem)
    removals_then_stores(mem)
    want = node_order_listings(mem)
    assert want["slugs"] == ["s/0", "s/2", "s/4", "s/5", "s/8", "s/1", "s/9"]
    # A collection lists its nodes in the order they were last stored.
    assert want["near"] == [json.dumps({"_key": k}, separators=(",", ":")) for k in
                            ("0", "4", "5", "8", "1", "9", "2")]
    path = str(tmp_path / "db")
    with DB(path) as db:
        first(db)
        db.compact()
    open_ = {"reopened": DB, "paged": DB.open_paged}[opener]
    with open_(path) as db:
        removals_then_stores(db)
        assert node_order_listings(db) == want
        db.compact()
        assert node_order_listings(db) == want
    for again in (DB, DB.open_paged):
        with again(path) as db:
            assert node_order_listings(db) == want


def links_before_stores(db):
    """Edges linked to and from nodes not stored yet, between edges of stored nodes."""
    for k in ("1", "2", "5"):
        db.put(f"d/{k}", json.dumps({"_collection": "d", "n": int(k)}))
    db.link("d/1", "d/3", "k")        # d/3 is stored later
    db.link("d/1", "d/2", "k")
    db.link("x/9", "d/2", "k")        # x/9 is stored later
    db.link("d/5", "d/2", "k")
    db.link_meta("d/1", "d/4", "k", json.dumps({"w": 1}))  # d/4 is never stored
    db.link("d/1", "d/5", "k")
    db.link("d/5", "d/3", "k")


def stores_after(db):
    db.put("d/3", json.dumps({"_collection": "d", "n": 3}))
    db.put("x/9", json.dumps({"_collection": "x", "n": 9}))


UNSTORED_END_QUERIES = [
    "SELECT a._key, b._key FROM MATCH (a:d)-[:k]->(b:d)",
    "SELECT b._key FROM MATCH (a:d)<-[:k]-(b) WHERE a._key = '2'",
    "SELECT b._key FROM MATCH (a:d)<-[:k]-(b) WHERE a._key = '3'",
]


def unstored_end_listings(db):
    return {"rows": {q: [h.payload for h in db.query(q)] for q in UNSTORED_END_QUERIES},
            **{f"from {s}": [(e.to_slug, e.edge_type, e.meta_json) for e in db.edges_from(s)]
               for s in ("d/1", "d/5", "x/9")},
            **{f"to {s}": [(e.from_slug, e.edge_type) for e in db.edges_to(s)]
               for s in ("d/2", "d/3", "d/4")}}


@pytest.mark.parametrize("opener", ["reopened", "read_only", "paged"])
def test_edges_of_unstored_ends_keep_their_places_through_compaction(tmp_path, opener):
    # Compaction writes the edges whose end is no stored node beside the topology files;
    # they come back at their places in both of their lists, not after the others.
    mem = DB()
    links_before_stores(mem)
    before = unstored_end_listings(mem)
    assert before["from d/1"][:2] == [(None, "k", None), ("d/2", "k", None)]
    stores_after(mem)
    after = unstored_end_listings(mem)
    assert after["to d/2"] == [("d/1", "k"), ("x/9", "k"), ("d/5", "k")]
    path = str(tmp_path / "db")
    with DB(path) as db:
        links_before_stores(db)
        db.compact()
    open_ = {"reopened": DB, "read_only": DB.open_read_only, "paged": DB.open_paged}[opener]
    with open_(path) as db:
        assert unstored_end_listings(db) == before
    if opener == "read_only":
        return
    with open_(path) as db:
        stores_after(db)
        assert unstored_end_listings(db) == after
        db.compact()
        assert unstored_end_listings(db) == after
    with open_(path) as db:
        assert unstored_end_listings(db) == after


WRITES_AMONG_UNSTORED_ENDS = {
    "unlink of a paged edge between them": lambda db: db.unlink("d/1", "d/2", "k"),
    "unlink of one of them": lambda db: db.unlink("d/1", "d/3", "k"),
    "unlink_where of one of them": lambda db: db.unlink_where("d/1", "d/4", "k", '{"w": 1}'),
    "update of one of them": lambda db: db.update_edge("d/1", "d/4", "k", "{}", '{"w": 2}'),
    "removal of a node": lambda db: db.remove("d/5"),
    "removal of the node that holds them": lambda db: (db.remove("d/1"), db.link("d/1", "d/2", "k")),
    "links after them": lambda db: (db.link("d/1", "d/3", "k"), db.link("x/9", "d/2", "k")),
}


@pytest.mark.parametrize("write", WRITES_AMONG_UNSTORED_ENDS)
def test_edges_of_unstored_ends_keep_their_places_through_paged_writes(tmp_path, write):
    mem = DB()
    links_before_stores(mem)
    WRITES_AMONG_UNSTORED_ENDS[write](mem)
    want = unstored_end_listings(mem)
    path = str(tmp_path / "db")
    with DB(path) as db:
        links_before_stores(db)
        db.compact()
    with DB.open_paged(path) as db:
        WRITES_AMONG_UNSTORED_ENDS[write](db)
        assert unstored_end_listings(db) == want
    with DB.open_paged(path) as db:  # the log replayed over the paged files
        assert unstored_end_listings(db) == want
        db.compact()
    with DB(path) as db:
        assert unstored_end_listings(db) == want


def crossing_links(db):
    for k in ("2", "4", "5", "7"):
        db.put(f"c/{k}", json.dumps({"_collection": "c", "n": int(k)}))
    db.link("c/4", "c/2", "m")
    db.link("c/4", "c/5", "k")
    db.link_meta("c/4", "c/7", "k", json.dumps({"_key": "x", "w": 3}))
    db.link("c/7", "c/2", "k")
    db.link_meta("c/2", "c/7", "k", json.dumps({"w": 1}))
    db.link("c/5", "c/7", "k")
    db.link_meta("c/2", "c/7", "k", json.dumps({"w": 2}))
    db.link("c/2", "c/5", "m")
    db.link("c/2", "c/7", "m")


def keyed(db, to, w):
    db.link_meta("c/4", to, "k", json.dumps({"_key": "x", "w": w}))


PAGED_EDGE_WRITES = {
    "unlink": lambda db: db.unlink("c/2", "c/7", "k"),
    "unlink of no edge": lambda db: db.unlink("c/2", "c/4", "k"),
    "unlink_where": lambda db: db.unlink_where("c/2", "c/7", "k", '{"w": 1}'),
    "unlink_where without conditions": lambda db: db.unlink_where("c/2", "c/7", "k", "{}"),
    "delete statement": lambda db: db.execute("DELETE ('c/2')-[:m]->('c/5')"),
    "unlink twice, then link again": lambda db: (db.unlink("c/4", "c/2", "m"), db.unlink("c/2", "c/5", "m"),
                                                 db.link("c/4", "c/2", "m")),
    "update_edge": lambda db: db.update_edge("c/2", "c/7", "k", "{}", '{"seen": true}'),
    "update_edge, then unlink_where on the new value": lambda db: (
        db.update_edge("c/2", "c/7", "k", '{"w": 2}', '{"w": 5}'), db.unlink_where("c/2", "c/7", "k", '{"w": 5}')),
    "update_edge twice": lambda db: (db.update_edge("c/4", "c/7", "k", "{}", '{"w": 4, "s": "a"}'),
                                     db.update_edge("c/4", "c/7", "k", '{"w": 4}', '{"s": "b"}')),
    "keyed upsert": lambda db: keyed(db, "c/7", 4),
    "keyed upsert naming another target": lambda db: keyed(db, "c/2", 4),
    "keyed upsert, unlink, keyed link": lambda db: (keyed(db, "c/7", 4), db.unlink("c/4", "c/7", "k"),
                                                    keyed(db, "c/7", 6)),
    "unlink_where, keyed link": lambda db: (db.unlink_where("c/4", "c/7", "k", '{"w": 3}'), keyed(db, "c/7", 6)),
    "update_edge, remove the source, store it again, keyed link": lambda db: (
        db.update_edge("c/4", "c/7", "k", "{}", '{"w": 8}'), db.remove("c/4"),
        db.put("c/4", json.dumps({"_collection": "c", "n": 4})), keyed(db, "c/7", 9)),
    "update_edge, remove the target, keyed link": lambda db: (
        db.update_edge("c/4", "c/7", "k", "{}", '{"w": 8}'), db.remove("c/7"), keyed(db, "c/5", 9)),
}


def crossing_listings(db):
    return {**{f"from {s}": [(e.to_slug, e.edge_type, e.meta_json) for e in db.edges_from(s)]
               for s in ("c/2", "c/4", "c/5", "c/7")},
            **{f"to {s}": [(e.from_slug, e.edge_type, e.meta_json) for e in db.edges_to(s)]
               for s in ("c/2", "c/5", "c/7")},
            "walk": [h.payload for h in db.query("SELECT a._key, b._key FROM MATCH (a:c)-->(b:c)")],
            "count": db.edge_count()}


@pytest.mark.parametrize("write", PAGED_EDGE_WRITES)
def test_paged_edge_writes_keep_every_list_in_order(tmp_path, write):
    # Unlinks hide paged edges where they stand; updates and keyed upserts change paged
    # edges where they stand.
    mem = DB()
    crossing_links(mem)
    PAGED_EDGE_WRITES[write](mem)
    want = crossing_listings(mem)
    path = str(tmp_path / "db")
    with DB(path) as db:
        crossing_links(db)
        db.compact()
    with DB.open_paged(path) as db:
        PAGED_EDGE_WRITES[write](db)
        assert crossing_listings(db) == want
    with DB.open_paged(path) as db:  # the log replayed over the paged files
        assert crossing_listings(db) == want
        db.compact()
        assert crossing_listings(db) == want
    with DB(path) as db:
        assert crossing_listings(db) == want
