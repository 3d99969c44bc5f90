"""MATCH answers that must not depend on the road the driver takes: NOW, aggregates over no
match, groupings, bare variables, WITH edge conditions, SHORTEST predicates, parallel edges
and comma-joined sources."""

import json

import pytest

from quvelon import DB


def mk(nodes, edges):
    db = DB()
    for slug, doc in nodes:
        db.put(slug, json.dumps({"_collection": slug.split("/")[0], **doc}))
    for edge in edges:
        if len(edge) == 4:
            db.link_meta(edge[0], edge[1], edge[2], json.dumps(edge[3]))
        else:
            db.link(*edge)
    return db


def q(db, sql):
    return [json.loads(h.payload) for h in db.query(sql)]


@pytest.fixture
def people():
    db = mk([("p/ann", {"name": "Ann", "age": 31}), ("p/bob", {"name": "Bob", "age": 25}),
             ("p/cy", {"name": "Cy", "age": 40}), ("c/oslo", {"name": "Oslo"})],
            [("p/ann", "p/bob", "k", {"z": 1}), ("p/ann", "p/cy", "k", {"z": 2}),
             ("p/bob", "p/cy", "k", {"z": 2}), ("p/cy", "c/oslo", "lives")])
    yield db
    db.close()


@pytest.mark.parametrize("sql", [
    # start-node grouping, end-node grouping, tuple grouping, streaming, materialised,
    # edge aggregate, staged
    "SELECT a.name, NOW() AS t, COUNT(*) AS n FROM MATCH (a:p)-[:k]->(b) GROUP BY a.name",
    "SELECT b.name, NOW() AS t, COUNT(*) AS n FROM MATCH (a:p)-[:k]->(b:p) GROUP BY b.name",
    "SELECT NOW() AS t, COUNT(*) AS n FROM MATCH (a:p)-[:k]->(b)-[:k]->(c) GROUP BY b.name",
    "SELECT b.name, NOW() AS t, SUM(b.age) AS n FROM MATCH (a:p)-[:k]->(b:p) GROUP BY b.name",
    "SELECT b.name, NOW() AS t, COUNT(*) AS n FROM MATCH (a:p)-[r:k]->(b:p) "
    "WHERE r.z = 2 GROUP BY b.name",
    "SELECT NOW() AS t, COUNT(*) AS n FROM MATCH (a:p)-[r:k]->(b)",
    "SELECT NOW() AS t, COUNT(*) AS n FROM MATCH (a:p) GROUP BY a.name",
])
def test_now_is_whole_unix_seconds_on_every_road(people, sql):
    got = q(people, sql)
    assert got and all(type(r["t"]) is int and r["t"] > 1_600_000_000 for r in got)


@pytest.mark.parametrize("sql, text", [
    ("SELECT COUNT(*) AS n FROM MATCH (a:nobody)", '{"n":0}'),
    ("SELECT COUNT(*) AS n, SUM(a.age) AS s FROM MATCH (a:p) WHERE a.age > 99", '{"n":0,"s":0.0}'),
    ("SELECT COUNT(*) AS n FROM MATCH (a:nobody) WITH a MATCH (a)-[:k]->(b)", '{"n":0}'),
    ("SELECT COUNT(*) AS n FROM MATCH (a:nobody)-[:k]->(b)", '{"n":0}'),
    # streaming, materialised (a plain item keeps it off streaming), edge aggregate
    ("SELECT SUM(b.age) AS s FROM MATCH (a:p)-[:k]->(b:p) WHERE b.age > 99", '{"s":0.0}'),
    ("SELECT a.name, SUM(b.age) AS s FROM MATCH (a:p)-[:k]->(b:p) WHERE a.age > 99",
     '{"a.name":null,"s":0.0}'),
    ("SELECT SUM(r.z) AS s FROM MATCH (a:nobody)-[r:k]->(b)", '{"s":0.0}'),
])
def test_aggregates_over_no_match_give_one_row_of_zeros(people, sql, text):
    assert [h.payload for h in people.query(sql)] == [text]


def test_grouping_by_a_variable_no_hop_binds_is_one_group(people):
    # Tuple grouping (no entry names the start or the last variable): zz has no value, so
    # every walk shares the group of null, as on the materialised road.
    assert q(people, "SELECT COUNT(*) AS n FROM MATCH (a:p)-[:k]->(b)-[:k]->(c) GROUP BY zz.g") \
        == [{"n": 1}]
    assert q(people, "SELECT COUNT(*) AS n FROM MATCH (a:p)-[:k]->(b)-->(c) GROUP BY zz.g") \
        == [{"n": 3}]


def test_bare_variable_is_its_document_in_every_grouping(people):
    ann, cy = (json.loads(people.get(f"p/{k}")) for k in ("ann", "cy"))
    # start-node grouping, and the materialised road for the same shape
    assert q(people, "SELECT a, COUNT(*) AS n FROM MATCH (a:p)-[:k]->(b) GROUP BY a.name")[0] \
        == {"a": ann, "n": 2}
    assert q(people, "SELECT a, SUM(b.age) AS n FROM MATCH (a:p)-[:k]->(b) GROUP BY a.name")[0] \
        == {"a": ann, "n": 65.0}
    # end-node grouping
    assert q(people, "SELECT b, COUNT(*) AS n FROM MATCH (a:p)-[:k]->(b:p) GROUP BY b.name")[1] \
        == {"b": cy, "n": 2}


def test_with_stage_tests_its_edge_variable(people):
    got = q(people, "SELECT a.name, b.name FROM MATCH (a:p) WITH a MATCH (a)-[r:k]->(b) "
                    "WHERE r.z = 2")
    assert got == [{"a.name": "Ann", "b.name": "Cy"}, {"a.name": "Bob", "b.name": "Cy"}]


def test_shortest_path_predicates_choose_among_the_shortest_paths():
    db = mk([("n/a", {"ok": True}), ("n/b", {"ok": False}), ("n/c", {"ok": True}),
             ("n/d", {"ok": True}), ("n/e", {"ok": True})],
            [("n/a", "n/b", "t"), ("n/a", "n/c", "t"), ("n/b", "n/d", "t"), ("n/c", "n/d", "t"),
             ("n/a", "n/e", "t")])
    base = "SELECT NODES(p) FROM MATCH SHORTEST (x:n)-[p:t*1..5]->(y:n) WHERE x._key = 'a' " \
           "AND y._key = 'd'"
    assert q(db, base) == [{"nodes": ["n/a", "n/b", "n/d"]}]
    assert q(db, base + " AND ALL(v IN nodes(p) WHERE v.ok = true)") == \
        [{"nodes": ["n/a", "n/c", "n/d"]}]
    assert q(db, base + " AND ANY(v IN nodes(p) WHERE v.ok = false)") == \
        [{"nodes": ["n/a", "n/b", "n/d"]}]
    # no shortest path passes: no row (a longer path is not searched)
    db.link("n/e", "n/c", "t")
    assert q(db, base + " AND NONE(v IN nodes(p) WHERE v.ok = true)") == []


def parallel_db(path):
    db = DB(str(path))
    for k in ("a", "b"):
        db.put(f"n/{k}", json.dumps({"_collection": "n"}))
    db.link_meta("n/a", "n/b", "t", '{"w": 1}')
    db.link_meta("n/a", "n/b", "t", '{"w": 2}')
    db.link_meta("n/a", "n/b", "u", '{"w": 3}')
    return db


@pytest.mark.parametrize("mode", ["memory", "paged"])
def test_parallel_edges_keep_their_own_attributes(tmp_path, mode):
    db = parallel_db(tmp_path / "d")
    if mode == "paged":
        db.compact()
        db.close()
        db = DB.open_paged(str(tmp_path / "d"))
    assert q(db, "SELECT r.w FROM MATCH (a:n)-[r]->(b)") == [{"r.w": 1}, {"r.w": 2}, {"r.w": 3}]
    rels = q(db, "SELECT RELATIONSHIPS(p) FROM MATCH p = (a:n)-[:t]->(b)")
    assert [[(e["type"], e["attrs"]) for e in r["relationships"]] for r in rels] == \
        [[("t", {"w": 1})], [("t", {"w": 2})]]
    (graph,) = q(db, "SELECT graph FROM MATCH (a:n)-[]->(b)")
    assert [(e["type"], e["attrs"]) for e in graph["edges"]] == \
        [("t", {"w": 1}), ("t", {"w": 2}), ("u", {"w": 3})]
    db.close()


def test_comma_join_compares_two_sources(people):
    got = q(people, "SELECT a.name, b.name, COUNT(*) AS n FROM MATCH (a:p), MATCH (b:p) "
                    "WHERE a.age < b.age")
    assert got == [{"a.name": "Ann", "b.name": "Cy", "n": 1},
                   {"a.name": "Bob", "b.name": "Ann", "n": 1},
                   {"a.name": "Bob", "b.name": "Cy", "n": 1}]
    got = q(people, "SELECT a.name, c.name FROM MATCH (a:p)-[:lives]->(x), c c "
                    "WHERE x.name = c.name")
    assert got == [{"a.name": "Cy", "c.name": "Oslo"}]
    # a side that is unbound or lacks the field fails the condition
    assert q(people, "SELECT a.name FROM MATCH (a:p), c c WHERE a.name = c.nothing") == []


def test_a_score_order_naming_two_variables_is_refused(people):
    with pytest.raises(OSError, match="names both `a` and `b`; order by one of them"):
        people.query("SELECT a.name FROM MATCH (a:p)-[:k]->(b:p) "
                     "ORDER BY ST_DISTANCE(a.geometry, POINT(0 0)) + ST_DISTANCE(b.geometry, POINT(0 0))")


def test_functions_match_cannot_call_are_named(people):
    with pytest.raises(OSError, match=r"^invalid value: unknown function `UPPER` in a MATCH "
                                      r"projection; known: COUNT, "):
        people.query("SELECT UPPER(a.name) AS n FROM MATCH (a:p)")
    with pytest.raises(OSError, match=r"^invalid value: function `FOO` cannot be used in a MATCH "
                                      r"condition; compare var.field with a value"):
        people.query("SELECT a.name FROM MATCH (a:p) WHERE FOO(a.age) > 1")
