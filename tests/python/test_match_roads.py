"""A MATCH query gives the same rows whatever road the executor takes and however the
database is held: in memory, with field indexes on the filtered fields, reopened after
COMPACT, and opened paged. One fixture, one table of queries with their answers; each
query runs on every road and must give exactly its answer there.

To add a case, append a `Case` to CASES (or to a list of your own concatenated into it).
Rows are compared in order: without ORDER BY they come in walk order, which compaction
keeps (collections, adjacency lists and index lists in the files are in the order the
writer held them). `known` names the
roads where a fault outside the MATCH executor still gives another answer, with the
reason; such a run is a strict expected failure, so the entry must go once it is mended."""

import json
from dataclasses import dataclass, field

import pytest

from quvelon import DB

OSLO = "POINT(10.75 59.91)"
ROME = "POINT(12.5 41.9)"


def point(lon, lat):
    return {"type": "Point", "coordinates": [lon, lat]}


NODES = [
    ("p/ann", {"name": "Ann", "age": 31}),
    ("p/bob", {"name": "Bob", "age": 25}),
    ("p/cy", {"name": "Cy", "age": 40}),
    ("p/dee", {"name": "Dee", "age": 25}),
    ("p/eve", {"name": "Eve"}),  # no age
    ("q/qa", {"name": "Qa", "age": 30}),  # another collection, reached over knows
    ("c/oslo", {"name": "Oslo", "geometry": point(10.75, 59.91)}),
    ("c/rome", {"name": "Rome", "geometry": point(12.5, 41.9)}),
    ("c/paris", {"name": "Paris", "geometry": point(2.35, 48.85)}),
    # f/a fans out to five x nodes; only the last leads further
    ("f/a", {"name": "A"}),
    *[(f"x/x{i}", {"name": f"X{i}"}) for i in range(1, 6)],
    ("x/y", {"name": "Y"}),
]

# (from, to, type, attributes or None)
EDGES = [
    ("p/ann", "p/bob", "knows", {"since": 2019}),
    ("p/ann", "p/cy", "knows", {"since": 2021}),
    ("p/ann", "q/qa", "knows", None),
    ("p/bob", "p/cy", "knows", None),
    ("p/cy", "p/dee", "knows", None),
    ("p/dee", "p/eve", "knows", None),
    ("p/ann", "c/oslo", "lives", None),
    ("p/bob", "c/rome", "lives", None),
    ("p/ann", "c/paris", "lives", None),
    *[("f/a", f"x/x{i}", "k", None) for i in range(1, 6)],
    ("x/x5", "x/y", "k", None),
]

# Present on every road: without it every BM25 score is 0.
BASE_INDEXES = ["CREATE INDEX ON c USING bm25 (name)"]
# The field indexes of the filtered and grouped fields.
FIELD_INDEXES = [
    "CREATE INDEX ON p USING btree (age)",
    "CREATE INDEX ON p USING btree (name)",
    "CREATE INDEX ON q USING btree (age)",
    "CREATE INDEX ON c USING btree (name)",
]


def fill(db, indexed):
    for slug, doc in NODES:
        db.put(slug, json.dumps({"_collection": slug.split("/")[0], **doc}))
    for src, dst, kind, attrs in EDGES:
        if attrs is None:
            db.link(src, dst, kind)
        else:
            db.link_meta(src, dst, kind, json.dumps(attrs))
    for sql in BASE_INDEXES + (FIELD_INDEXES if indexed else []):
        db.execute(sql)


@pytest.fixture(scope="module", params=["memory", "indexed", "reopened", "paged"])
def road(request, tmp_path_factory):
    kind = request.param
    if kind in ("memory", "indexed"):
        db = DB()
        fill(db, indexed=kind == "indexed")
    else:
        path = str(tmp_path_factory.mktemp(kind) / "db")
        with DB(path) as built:
            fill(built, indexed=kind == "paged")
            built.compact()
        db = DB.open_paged(path) if kind == "paged" else DB(path)
    yield db
    db.close()


def summarise(row):
    """A graph object as its node slugs and edge triples in first-met order (the payloads
    are the fixture's); a node document under a column as "doc <slug>" (its stamps differ
    between the roads' fills)."""
    if isinstance(row, dict) and set(row) == {"nodes", "edges"}:
        return {"nodes": [n["slug"] for n in row["nodes"]],
                "edges": [[e["from"], e["type"], e["to"]] for e in row["edges"]]}
    if isinstance(row, dict):
        return {k: f"doc {v['_collection']}/{v['_key']}"
                if isinstance(v, dict) and "_collection" in v and "_key" in v else v
                for k, v in row.items()}
    return row


def answer(db, sql):
    return [summarise(json.loads(h.payload)) for h in db.query(sql)]


@dataclass
class Case:
    sql: str
    rows: list
    known: dict = field(default_factory=dict)


KNOWS_PP = "MATCH (a:p)-[:knows]->(b:p)"
NEAR_OSLO = f"ST_DWITHIN(b.geometry, {OSLO}, 1000)"

CASES = [
    # plain hops, in adjacency order
    Case("SELECT b.name FROM MATCH (a:p)-[:knows]->(b) WHERE a._key = 'ann'",
         [{"b.name": "Bob"}, {"b.name": "Cy"}, {"b.name": "Qa"}]),
    Case("SELECT b.name FROM MATCH (a:p)<-[:knows]-(b) WHERE a._key = 'cy'",
         [{"b.name": "Ann"}, {"b.name": "Bob"}]),
    Case("SELECT b.name FROM MATCH (a:p)-[:knows*2..3]->(b) WHERE a._key = 'bob'",
         [{"b.name": "Dee"}, {"b.name": "Eve"}]),
    Case("SELECT r.since FROM MATCH (a:p)-[r:knows]->(b:p) WHERE a._key = 'ann'",
         [{"r.since": 2019}, {"r.since": 2021}]),

    # LIMIT counts whole walks, never the partial paths of an earlier hop
    Case("SELECT c.name FROM MATCH (a:f)-[:k]->(b)-[:k]->(c) LIMIT 2", [{"c.name": "Y"}]),
    Case("SELECT c.name FROM MATCH (a:f)-[:k]->(b)-[:k*1..2]->(c) LIMIT 1", [{"c.name": "Y"}]),
    Case("SELECT b.name FROM MATCH (a:f)-[:k]->(b) ORDER BY b.name LIMIT 2",
         [{"b.name": "X1"}, {"b.name": "X2"}]),

    # a hop's collection binds only nodes of that collection, on every road
    Case(f"SELECT b.name FROM {KNOWS_PP} WHERE a._key = 'ann'",
         [{"b.name": "Bob"}, {"b.name": "Cy"}]),
    Case("SELECT b.name FROM MATCH (a:p)-[:knows]->(b:q)", [{"b.name": "Qa"}]),
    Case("SELECT b.name FROM MATCH (a:p)-[:knows*1..3]->(b:q)", [{"b.name": "Qa"}]),
    Case(f"SELECT COUNT(*) AS n FROM {KNOWS_PP}", [{"n": 5}]),
    Case("SELECT COUNT(*) AS n FROM MATCH (a:p)-[:knows]->(b:q)", [{"n": 1}]),
    Case("SELECT COUNT(*) AS n FROM MATCH (a:p)-[:knows*1..2]->(b:q)", [{"n": 1}]),
    Case("SELECT COUNT(*) AS n, SUM(r.since) AS s FROM MATCH (a:p)-[r:knows]->(b:q)",
         [{"n": 1, "s": 0.0}]),
    Case("SELECT a.name, COUNT(*) AS n FROM MATCH (a:p)-[:knows]->(b:q) GROUP BY a.name",
         [{"a.name": "Ann", "n": 1}]),
    Case("SELECT b.name, COUNT(*) AS n FROM MATCH (a:p)-[:knows]->(b:q) GROUP BY b.name",
         [{"b.name": "Qa", "n": 1}]),
    Case("SELECT a.name, b.name, COUNT(*) AS n FROM MATCH (a:p)-[:knows]->(b:q) "
         "GROUP BY a.name, b.name", [{"a.name": "Ann", "b.name": "Qa", "n": 1}]),
    Case("SELECT a.name, b.name FROM MATCH (a:p) WHERE a._key = 'ann' "
         "WITH a MATCH (a)-[:knows]->(b:q)", [{"a.name": "Ann", "b.name": "Qa"}]),

    # the key-anchored hop: with a collection the slug is known; without, each node is tested
    Case("SELECT a.name FROM MATCH (a:p)-[:knows]->(b) WHERE b._key = 'bob'", [{"a.name": "Ann"}]),
    Case("SELECT a.name FROM MATCH (a:p)-[:knows]->(b:p) WHERE b._key = 'bob'", [{"a.name": "Ann"}]),
    Case("SELECT a.name FROM MATCH (a:p)-[:knows]->(b:q) WHERE b._key = 'bob'", []),
    Case("SELECT b.name, COUNT(*) AS n FROM MATCH (a:p)-[:knows]->(b) WHERE b._key = 'cy' "
         "GROUP BY b.name", [{"b.name": "Cy", "n": 2}]),

    # SELECT graph keeps only what the pattern and its WHERE match
    Case(f"SELECT graph FROM {KNOWS_PP} WHERE b.age > 30",
         [{"nodes": ["p/ann", "p/cy", "p/bob"],
           "edges": [["p/ann", "knows", "p/cy"], ["p/bob", "knows", "p/cy"]]}]),
    Case("SELECT graph FROM MATCH (b:c) WHERE ST_DWITHIN(b.geometry, POINT(12.5 41.9), 1000)",
         [{"nodes": ["c/rome"], "edges": []}]),
    Case("SELECT graph FROM MATCH (a:p)-[:knows]->(b:q)",
         [{"nodes": ["p/ann", "q/qa"], "edges": [["p/ann", "knows", "q/qa"]]}]),
    Case(f"SELECT graph FROM MATCH (a:p)-[:lives]->(b) WHERE {NEAR_OSLO}",
         [{"nodes": ["p/ann", "c/oslo"], "edges": [["p/ann", "lives", "c/oslo"]]}]),

    # end-node filters test the node of their own variable, with or without a collection
    Case(f"SELECT a.name FROM MATCH (b:c)<-[:lives]-(a:p) WHERE {NEAR_OSLO}", [{"a.name": "Ann"}]),
    Case(f"SELECT b.name FROM MATCH (a:p)-[:lives]->(b) WHERE {NEAR_OSLO}", [{"b.name": "Oslo"}]),
    Case(f"SELECT b.name FROM MATCH (b:c) WHERE {NEAR_OSLO}", [{"b.name": "Oslo"}]),
    Case("SELECT a.name, b.name FROM MATCH (a:p)-[:lives]->(b:c) WHERE BM25(b.name, 'rome') > 0",
         [{"a.name": "Bob", "b.name": "Rome"}]),
    Case("SELECT a.name FROM MATCH (a:p)-[:lives]->(b) WHERE BM25(b.name, 'rome') > 0 "
         "ORDER BY a.name", [{"a.name": "Bob"}]),
    Case(f"SELECT b.name, COUNT(*) AS n FROM MATCH (b:c)<-[:lives]-(a:p) WHERE {NEAR_OSLO} "
         "GROUP BY b.name", [{"b.name": "Oslo", "n": 1}]),

    # a score order scores the pattern's last node, with or without a collection
    Case(f"SELECT b.name FROM MATCH (a:p)-[:lives]->(b) ORDER BY ST_DISTANCE(b.geometry, {OSLO})",
         [{"b.name": "Oslo"}, {"b.name": "Paris"}, {"b.name": "Rome"}]),
    Case(f"SELECT b.name FROM MATCH (b:c) ORDER BY ST_DISTANCE(b.geometry, {ROME}) LIMIT 1",
         [{"b.name": "Rome"}]),
    Case("SELECT b.name FROM MATCH (a:p)-[:lives]->(b) ORDER BY BM25(b.name, 'paris') DESC LIMIT 1",
         [{"b.name": "Paris"}]),

    # a filter and a WITH stage: the filter is tested where its variable is bound
    Case(f"SELECT a.name, k.name FROM MATCH (a:p)-[:lives]->(b:c) WHERE {NEAR_OSLO} "
         "WITH a MATCH (a)-[:knows]->(k:p)",
         [{"a.name": "Ann", "k.name": "Bob"}, {"a.name": "Ann", "k.name": "Cy"}]),

    # an aggregate without GROUP BY counts the walks that pass the filter
    Case(f"SELECT COUNT(*) AS n FROM MATCH (a:p)-[:lives]->(b:c) WHERE {NEAR_OSLO}", [{"n": 1}]),
    Case("SELECT COUNT(*) AS n FROM MATCH (a:p)-[:lives]->(b:c) "
         f"WHERE ST_DWITHIN(b.geometry, {ROME}, 1000)", [{"n": 1}]),
    Case("SELECT COUNT(*) AS n FROM MATCH (a:p)-[:lives]->(b:c) WHERE BM25(b.name, 'paris') > 0",
         [{"n": 1}]),
    Case("SELECT COUNT(*) AS n FROM MATCH (a:p)-[:lives]->(b:c) "
         "WHERE ST_DWITHIN(b.geometry, POINT(0 0), 1000)", [{"n": 0}]),

    # groupings read the same values, of the same kinds, with and without an index
    Case(f"SELECT b.age, COUNT(*) AS n FROM {KNOWS_PP} WHERE b.age != 5 GROUP BY b.age "
         "ORDER BY b.age", [{"b.age": 25, "n": 2}, {"b.age": 40, "n": 2}]),
    Case("SELECT a.age, COUNT(*) AS n FROM MATCH (a:p)-[:knows]->(b) GROUP BY a.age "
         "ORDER BY a.age", [{"a.age": 25, "n": 2}, {"a.age": 31, "n": 3}, {"a.age": 40, "n": 1}]),
    Case(f"SELECT a.name, b.age, COUNT(*) AS n FROM {KNOWS_PP} GROUP BY a.name, b.age",
         [{"a.name": "Ann", "b.age": 25, "n": 1}, {"a.name": "Ann", "b.age": 40, "n": 1},
          {"a.name": "Bob", "b.age": 40, "n": 1}, {"a.name": "Cy", "b.age": 25, "n": 1},
          {"a.name": "Dee", "b.age": None, "n": 1}]),
    Case("SELECT b.age, COUNT(*) AS n FROM MATCH (a:p)-[:knows]->(b:q) GROUP BY b.age",
         [{"b.age": 30, "n": 1}]),

    # aggregates, ordering, DISTINCT, UNION
    Case(f"SELECT a.name, COUNT(*) AS n FROM {KNOWS_PP} GROUP BY a.name ORDER BY a.name",
         [{"a.name": "Ann", "n": 2}, {"a.name": "Bob", "n": 1}, {"a.name": "Cy", "n": 1},
          {"a.name": "Dee", "n": 1}]),
    Case(f"SELECT DISTINCT b.name FROM {KNOWS_PP} ORDER BY b.name DESC LIMIT 2",
         [{"b.name": "Eve"}, {"b.name": "Dee"}]),
    Case(f"SELECT b.name FROM {KNOWS_PP} WHERE a._key = 'ann' UNION "
         f"SELECT b.name FROM {KNOWS_PP} WHERE a._key = 'bob'", [{"b.name": "Bob"}, {"b.name": "Cy"}]),

    # SHORTEST and comma-joined sources
    Case("SELECT NODES(p) FROM MATCH SHORTEST (a:p)-[p:knows]->(b:p) "
         "WHERE a._key = 'ann' AND b._key = 'eve'",
         [{"nodes": ["p/ann", "p/cy", "p/dee", "p/eve"]}]),
    Case("SELECT a.name, b.name, c.name FROM MATCH (a:p)-[:knows]->(b:q), c c "
         "WHERE c._key = 'oslo'", [{"a.name": "Ann", "b.name": "Qa", "c.name": "Oslo"}]),
]

# Aggregates, groupings, WITH stages, SHORTEST and comma-joined sources of the second half
# of the road faults, and the order of groups without ORDER BY.
CASES += [
    # an aggregate without GROUP BY over no match is one row, with or without hops
    Case("SELECT COUNT(*) AS n FROM MATCH (a:nobody)", [{"n": 0}]),
    Case("SELECT COUNT(*) AS n, SUM(a.age) AS s FROM MATCH (a:p) WHERE a.age > 99",
         [{"n": 0, "s": 0.0}]),
    Case(f"SELECT SUM(b.age) AS s FROM {KNOWS_PP} WHERE b.age > 99", [{"s": 0.0}]),
    # a grouping variable that no hop binds is null: one group for every walk
    Case("SELECT COUNT(*) AS n FROM MATCH (a:p)-[:knows]->(b)-[:knows]->(c) GROUP BY zz.g",
         [{"n": 4}]),
    # a bare variable is its node's document in every grouping
    Case("SELECT a, COUNT(*) AS n FROM MATCH (a:p)-[:knows]->(b:q) GROUP BY a.name",
         [{"a": "doc p/ann", "n": 1}]),
    Case("SELECT b, COUNT(*) AS n FROM MATCH (a:p)-[:knows]->(b:q) GROUP BY b.name",
         [{"b": "doc q/qa", "n": 1}]),
    # a WITH stage tests the conditions on its edge variable
    Case("SELECT a.name, b.name FROM MATCH (a:p) WHERE a._key = 'ann' "
         "WITH a MATCH (a)-[r:knows]->(b) WHERE r.since = 2021", [{"a.name": "Ann", "b.name": "Cy"}]),
    # SHORTEST path conditions hold on the path returned
    Case("SELECT NODES(p) FROM MATCH SHORTEST (a:p)-[p:knows]->(b:p) "
         "WHERE a._key = 'ann' AND b._key = 'dee' AND ALL(x IN nodes(p) WHERE x.age > 20)",
         [{"nodes": ["p/ann", "p/cy", "p/dee"]}]),
    Case("SELECT NODES(p) FROM MATCH SHORTEST (a:p)-[p:knows]->(b:p) "
         "WHERE a._key = 'ann' AND b._key = 'dee' AND NONE(x IN nodes(p) WHERE x.name = 'Cy')", []),
    # comma-joined sources compared with each other
    Case("SELECT a.name, b.name, COUNT(*) AS n FROM MATCH (a:p), MATCH (b:q) WHERE a.age > b.age",
         [{"a.name": "Ann", "b.name": "Qa", "n": 1}, {"a.name": "Cy", "b.name": "Qa", "n": 1}]),
    # groups without ORDER BY come in the order their first walk is met, on every grouping
    Case(f"SELECT b.age, COUNT(*) AS n FROM {KNOWS_PP} GROUP BY b.age",
         [{"b.age": 25, "n": 2}, {"b.age": 40, "n": 2}, {"b.age": None, "n": 1}]),
    Case(f"SELECT a.age, COUNT(*) AS n FROM {KNOWS_PP} GROUP BY a.age",
         [{"a.age": 31, "n": 2}, {"a.age": 25, "n": 2}, {"a.age": 40, "n": 1}]),
    Case(f"SELECT b.age, SUM(a.age) AS s FROM {KNOWS_PP} GROUP BY b.age",
         [{"b.age": 25, "s": 71.0}, {"b.age": 40, "s": 56.0}, {"b.age": None, "s": 25.0}]),
]


# A score order scores the node of the variable its fields name; edge variables bound before
# a WITH stage and in comma-joined sources carry their edge's attributes.
CASES += [
    Case(f"SELECT a.name FROM MATCH (a:c)<-[:lives]-(b:p) ORDER BY ST_DISTANCE(a.geometry, {ROME})",
         [{"a.name": "Rome"}, {"a.name": "Paris"}, {"a.name": "Oslo"}]),
    Case(f"SELECT b.name, c.name FROM MATCH (b:p)-[:lives]->(c) "
         f"ORDER BY ST_DISTANCE(c.geometry, {ROME}) DESC LIMIT 1",
         [{"b.name": "Ann", "c.name": "Oslo"}]),
    Case("SELECT b.name, r.since, k.name FROM MATCH (a:p)-[r:knows]->(b:p) WHERE a._key = 'ann' "
         "WITH b, r MATCH (b)-[:knows]->(k:p)",
         [{"b.name": "Bob", "r.since": 2019, "k.name": "Cy"},
          {"b.name": "Cy", "r.since": 2021, "k.name": "Dee"}]),
    Case("SELECT b.name, r.since, c.name FROM MATCH (a:p)-[r:knows]->(b:p), c c "
         "WHERE a._key = 'ann' AND c._key = 'oslo'",
         [{"b.name": "Bob", "r.since": 2019, "c.name": "Oslo"},
          {"b.name": "Cy", "r.since": 2021, "c.name": "Oslo"}]),
]

@pytest.mark.parametrize("case", CASES, ids=[c.sql for c in CASES])
def test_every_road_gives_the_answer(request, road, case):
    kind = request.node.callspec.params["road"]
    if kind in case.known:
        request.applymarker(pytest.mark.xfail(reason=case.known[kind], strict=True))
    assert answer(road, case.sql) == case.rows
