"""Random histories of writes, then one set of queries, on every road the same data can be
read by: in memory without any index, with every index kind, on one thread and split into
morsels, reopened from the log, reopened and opened paged after COMPACT, and with writes
made over a paged view. Every answer must be the in-memory answer without indexes: the same
rows, values and order (documents compared without their time stamps)."""

import json
import random

import pytest

from quvelon import DB
from test_parallel_twin import answer, opened

SEEDS = [5, 17]
NODES = 70
KINDS = ["r", "s"]
WORDS = ["red", "fox", "blue", "sea", "old", "hill", "reef"]

INDEXES = [
    "CREATE INDEX ON r USING btree (g)",
    "CREATE INDEX ON r USING hash (n)",
    "CREATE INDEX ON r USING gin (name)",
    "CREATE INDEX ON r USING bm25 (body)",
    "CREATE INDEX ON r USING search (name)",
    "CREATE INDEX ON r USING spatial (loc)",
    "CREATE INDEX ON r USING hnsw (emb)",
    "CREATE INDEX ON s USING btree (g)",
]


def document(rng, slug):
    kind, key = slug.split("/")
    lon, lat = 10 + rng.randrange(0, 8) * 0.01, 50 + rng.randrange(0, 8) * 0.01
    doc = {"_collection": kind, "_key": key, "n": rng.randrange(0, 40), "g": rng.randrange(0, 5),
           "name": "".join(rng.choice("abAB") for _ in range(rng.randrange(0, 5))),
           "body": " ".join(rng.choice(WORDS) for _ in range(rng.randrange(1, 5))),
           "loc": {"type": "Point", "coordinates": [lon, lat]}}
    if rng.random() < 0.1:
        del doc["g"]
    return doc


def history(seed):
    """Two runs of writes (the second is made over a compacted or paged database on some
    roads): puts, re-puts, removes, links with and without metadata to stored and
    unstored nodes, unlinks, vector re-puts, and UPDATE and DELETE statements."""
    rng = random.Random(seed)
    slugs = [f"{rng.choice(KINDS)}/k{i}" for i in range(NODES)]
    ghosts = [f"r/ghost{i}" for i in range(4)]

    def some():
        return rng.choice(slugs + ghosts[:1])

    runs = []
    for size in (260, 140):
        ops = []
        for _ in range(size):
            r = rng.random()
            if r < 0.30:
                slug = rng.choice(slugs)
                ops.append(("put", slug, json.dumps(document(rng, slug))))
            elif r < 0.35:
                ops.append(("remove", rng.choice(slugs)))
            elif r < 0.55:
                ops.append(("link", some(), rng.choice(slugs + ghosts), rng.choice("kw")))
            elif r < 0.63:
                ops.append(("link_meta", some(), some(), rng.choice("kw"),
                            json.dumps({"z": rng.randrange(0, 3)})))
            elif r < 0.70:
                ops.append(("unlink", some(), some(), rng.choice("kw")))
            elif r < 0.74:
                ops.append(("unlink_where", some(), some(), rng.choice("kw"),
                            json.dumps({"z": rng.randrange(0, 3)}) if rng.random() < 0.6 else "{}"))
            elif r < 0.86:
                slug = rng.choice(slugs)
                if slug.startswith("r/"):
                    ops.append(("vector", slug, [float(rng.randrange(-2, 3)) for _ in range(3)]))
            elif r < 0.93:
                ops.append(("sql", f"UPDATE {rng.choice(KINDS)} SET g = {rng.randrange(0, 5)} "
                                   f"WHERE n = {rng.randrange(0, 40)}"))
            elif r < 0.96:
                ops.append(("sql", f"DELETE FROM {rng.choice(KINDS)} WHERE n = {rng.randrange(0, 40)}"))
            else:
                a, b = rng.choice(slugs), rng.choice(slugs)
                ops.append(("sql", f"DELETE ('{a}')-[:k]->('{b}')"))
        runs.append(ops)
    return runs


def apply(db, ops):
    for op in ops:
        kind, args = op[0], op[1:]
        if kind == "put":
            db.put(*args)
        elif kind == "remove":
            db.remove(*args)
        elif kind == "link":
            db.link(*args)
        elif kind == "link_meta":
            db.link_meta(*args)
        elif kind == "unlink":
            db.unlink(*args)
        elif kind == "unlink_where":
            db.unlink_where(*args)
        elif kind == "vector":
            db.put_vector(args[0], "emb", args[1])
        else:
            db.execute(args[0])


QUERIES = [
    "SELECT * FROM r",
    "SELECT _key, n FROM s WHERE g = 2",
    "SELECT _key FROM r WHERE n > 20 AND g < 3",
    "SELECT _key FROM r WHERE n = 7 OR g IS NULL",
    "SELECT _key, n FROM r ORDER BY n DESC LIMIT 15",
    "SELECT _key FROM s ORDER BY g, n",
    "SELECT g, COUNT(*) AS c, SUM(n) AS t FROM r GROUP BY g",
    "SELECT COUNT(*) FROM s WHERE n < 20",
    "SELECT DISTINCT g FROM r",
    "SELECT DISTINCT name FROM r ORDER BY name",
    "SELECT _key FROM r WHERE name LIKE '%ab%'",
    "SELECT _key FROM r WHERE name ILIKE 'a%'",
    "SELECT _key, BM25(body, 'red sea') AS b FROM r WHERE BM25(body, 'red sea') > 0",
    "SELECT _key FROM r WHERE SEARCH('abab')",
    "SELECT _key FROM r WHERE ST_DWITHIN(loc, POINT(10.03 50.03), 2500)",
    "SELECT _key FROM r ORDER BY VECTOR_L2(emb, [1.0, 0.0, -1.0]) LIMIT 12",
    "SELECT a._key, b._key FROM MATCH (a:r)-[:k]->(b)",
    "SELECT a._key, b._key FROM MATCH (a:s)<-[:w]-(b)",
    "SELECT a._key, r.z, b._key FROM MATCH (a)-[r:w]->(b:r)",
    "SELECT a._key, c._key FROM MATCH (a:r)-[:k]->(b)-[:w]->(c)",
    "SELECT b._key FROM MATCH (a:s)-[:k*1..3]->(b:r)",
    "SELECT b.g, COUNT(*) AS c FROM MATCH (a:r)-[:k]->(b:r) GROUP BY b.g",
    "SELECT DISTINCT b._key FROM MATCH (a:s)-->(b)",
]


# BM25 and SEARCH score through their index; without one a document scores nothing.
INDEXED_ONLY = [q for q in QUERIES if "BM25(" in q or "SEARCH(" in q]


def listings(db):
    got = {q: answer(db, q) for q in QUERIES}
    got["slugs"] = db.all_slugs()
    got["edges"] = {s: ([(e.to_slug, e.edge_type, e.meta_json) for e in db.edges_from(s)],
                        [(e.from_slug, e.edge_type, e.meta_json) for e in db.edges_to(s)])
                    for s in sorted(db.all_slugs())[::3] + ["r/ghost0", "r/ghost1"]}
    return got


SERIAL, SPLIT = ("1", None), ("8", "1")


def fresh(indexed):
    def make():
        db = DB()
        if indexed:
            for sql in INDEXES:
                db.execute(sql)
        return db
    return make


def filled_directory(path, first, indexed=True):
    with DB(path) as db:
        if indexed:
            for sql in INDEXES:
                db.execute(sql)
        apply(db, first)


def roads(tmp_path, seed):
    """Each road's listings after both runs of writes."""
    first, second = history(seed)
    out = {}
    for name, split, indexed in [("memory, indexed", SERIAL, True), ("memory, split, no index", SPLIT, False),
                                 ("memory, indexed and split", SPLIT, True)]:
        db = opened(*split, fresh(indexed))
        apply(db, first + second)
        out[name] = listings(db)
        db.close()

    # reopened from the log alone
    path = str(tmp_path / "log")
    filled_directory(path, first)
    with DB(path) as db:
        apply(db, second)
    out["reopened from the log"] = listings(opened(*SPLIT, lambda: DB(path)))

    # compacted after the first run, the second run made over the reopened or paged files
    for name, opener in [("reopened, no index", DB), ("paged", DB.open_paged)]:
        path = str(tmp_path / name.split(",")[0])
        filled_directory(path, first, indexed=name == "paged")
        with DB(path) as db:
            db.compact()
        db = opened(*SPLIT, lambda: opener(path))
        apply(db, second)
        out[f"{name}, written"] = listings(db)
        db.compact()
        out[f"{name}, written, compacted"] = listings(db)
        db.close()
        for again, open_again in [("reopened", DB), ("paged", DB.open_paged)]:
            db = opened(*SERIAL, lambda: open_again(path))
            out[f"{name}, written, compacted, {again}"] = listings(db)
            db.close()
    return out


ROADS = ["memory, indexed", "memory, split, no index", "memory, indexed and split",
         "reopened from the log"] + [
    f"{name}, written{after}" for name in ("reopened, no index", "paged")
    for after in ("", ", compacted", ", compacted, reopened", ", compacted, paged")]


# Differences these histories still show, by the roads they show on.


def known(road):
    """(keys, reason) of each difference the road is known to show."""
    out = []
    return out


@pytest.fixture(scope="module")
def answers(tmp_path_factory):
    cache = {}

    def of(seed):
        if seed not in cache:
            reference = opened(*SERIAL, fresh(False))
            apply(reference, sum(history(seed), []))
            want = listings(reference)
            reference.close()
            for q in QUERIES:
                assert not isinstance(want[q], tuple), (q, want[q])
            got = roads(tmp_path_factory.mktemp(f"seed{seed}"), seed)
            # Scores that only an index gives are compared between the roads that have it.
            for q in INDEXED_ONLY:
                want[q] = got["memory, indexed"][q]
                assert want[q], q
            cache[seed] = want, got
        return cache[seed]
    return of


@pytest.mark.parametrize("road", ROADS)
@pytest.mark.parametrize("seed", SEEDS)
def test_random_histories_read_the_same_on_every_road(answers, seed, road):
    want, got = answers(seed)
    differ = {key for key in want if got[road][key] != want[key]
              and not (key in INDEXED_ONLY and "no index" in road)}
    reasons = [reason for keys, reason in known(road) if differ & keys]
    assert differ - set().union(set(), *(keys for keys, _ in known(road))) == set()
    if reasons:
        pytest.xfail("; ".join(reasons))
