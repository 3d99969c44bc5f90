"""Indexes change speed, never rows: one table of queries answered by databases with and without
indexes, in memory, after writes, after reopen, after COMPACT, read-only and paged, each answer
equal to the one of an unindexed in-memory database that saw the same writes, rows in the same
order.

Answers that only an index can give are compared with references of their own: BM25 scores and
SEARCH matches with an in-memory database that builds those indexes afresh over the same
documents, VECTOR_NEAR with the exact k nearest of the collection under the field's metric."""

import json
import math
import os
import random
import zlib
from fnmatch import fnmatch

import pytest

from quvelon import DB

COLUMNS = ("n", "x", "s", "body", "t", "geometry", "loc", "emb")
TABLE = ("CREATE TABLE a (_key TEXT PRIMARY KEY, n INTEGER, x JSON, s TEXT, body TEXT, t TEXT, "
         "geometry GEO, loc GEO, emb VECTOR)")
WORDS = ["red", "green", "blue", "apple", "pear", "sky", "tree", "stone", "river", "cloud"]
TOPICS = ["mathematics", "physics", "chemistry", "biology", "history", "geography", "music"]
LETTERS = ["a", "b", "c", "A", "B", " ", "é", "x"]
DIM = 4


def point(lon, lat):
    return {"type": "Point", "coordinates": [lon, lat]}


def square(lon, lat, side):
    ring = [[lon, lat], [lon + side, lat], [lon + side, lat + side], [lon, lat + side], [lon, lat]]
    return {"type": "Polygon", "coordinates": [ring]}


def document(rng, coll, i):
    doc = {"_collection": coll, "_key": f"k{i}", "n": i,
           "x": rng.choice([1, 2, "p", "q", True, None]),
           "s": "".join(rng.choice(LETTERS) for _ in range(rng.randrange(0, 7))),
           "body": " ".join(rng.choice(WORDS) for _ in range(rng.randrange(1, 6))),
           "t": " ".join(rng.sample(TOPICS, 2))}
    lon, lat = 20 + (i % 10) * 0.004, 10 + (i // 10) * 0.004
    doc["geometry"] = square(lon, lat, 0.003) if i % 4 == 0 else point(lon, lat)
    doc["loc"] = point(lon + 0.05, lat + 0.05)
    if rng.random() < 0.1:
        del doc["body"]
    return doc


def vector(rng):
    return [rng.uniform(-1, 1) for _ in range(DIM)]


# ---- the subjects ----------------------------------------------------------------------------

INDEXES = [("btree", "n"), ("hash", "x"), ("gin", "s"), ("bm25", "body"), ("search", "t"),
           ("spatial", "geometry"), ("hnsw", "emb")]


class Subject:
    """One database under test: how to (re)open it and what it is."""

    def __init__(self, name, path, indexed):
        self.name, self.path, self.indexed = name, path, indexed
        self.metric = "cosine"
        self.open(lambda _: DB(path) if path else DB())

    def open(self, opener):
        self.db = opener(self.path)
        # A search breadth above the vector count: the graph's answer is the exact one.
        self.db.set_hnsw_ef_search(200)

    def reopen(self, opener):
        self.db.close()
        self.open(opener)


def set_snapshot_metric(path, metric):
    """Records `metric` for every HNSW index of the snapshot (only the snapshot can carry a
    metric other than cosine), keeping the manifest's size and checksum true."""
    snap = os.path.join(path, "snapshot.json")
    with open(snap, "rb") as f:
        data = f.read()
    name = {"cosine": "Cosine", "l2": "L2", "dot": "Dot", "l1": "L1"}[metric]
    edited = data.replace(b'"metric":"Cosine"', b'"metric":"' + name.encode() + b'"')
    assert edited != data
    with open(snap, "wb") as f:
        f.write(edited)
    manifest = os.path.join(path, "manifest.json")
    if os.path.exists(manifest):
        with open(manifest, "rb") as f:
            m = json.loads(f.read())
        for seg in m["segments"]:
            if seg["name"] == "snapshot.json":
                seg["size"], seg["crc32"] = len(edited), zlib.crc32(edited)
        with open(manifest, "w") as f:
            f.write(json.dumps(m, separators=(",", ":")))


# ---- the queries -----------------------------------------------------------------------------

def rows(db, sql):
    return [json.loads(h.payload) for h in db.query(sql)]


def as_set(xs):
    return sorted(json.dumps(x, sort_keys=True) for x in xs)


# (name, sql with {column} names): rows and their order must match the reference's.
PLAIN_QUERIES = [
    ("equality", "SELECT _key FROM a WHERE {n} = 7"),
    ("range", "SELECT _key FROM a WHERE {n} >= 10 AND {n} < 25"),
    ("hash equality", "SELECT _key FROM a WHERE {x} = 'p'"),
    ("hash number", "SELECT _key FROM a WHERE {x} = 2"),
    ("in list", "SELECT _key FROM a WHERE {x} IN (1, 'q')"),
    ("order limit", "SELECT _key FROM a ORDER BY {n} DESC LIMIT 5"),
    ("filtered order", "SELECT _key FROM a WHERE {n} > 20 ORDER BY {n} LIMIT 4"),
    ("like", "SELECT _key FROM a WHERE {s} LIKE '%ab%'"),
    ("ilike", "SELECT _key FROM a WHERE {s} ILIKE 'a%'"),
    ("dwithin", "SELECT _key FROM a WHERE ST_DWITHIN({geometry}, POINT(20.011 10.006), 900)"),
    ("contains point", "SELECT _key FROM a WHERE ST_CONTAINS({geometry}, POINT(20.0175 10.0015))"),
    ("intersects", "SELECT _key FROM a WHERE ST_INTERSECTS({geometry}, "
                   "POLYGON((20.001 10.001, 20.013 10.001, 20.013 10.009, 20.001 10.009, 20.001 10.001)))"),
    ("within", "SELECT _key FROM a WHERE ST_WITHIN({geometry}, "
               "POLYGON((20.0 10.0, 20.02 10.0, 20.02 10.02, 20.0 10.02, 20.0 10.0)))"),
    ("distance of a second field", "SELECT _key FROM a WHERE ST_DISTANCE({loc}, POINT(20.06 10.06), 1200)"),
    ("nearest first", "SELECT _key, ST_DISTANCE({geometry}, POINT(20.013 10.009)) AS d FROM a "
                      "ORDER BY d LIMIT 5"),
    ("every member", "SELECT _key FROM a"),
    ("groups", "SELECT {x}, COUNT(*) AS c FROM a GROUP BY {x}"),
    ("distinct", "SELECT DISTINCT {x} FROM a WHERE {n} > 3"),
    ("first in reach", "SELECT _key FROM a WHERE ST_DWITHIN({geometry}, POINT(20.011 10.006), 900) "
                       "LIMIT 3"),
    ("first of a range", "SELECT _key FROM a WHERE {n} > 10 LIMIT 3 OFFSET 2"),
    ("first like", "SELECT _key FROM a WHERE {s} LIKE '%a%' LIMIT 2"),
]
VECTOR_QUERIES = [[0.9, 0.1, -0.2, 0.3], [-0.5, 0.5, 0.5, -0.1]]
BM25_QUERIES = ["red apple", "river stone cloud"]
SEARCH_QUERIES = ["mathematcs", "chemstry biology", "histori"]


class World:
    """The reference database and the subjects, fed the same writes."""

    def __init__(self, tmp_path, metric):
        self.rng = random.Random(2024)
        self.names = {c: c for c in COLUMNS}
        self.ref = DB()
        self.subjects = [Subject("indexed in memory", None, True),
                         Subject("plain on disk", str(tmp_path / "plain"), False),
                         Subject("indexed on disk", str(tmp_path / "indexed"), True)]
        self.metric = metric
        self.keys = []

    @property
    def dbs(self):
        return [self.ref] + [s.db for s in self.subjects]

    def everywhere(self, fn):
        for db in self.dbs:
            fn(db)

    def load(self):
        self.everywhere(lambda db: db.execute(TABLE))
        self.everywhere(lambda db: db.put("b/k0", json.dumps({"_collection": "b", "_key": "k0",
                                                             "body": "red apple red", "n": 0})))
        for i in range(40):
            doc = json.dumps(document(self.rng, "a", i))
            vec = vector(self.rng)
            self.keys.append(f"a/k{i}")
            for db in self.dbs:
                db.put(f"a/k{i}", doc)
                db.put_vector(f"a/k{i}", "emb", vec)
        for i in range(12):
            self.everywhere(lambda db: db.link(f"a/k{i}", f"a/k{(i * 5 + 1) % 40}", "next"))
        # Another collection shares the vector field: its vectors are near the queries.
        for i in range(6):
            vec = [q + 0.001 * i for q in VECTOR_QUERIES[i % 2]]
            for db in self.dbs:
                db.put(f"b/v{i}", json.dumps({"_collection": "b", "_key": f"v{i}"}))
                db.put_vector(f"b/v{i}", "emb", vec)
        for s in self.subjects:
            if not s.indexed:
                continue
            s.db.execute("CREATE INDEX ON a USING hnsw (emb)")
            if s.path and self.metric != "cosine":
                s.db.compact()
                s.db.close()
                set_snapshot_metric(s.path, self.metric)
                s.open(DB)
                s.metric = self.metric
            if s.path:
                # Everything else is declared after a compaction: the log's CREATE INDEX
                # entries are replayed over snapshot nodes at every reopen.
                s.db.compact()
            for method, field in INDEXES:
                if method != "hnsw":
                    s.db.execute(f"CREATE INDEX ON a USING {method} ({field})")

    def writes(self):
        rng = self.rng
        for i in range(40, 46):
            doc = json.dumps(document(rng, "a", i))
            self.keys.append(f"a/k{i}")
            self.everywhere(lambda db: db.put(f"a/k{i}", doc))
        for i in (3, 8):
            vec = vector(rng)
            self.everywhere(lambda db: db.put_vector(f"a/k{i}", "emb", vec))
        # A put that drops the text fields and moves a polygon; a put that makes body non-text.
        moved = document(rng, "a", 4)
        del moved["body"], moved["t"]
        moved["geometry"] = square(20.03, 10.03, 0.003)
        self.everywhere(lambda db: db.put("a/k4", json.dumps(moved)))
        odd = document(rng, "a", 5)
        odd["body"] = 17
        self.everywhere(lambda db: db.put("a/k5", json.dumps(odd)))
        vecs = [vector(rng) for _ in range(2)]
        insert = ("INSERT INTO a (_key, n, body, t, emb) VALUES "
                  f"('k50', 50, 'red pear', 'music physics', {vecs[0]}), "
                  f"('k51', 51, 'apple apple', 'geography', {vecs[1]})")
        self.keys += ["a/k50", "a/k51"]
        self.everywhere(lambda db: db.execute(insert))
        self.everywhere(lambda db: db.execute("UPDATE a SET body = NULL, x = 'p' WHERE n = 6"))
        update = f"UPDATE a SET emb = {vector(rng)} WHERE n = 9"
        self.everywhere(lambda db: db.execute(update))
        for i in (1, 12, 40):
            self.keys.remove(f"a/k{i}")
            self.everywhere(lambda db: db.remove(f"a/k{i}"))
        self.everywhere(lambda db: db.execute("DELETE FROM a WHERE n = 13"))
        self.keys.remove("a/k13")

    def renames(self):
        for old in ("n", "x", "s", "body", "t", "loc", "emb"):
            new = old + "2"
            self.everywhere(lambda db: db.execute(f"ALTER TABLE a RENAME COLUMN {old} TO {new}"))
            self.names[old] = new

    # ---- answers ----

    def answer(self, db, sql):
        return rows(db, sql.format(**self.names))

    def vector_oracle(self, q, k, metric):
        field = self.names["emb"]
        scored = []
        for key in self.keys:
            v = self.ref.get_vector(key, field)
            if v is None:
                continue
            scored.append((distance(metric, v, q), key))
        scored.sort()
        return [key for _, key in scored[:k]]

    def fresh_text_reference(self):
        """An in-memory database holding the reference's documents, its BM25 and search
        indexes built once, after every document is in."""
        fresh = DB()
        for slug in self.ref.all_slugs():
            fresh.put(slug, self.ref.get(slug))
        fresh.execute(f"CREATE INDEX ON a USING bm25 ({self.names['body']})")
        fresh.execute(f"CREATE INDEX ON a USING search ({self.names['t']})")
        return fresh

    def check(self, stage):
        failures = []
        fresh = self.fresh_text_reference()
        for subject in self.subjects:
            db = subject.db
            cases = []
            for name, sql in PLAIN_QUERIES:
                cases.append((name, self.answer(db, sql), self.answer(self.ref, sql)))
            cases.append(("counts", (db.node_count(), db.edge_count()),
                          (self.ref.node_count(), self.ref.edge_count())))
            # The stored vectors themselves: an index holds the only copy of those it indexes.
            keys = self.keys + [f"b/v{i}" for i in range(6)]
            for field in sorted({"emb", self.names["emb"]}):
                cases.append((f"stored vectors of {field}", [db.get_vector(k, field) for k in keys],
                              [self.ref.get_vector(k, field) for k in keys]))
            for q in VECTOR_QUERIES:
                sql = f"SELECT _key FROM a WHERE VECTOR_NEAR({self.names['emb']}, {q}, 4)"
                got = ["a/" + r["_key"] for r in rows(db, sql)]
                cases.append((f"vector near {q}", got, self.vector_oracle(q, 4, subject.metric)))
            if subject.indexed:
                body, t = self.names["body"], self.names["t"]
                for q in BM25_QUERIES:
                    sql = f"SELECT _key, BM25({body}, '{q}') AS s FROM a ORDER BY s DESC"
                    cases.append((f"bm25 {q}", scores(rows(db, sql)), scores(rows(fresh, sql))))
                    cases.append((f"bm25_search {q}", scores(db.bm25_search(body, q, 5)),
                                  scores(fresh.bm25_search(body, q, 5))))
                for q in SEARCH_QUERIES:
                    sql = f"SELECT _key FROM a WHERE SEARCH('{q}', typo => 1)"
                    cases.append((f"search {q}", as_set(rows(db, sql)), as_set(rows(fresh, sql))))
            for name, got, want in cases:
                if got != want and not expected_failure(stage, subject.name, name):
                    failures.append(f"{stage} / {subject.name} / {name}: {got} != {want}")
        fresh.close()
        return failures


def scores(pairs):
    """(row or key, score) pairs as a set of (key, score rounded), order of ties aside."""
    out = []
    for p in pairs:
        if isinstance(p, dict):
            out.append((p["_key"], round(p["s"], 9)))
        else:
            out.append((p[0], round(p[1], 9)))
    return sorted(out, key=lambda x: (-x[1], str(x[0])))


def distance(metric, v, q):
    if metric == "l2":
        return sum((a - b) ** 2 for a, b in zip(v, q))
    if metric == "dot":
        return -sum(a * b for a, b in zip(v, q))
    if metric == "l1":
        return sum(abs(a - b) for a, b in zip(v, q))
    nv = math.sqrt(sum(a * a for a in v))
    nq = math.sqrt(sum(b * b for b in q))
    return 1 - sum(a * b for a, b in zip(v, q)) / (nv * nq)


# Cases that fail for a fault another change mends, as (stage, subject, query name) glob
# patterns with the reason. Remove an entry with the change that mends it.
EXPECTED_FAILURES = {}


def expected_failure(stage, subject, query):
    for (st, subj, q), reason in EXPECTED_FAILURES.items():
        if fnmatch(stage, st) and fnmatch(subject, subj) and fnmatch(query, q):
            return reason
    return None


def reopen_disk(world, opener):
    for s in world.subjects:
        if s.path:
            s.reopen(opener)


@pytest.mark.parametrize("metric", ["cosine", "l2", "dot", "l1"])
def test_indexes_change_no_answer_in_any_open_mode(tmp_path, metric):
    world = World(tmp_path, metric)
    world.load()

    failures = []

    def check(stage):
        failures.extend(world.check(stage))

    check("memory")
    world.writes()
    check("after writes")
    world.renames()
    check("after rename")
    reopen_disk(world, DB)
    check("reopened")
    # The log still holds the index statements and the writes since the first compaction.
    reopen_disk(world, DB.open_paged)
    check("paged over the log")
    reopen_disk(world, DB)
    for s in world.subjects:
        if s.path:
            s.db.compact()
    check("compacted")
    # The snapshot writes the same vectors whether an index holds them or not.
    snapshots = []
    for s in world.subjects:
        if s.path:
            with open(os.path.join(s.path, "snapshot.json"), "rb") as f:
                raw = f.read()
            snapshots.append(json.loads(raw[raw.index(b"{"):]).get("vectors"))
    assert snapshots[0] and snapshots[0] == snapshots[1]
    reopen_disk(world, DB)
    check("reopened after compaction")
    reopen_disk(world, DB.open_read_only)
    check("read-only")
    reopen_disk(world, DB.open_paged)
    check("paged")
    # Built again in a paged open: over the compacted nodes, not the overlay alone.
    for s in world.subjects:
        if s.path and s.indexed:
            for method, field in INDEXES:
                if method != "hnsw":  # REINDEX builds a graph with the default metric
                    s.db.execute(f"REINDEX ON a USING {method} ({world.names[field]})")
    check("paged, reindexed")
    reopen_disk(world, DB.open_paged)
    check("paged, reindexed and reopened")
    for db in world.dbs:
        db.close()
    assert not failures, "\n".join(failures)
