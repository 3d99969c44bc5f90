"""The road a read query takes: EXPLAIN names it on the plan's first row, and every special
road answers exactly as the general road of its kind (rows, values, types and order).

QUVELON_ROADS=general, read when a database is opened, makes it take the general roads
only; each twin query runs on such a database beside an ordinary one over the same data.
Every query of the twin tables (test_match_roads, test_random_twin) and of the select
shapes below has its road in ROADS, so a new twin query must say which road it takes."""

import json
import os
import random
import shutil

import pytest

from quvelon import DB
import test_match_roads as match_twins
import test_random_twin as random_twins

# The roads an ordinary database takes; a general one takes GENERAL[road] instead.
GENERAL = {
    "count walks": "general walk", "edge aggregate": "general walk",
    "distinct end count": "general walk", "distinct walk": "general walk",
    "start grouping": "general walk", "end grouping": "general walk",
    "tuple grouping": "general walk", "shortest path ends": "shortest path",
    "index order, else plain scan": "plain scan", "index order, else scored scan": "scored scan",
    "index grouping, else grouped scan": "grouped scan",
    "index aggregate, else aggregate scan": "aggregate scan",
    "bm25 top rows, else scored scan": "scored scan",
    "search top rows, else scored scan": "scored scan",
    "limited scan": None,  # plain or scored scan, by its columns
}

WORDS = ["red", "fox", "blue", "sea", "old", "hill"]


def fill_shapes(db):
    """d: documents under BM25 and search indexes, no field index; p: btree indexes."""
    rng = random.Random(3)
    db.execute("CREATE TABLE d (body TEXT)")
    db.execute("CREATE INDEX ON d USING bm25 (body)")
    db.execute("CREATE INDEX ON d USING search (body)")
    db.put_many([(f"d/k{i}", json.dumps({"_collection": "d", "n": i % 7,
                                         "body": " ".join(rng.choice(WORDS) for _ in range(3))}))
                 for i in range(300)])
    values = [1, 1.0, 2, 2.5, -3, 0, -0.0, "a", "b", None, [1]]
    docs = []
    for i in range(300):
        doc = {"_collection": "p", "n": i}
        for f in ("x", "s"):
            if rng.random() < 0.85:
                doc[f] = rng.choice(values)
        docs.append((f"p/k{i}", json.dumps(doc)))
    db.put_many(docs)
    for f in ("x", "s"):
        db.execute(f"CREATE INDEX ON p USING btree ({f})")


SHAPES = {
    "SELECT _key, n FROM d WHERE n < 3 LIMIT 5 OFFSET 2": "limited scan",
    "SELECT * FROM d WHERE n = 1 LIMIT 4": "limited scan",
    "SELECT _key, n FROM d WHERE n < 3": "plain scan",
    "SELECT _key, BM25(body, 'red sea') AS s FROM d ORDER BY s DESC LIMIT 6":
        "bm25 top rows, else scored scan",
    "SELECT _key, BM25(body, 'fox') AS s FROM d WHERE BM25(body, 'fox') > 0 AND n < 4 "
    "ORDER BY s DESC LIMIT 5 OFFSET 1": "bm25 top rows, else scored scan",
    "SELECT _key, BM25(body, 'fox') AS s FROM d ORDER BY BM25(body, 'fox') * 2 DESC LIMIT 5":
        "bm25 top rows, else scored scan",
    "SELECT _key, BM25(body, 'fox') AS s FROM d ORDER BY BM25(body, 'fox') + 1 DESC LIMIT 5":
        "scored scan",
    "SELECT _key, SEARCH_SCORE('hill') AS s FROM d ORDER BY s DESC LIMIT 7":
        "search top rows, else scored scan",
    "SELECT _key, SEARCH_SCORE('blue') AS s FROM d WHERE n > 2 ORDER BY s DESC LIMIT 4":
        "search top rows, else scored scan",
    "SELECT _key, x FROM p ORDER BY x LIMIT 9": "index order, else plain scan",
    "SELECT x AS v FROM p ORDER BY x DESC LIMIT 9": "index order, else scored scan",
    "SELECT s, COUNT(*) AS c, SUM(x) AS t, MIN(x) AS m FROM p GROUP BY s":
        "index grouping, else grouped scan",
    "SELECT x, COUNT(*) AS c FROM p GROUP BY x": "index grouping, else grouped scan",
    "SELECT n, COUNT(*) AS c FROM p GROUP BY n": "grouped scan",
    "SELECT COUNT(*) AS c, SUM(x) AS sx, MIN(x) AS lo, MAX(s) AS hi FROM p WHERE n > 100":
        "index aggregate, else aggregate scan",
    "SELECT COUNT(*) AS c FROM p": "aggregate scan",
}

MATCH_ROADS = {
    "SELECT b.name FROM MATCH (a:p)-[:knows]->(b) WHERE a._key = 'ann'": "general walk",
    "SELECT b.name FROM MATCH (a:p)<-[:knows]-(b) WHERE a._key = 'cy'": "general walk",
    "SELECT b.name FROM MATCH (a:p)-[:knows*2..3]->(b) WHERE a._key = 'bob'": "general walk",
    "SELECT r.since FROM MATCH (a:p)-[r:knows]->(b:p) WHERE a._key = 'ann'": "general walk",
    "SELECT c.name FROM MATCH (a:f)-[:k]->(b)-[:k]->(c) LIMIT 2": "general walk",
    "SELECT c.name FROM MATCH (a:f)-[:k]->(b)-[:k*1..2]->(c) LIMIT 1": "general walk",
    "SELECT b.name FROM MATCH (a:f)-[:k]->(b) ORDER BY b.name LIMIT 2": "general walk",
    "SELECT b.name FROM MATCH (a:p)-[:knows]->(b:p) WHERE a._key = 'ann'": "general walk",
    "SELECT b.name FROM MATCH (a:p)-[:knows]->(b:q)": "general walk",
    "SELECT b.name FROM MATCH (a:p)-[:knows*1..3]->(b:q)": "general walk",
    "SELECT COUNT(*) AS n FROM MATCH (a:p)-[:knows]->(b:p)": "count walks",
    "SELECT COUNT(*) AS n FROM MATCH (a:p)-[:knows]->(b:q)": "count walks",
    "SELECT COUNT(*) AS n FROM MATCH (a:p)-[:knows*1..2]->(b:q)": "count walks",
    "SELECT COUNT(*) AS n, SUM(r.since) AS s FROM MATCH (a:p)-[r:knows]->(b:q)": "edge aggregate",
    "SELECT a.name, COUNT(*) AS n FROM MATCH (a:p)-[:knows]->(b:q) GROUP BY a.name":
        "start grouping",
    "SELECT b.name, COUNT(*) AS n FROM MATCH (a:p)-[:knows]->(b:q) GROUP BY b.name":
        "end grouping",
    "SELECT a.name, b.name, COUNT(*) AS n FROM MATCH (a:p)-[:knows]->(b:q) "
    "GROUP BY a.name, b.name": "general walk",
    "SELECT a.name, b.name FROM MATCH (a:p) WHERE a._key = 'ann' WITH a "
    "MATCH (a)-[:knows]->(b:q)": "staged walk",
    "SELECT a.name FROM MATCH (a:p)-[:knows]->(b) WHERE b._key = 'bob'": "general walk",
    "SELECT a.name FROM MATCH (a:p)-[:knows]->(b:p) WHERE b._key = 'bob'": "general walk",
    "SELECT a.name FROM MATCH (a:p)-[:knows]->(b:q) WHERE b._key = 'bob'": "general walk",
    "SELECT b.name, COUNT(*) AS n FROM MATCH (a:p)-[:knows]->(b) WHERE b._key = 'cy' "
    "GROUP BY b.name": "end grouping",
    "SELECT graph FROM MATCH (a:p)-[:knows]->(b:p) WHERE b.age > 30": "subgraph",
    "SELECT graph FROM MATCH (b:c) WHERE ST_DWITHIN(b.geometry, POINT(12.5 41.9), 1000)":
        "subgraph",
    "SELECT graph FROM MATCH (a:p)-[:knows]->(b:q)": "subgraph",
    "SELECT graph FROM MATCH (a:p)-[:lives]->(b) "
    "WHERE ST_DWITHIN(b.geometry, POINT(10.75 59.91), 1000)": "subgraph",
    "SELECT a.name FROM MATCH (b:c)<-[:lives]-(a:p) "
    "WHERE ST_DWITHIN(b.geometry, POINT(10.75 59.91), 1000)": "general walk",
    "SELECT b.name FROM MATCH (a:p)-[:lives]->(b) "
    "WHERE ST_DWITHIN(b.geometry, POINT(10.75 59.91), 1000)": "general walk",
    "SELECT b.name FROM MATCH (b:c) WHERE ST_DWITHIN(b.geometry, POINT(10.75 59.91), 1000)":
        "staged walk",
    "SELECT a.name, b.name FROM MATCH (a:p)-[:lives]->(b:c) WHERE BM25(b.name, 'rome') > 0":
        "general walk",
    "SELECT a.name FROM MATCH (a:p)-[:lives]->(b) WHERE BM25(b.name, 'rome') > 0 "
    "ORDER BY a.name": "general walk",
    "SELECT b.name, COUNT(*) AS n FROM MATCH (b:c)<-[:lives]-(a:p) "
    "WHERE ST_DWITHIN(b.geometry, POINT(10.75 59.91), 1000) GROUP BY b.name": "general walk",
    "SELECT b.name FROM MATCH (a:p)-[:lives]->(b) "
    "ORDER BY ST_DISTANCE(b.geometry, POINT(10.75 59.91))": "general walk",
    "SELECT b.name FROM MATCH (b:c) ORDER BY ST_DISTANCE(b.geometry, POINT(12.5 41.9)) LIMIT 1":
        "staged walk",
    "SELECT b.name FROM MATCH (a:p)-[:lives]->(b) ORDER BY BM25(b.name, 'paris') DESC LIMIT 1":
        "general walk",
    "SELECT a.name, k.name FROM MATCH (a:p)-[:lives]->(b:c) "
    "WHERE ST_DWITHIN(b.geometry, POINT(10.75 59.91), 1000) WITH a MATCH (a)-[:knows]->(k:p)":
        "staged walk",
    "SELECT COUNT(*) AS n FROM MATCH (a:p)-[:lives]->(b:c) "
    "WHERE ST_DWITHIN(b.geometry, POINT(10.75 59.91), 1000)": "general walk",
    "SELECT COUNT(*) AS n FROM MATCH (a:p)-[:lives]->(b:c) "
    "WHERE ST_DWITHIN(b.geometry, POINT(12.5 41.9), 1000)": "general walk",
    "SELECT COUNT(*) AS n FROM MATCH (a:p)-[:lives]->(b:c) WHERE BM25(b.name, 'paris') > 0":
        "general walk",
    "SELECT COUNT(*) AS n FROM MATCH (a:p)-[:lives]->(b:c) "
    "WHERE ST_DWITHIN(b.geometry, POINT(0 0), 1000)": "general walk",
    "SELECT b.age, COUNT(*) AS n FROM MATCH (a:p)-[:knows]->(b:p) WHERE b.age != 5 "
    "GROUP BY b.age ORDER BY b.age": "end grouping",
    "SELECT a.age, COUNT(*) AS n FROM MATCH (a:p)-[:knows]->(b) GROUP BY a.age ORDER BY a.age":
        "start grouping",
    "SELECT a.name, b.age, COUNT(*) AS n FROM MATCH (a:p)-[:knows]->(b:p) "
    "GROUP BY a.name, b.age": "general walk",
    "SELECT b.age, COUNT(*) AS n FROM MATCH (a:p)-[:knows]->(b:q) GROUP BY b.age":
        "end grouping",
    "SELECT a.name, COUNT(*) AS n FROM MATCH (a:p)-[:knows]->(b:p) GROUP BY a.name "
    "ORDER BY a.name": "start grouping",
    "SELECT DISTINCT b.name FROM MATCH (a:p)-[:knows]->(b:p) ORDER BY b.name DESC LIMIT 2":
        "distinct walk",
    "SELECT b.name FROM MATCH (a:p)-[:knows]->(b:p) WHERE a._key = 'ann' UNION "
    "SELECT b.name FROM MATCH (a:p)-[:knows]->(b:p) WHERE a._key = 'bob'":
        "general walk | general walk",
    "SELECT NODES(p) FROM MATCH SHORTEST (a:p)-[p:knows]->(b:p) "
    "WHERE a._key = 'ann' AND b._key = 'eve'": "shortest path",
    "SELECT a.name, b.name, c.name FROM MATCH (a:p)-[:knows]->(b:q), c c "
    "WHERE c._key = 'oslo'": "multi-FROM join",
    "SELECT COUNT(*) AS n FROM MATCH (a:nobody)": "staged walk",
    "SELECT COUNT(*) AS n, SUM(a.age) AS s FROM MATCH (a:p) WHERE a.age > 99": "staged walk",
    "SELECT SUM(b.age) AS s FROM MATCH (a:p)-[:knows]->(b:p) WHERE b.age > 99": "general walk",
    "SELECT COUNT(*) AS n FROM MATCH (a:p)-[:knows]->(b)-[:knows]->(c) GROUP BY zz.g":
        "tuple grouping",
    "SELECT a, COUNT(*) AS n FROM MATCH (a:p)-[:knows]->(b:q) GROUP BY a.name":
        "start grouping",
    "SELECT b, COUNT(*) AS n FROM MATCH (a:p)-[:knows]->(b:q) GROUP BY b.name": "end grouping",
    "SELECT a.name, b.name FROM MATCH (a:p) WHERE a._key = 'ann' WITH a "
    "MATCH (a)-[r:knows]->(b) WHERE r.since = 2021": "staged walk",
    "SELECT NODES(p) FROM MATCH SHORTEST (a:p)-[p:knows]->(b:p) WHERE a._key = 'ann' "
    "AND b._key = 'dee' AND ALL(x IN nodes(p) WHERE x.age > 20)": "shortest path",
    "SELECT NODES(p) FROM MATCH SHORTEST (a:p)-[p:knows]->(b:p) WHERE a._key = 'ann' "
    "AND b._key = 'dee' AND NONE(x IN nodes(p) WHERE x.name = 'Cy')": "shortest path",
    "SELECT a.name, b.name, COUNT(*) AS n FROM MATCH (a:p), MATCH (b:q) WHERE a.age > b.age":
        "multi-FROM join",
    "SELECT b.age, COUNT(*) AS n FROM MATCH (a:p)-[:knows]->(b:p) GROUP BY b.age":
        "end grouping",
    "SELECT a.age, COUNT(*) AS n FROM MATCH (a:p)-[:knows]->(b:p) GROUP BY a.age":
        "start grouping",
    "SELECT b.age, SUM(a.age) AS s FROM MATCH (a:p)-[:knows]->(b:p) GROUP BY b.age":
        "general walk",
    "SELECT a.name FROM MATCH (a:c)<-[:lives]-(b:p) "
    "ORDER BY ST_DISTANCE(a.geometry, POINT(12.5 41.9))": "general walk",
    "SELECT b.name, c.name FROM MATCH (b:p)-[:lives]->(c) "
    "ORDER BY ST_DISTANCE(c.geometry, POINT(12.5 41.9)) DESC LIMIT 1": "general walk",
    "SELECT b.name, r.since, k.name FROM MATCH (a:p)-[r:knows]->(b:p) WHERE a._key = 'ann' "
    "WITH b, r MATCH (b)-[:knows]->(k:p)": "staged walk",
    "SELECT b.name, r.since, c.name FROM MATCH (a:p)-[r:knows]->(b:p), c c "
    "WHERE a._key = 'ann' AND c._key = 'oslo'": "multi-FROM join",
    # beside the twin table: the shapes it does not reach
    "SELECT COUNT(DISTINCT b) AS n, COUNT(DISTINCT b.age) AS a FROM MATCH (a:p)-[:knows*1..2]->(b:p)":
        "distinct end count",
    "SELECT b.name, c.name, COUNT(*) AS n FROM MATCH (a:p)-[:knows]->(b:p)-[:knows]->(c:p) "
    "GROUP BY c.name, b.name": "tuple grouping",
    "SELECT LENGTH(p) AS hops, b._key AS k FROM MATCH SHORTEST (a:p)-[p:knows*]->(b:p) "
    "WHERE a._key = 'ann' AND b._key = 'eve'": "shortest path ends",
}

RANDOM_ROADS = {
    "SELECT * FROM r": "scored scan",
    "SELECT _key, n FROM s WHERE g = 2": "plain scan",
    "SELECT _key FROM r WHERE n > 20 AND g < 3": "plain scan",
    "SELECT _key FROM r WHERE n = 7 OR g IS NULL": "plain scan",
    "SELECT _key, n FROM r ORDER BY n DESC LIMIT 15": "index order, else plain scan",
    "SELECT _key FROM s ORDER BY g, n": "plain scan",
    "SELECT g, COUNT(*) AS c, SUM(n) AS t FROM r GROUP BY g": "index grouping, else grouped scan",
    "SELECT COUNT(*) FROM s WHERE n < 20": "aggregate scan",
    "SELECT DISTINCT g FROM r": "plain scan",
    "SELECT DISTINCT name FROM r ORDER BY name": "plain scan",
    "SELECT _key FROM r WHERE name LIKE '%ab%'": "plain scan",
    "SELECT _key FROM r WHERE name ILIKE 'a%'": "plain scan",
    "SELECT _key, BM25(body, 'red sea') AS b FROM r WHERE BM25(body, 'red sea') > 0":
        "scored scan",
    "SELECT _key FROM r WHERE SEARCH('abab')": "plain scan",
    "SELECT _key FROM r WHERE ST_DWITHIN(loc, POINT(10.03 50.03), 2500)": "plain scan",
    "SELECT _key FROM r ORDER BY VECTOR_L2(emb, [1.0, 0.0, -1.0]) LIMIT 12": "plain scan",
    "SELECT a._key, b._key FROM MATCH (a:r)-[:k]->(b)": "general walk",
    "SELECT a._key, b._key FROM MATCH (a:s)<-[:w]-(b)": "general walk",
    "SELECT a._key, r.z, b._key FROM MATCH (a)-[r:w]->(b:r)": "general walk",
    "SELECT a._key, c._key FROM MATCH (a:r)-[:k]->(b)-[:w]->(c)": "general walk",
    "SELECT b._key FROM MATCH (a:s)-[:k*1..3]->(b:r)": "general walk",
    "SELECT b.g, COUNT(*) AS c FROM MATCH (a:r)-[:k]->(b:r) GROUP BY b.g": "end grouping",
    "SELECT DISTINCT b._key FROM MATCH (a:s)-->(b)": "distinct walk",
}


def made(general, opener=DB):
    """A database opened while the environment asks for the general roads, or not."""
    saved = os.environ.get("QUVELON_ROADS")
    try:
        if general:
            os.environ["QUVELON_ROADS"] = "general"
        else:
            os.environ.pop("QUVELON_ROADS", None)
        return opener()
    finally:
        if saved is None:
            os.environ.pop("QUVELON_ROADS", None)
        else:
            os.environ["QUVELON_ROADS"] = saved


def road_of(db, sql):
    plan = [json.loads(h.payload) for h in db.explain(sql)]
    assert all("road" not in row for row in plan[1:]), plan
    return plan[0]["road"]


def general_road(road, db, sql):
    if road in GENERAL and GENERAL[road] is not None:
        return GENERAL[road]
    if road == "limited scan":
        return "plain scan" if "*" not in sql else "scored scan"
    return " | ".join(GENERAL.get(r, r) for r in road.split(" | "))


def rows(db, sql):
    return [(h.slug, h.payload) for h in db.query(sql)]


def unstamped(db, sql):
    return random_twins.answer(db, sql)


@pytest.fixture(scope="module")
def twins(tmp_path_factory):
    """(ordinary, general) pairs over the same data: the MATCH twin fixture in memory with
    and without field indexes, its paged form, a random history with every index kind, and
    the select shapes in memory and reopened from the log."""
    pairs = {}
    for indexed in (False, True):
        pairs[f"match, indexed={indexed}"] = tuple(
            made(g) for g in (False, True))
        for db in pairs[f"match, indexed={indexed}"]:
            match_twins.fill(db, indexed)
    path = str(tmp_path_factory.mktemp("roads") / "match")
    with DB(path) as db:
        match_twins.fill(db, True)
        db.compact()
    # One directory each: an open locks its directory.
    shutil.copytree(path, path + "-general")
    pairs["match, paged"] = (made(False, lambda: DB.open_paged(path)),
                             made(True, lambda: DB.open_paged(path + "-general")))
    history = sum(random_twins.history(5), [])
    pairs["random"] = tuple(made(g) for g in (False, True))
    for db in pairs["random"]:
        for sql in random_twins.INDEXES:
            db.execute(sql)
        random_twins.apply(db, history)
    pairs["shapes"] = tuple(made(g) for g in (False, True))
    for db in pairs["shapes"]:
        fill_shapes(db)
    path = str(tmp_path_factory.mktemp("roads") / "shapes")
    with DB(path) as db:
        fill_shapes(db)
    shutil.copytree(path, path + "-general")
    pairs["shapes, reopened"] = (made(False, lambda: DB(path)),
                                 made(True, lambda: DB(path + "-general")))
    yield pairs
    for pair in pairs.values():
        for db in pair:
            db.close()


TABLES = [("match, indexed=False", MATCH_ROADS), ("match, indexed=True", MATCH_ROADS),
          ("match, paged", MATCH_ROADS), ("random", RANDOM_ROADS), ("shapes", SHAPES),
          ("shapes, reopened", SHAPES)]


def test_every_twin_query_has_its_road():
    assert {c.sql for c in match_twins.CASES} <= set(MATCH_ROADS)
    assert set(random_twins.QUERIES) <= set(RANDOM_ROADS)


@pytest.mark.parametrize("name, table", TABLES, ids=[name for name, _ in TABLES])
def test_explain_names_the_road_and_the_general_road(twins, name, table):
    ordinary, general = twins[name]
    got = {sql: road_of(ordinary, sql) for sql in table}
    assert got == table
    forced = {sql: road_of(general, sql) for sql in table}
    assert forced == {sql: general_road(road, general, sql) for sql, road in table.items()}
    # ANALYZE shows the plan rows, road included, before its summary.
    sql = next(iter(table))
    assert json.loads(general.explain(sql, analyze=True)[0].payload)["road"] == forced[sql]


@pytest.mark.parametrize("name, table", TABLES, ids=[name for name, _ in TABLES])
def test_every_road_answers_as_the_general_road(twins, name, table):
    ordinary, general = twins[name]
    # The twins stored their documents at different times.
    differ = [sql for sql in table if unstamped(ordinary, sql) != unstamped(general, sql)]
    assert differ == []
    assert all(unstamped(ordinary, sql) for sql in SHAPES) if name.startswith("shapes") else True



def test_explain_names_a_select_whose_scans_do_not_split(monkeypatch):
    cores = len(os.sched_getaffinity(0))
    for threads in ("1", "4"):
        monkeypatch.setenv("QUVELON_THREADS", threads)
        with DB() as db:
            fill_shapes(db)
            stays = threads == "1" or cores == 1
            for sql, select in [("SELECT _key FROM p WHERE n > 3 ORDER BY n", True),
                                ("SELECT COUNT(*) AS c FROM d", True),
                                ("SELECT * FROM p WHERE _key = 'k1'", True),
                                ("SELECT a._key FROM MATCH (a:p)-->(b)", False)]:
                plan = [json.loads(h.payload) for h in db.explain(sql)]
                assert [row.get("split") for row in plan] == \
                    ["none" if select and stays else None] + [None] * (len(plan) - 1), (threads, sql)


def test_prepared_start_key_runs_as_the_general_road(twins):
    ordinary, general = twins["match, indexed=True"]
    for sql in ["SELECT COUNT(*) AS n FROM MATCH (a:p)-[:knows]->(b) WHERE a._key = $1",
                "SELECT b.name, COUNT(*) AS n FROM MATCH (a:p {_key: $1})-[:knows*1..2]->(b:p) "
                "GROUP BY b.name",
                "SELECT DISTINCT b.age FROM MATCH (a:p)-[:knows*1..3]->(b:p) WHERE a._key = $1"]:
        stmts = [db.prepare(sql) for db in (ordinary, general)]
        for key in ["ann", "bob", "cy", "nobody", "ann"]:
            want = rows(general, sql.replace("$1", f"'{key}'"))
            assert [(h.slug, h.payload) for h in ordinary.query_prepared(stmts[0], [key])] == want
            assert [(h.slug, h.payload) for h in general.query_prepared(stmts[1], [key])] == want


def test_distinct_walk_keeps_the_rows_the_general_distinct_keeps():
    """The distinct walk drops repeated rows itself: equal values reached through other
    nodes, nulls and missing fields, 1 beside 1.0, repeated aliases, hidden-named items and
    an ORDER BY field no item projects give the rows, texts and order of the general road."""
    docs = [{"v": 1}, {"v": 1.0}, {"v": 1}, {}, {"v": None}, {"v": "1"}, {"v": [1, {"a": 2}]},
            {"v": [1, {"a": 2}], "w": 3}, {"v": 2, "w": 1}, {"v": 2, "w": 0}]
    pair = []
    for general in (False, True):
        db = made(general)
        db.put("s/a", json.dumps({"_collection": "s"}))
        for i, doc in enumerate(docs):
            db.put(f"t/n{i}", json.dumps({"_collection": "t", **doc}))
            db.link("s/a", f"t/n{i}", "e")
            db.link(f"t/n{i}", f"t/n{(i * 3 + 1) % len(docs)}", "e")
        pair.append(db)
    ordinary, forced = pair
    walk = "FROM MATCH (a:s)-[:e*1..2]->(b:t) WHERE a._key = 'a'"
    for items in ["b.v", "b.v AS k", "b.v AS k, b.w AS k", "b.w AS z, b.v AS k",
                  "b.v AS __h, b.w AS k", "b.v AS k, b.v AS j"]:
        for tail in ["", " ORDER BY b.w", " ORDER BY k DESC", " LIMIT 3 OFFSET 1"]:
            sql = f"SELECT DISTINCT {items} {walk}{tail}"
            if "ORDER BY k" in sql and " AS k" not in sql:
                continue
            assert road_of(ordinary, sql) == "distinct walk", sql
            assert rows(ordinary, sql) == rows(forced, sql), sql
    for db in pair:
        db.close()
