"""Graph pattern queries end to end: SELECT ... FROM MATCH over a small social graph."""

import json

import pytest

from quvelon import DB


def rows(db, sql):
    return [json.loads(h.payload) if h.payload is not None else None for h in db.query(sql)]


@pytest.fixture
def db():
    d = DB()
    people = [("ann", "Ann", 31), ("bob", "Bob", 25), ("cy", "Cy", 40), ("dee", "Dee", 25)]
    for key, name, age in people:
        d.put(f"p/{key}", json.dumps({"_collection": "p", "name": name, "age": age}))
    d.put("c/oslo", json.dumps({"_collection": "c", "name": "Oslo"}))
    d.link_meta("p/ann", "p/bob", "knows", '{"since": 2019, "how": "work"}')
    d.link_meta("p/ann", "p/cy", "knows", '{"since": 2021}')
    d.link("p/bob", "p/cy", "knows")
    d.link("p/cy", "p/dee", "knows")
    d.link("p/ann", "c/oslo", "lives")
    yield d
    d.close()


def test_rows_carry_empty_slug_and_object_payload(db):
    hits = db.query("SELECT b.name FROM MATCH (a:p)-[:knows]->(b:p) WHERE a._key = 'ann'")
    assert [h.slug for h in hits] == ["", ""]
    assert [json.loads(h.payload) for h in hits] == [{"b.name": "Bob"}, {"b.name": "Cy"}]


@pytest.mark.parametrize("sql, expected", [
    # typed hop: the lives edge is not followed
    ("SELECT b.name FROM MATCH (a:p)-[:knows]->(b) WHERE a._key = 'ann'", ["Bob", "Cy"]),
    # any type, adjacency order
    ("SELECT b.name FROM MATCH (a:p)-->(b) WHERE a._key = 'ann'", ["Bob", "Cy", "Oslo"]),
    # reversed
    ("SELECT b.name FROM MATCH (a:p)<-[:knows]-(b) WHERE a._key = 'cy'", ["Ann", "Bob"]),
    # undirected: out-edges first, then in-edges
    ("SELECT b.name FROM MATCH (a:p)-[:knows]-(b) WHERE a._key = 'cy'", ["Dee", "Ann", "Bob"]),
    # repeated hop: by depth
    ("SELECT b.name FROM MATCH (a:p)-[:knows*1..3]->(b) WHERE a._key = 'ann'",
     ["Bob", "Cy", "Cy", "Dee", "Dee"]),
    ("SELECT b.name FROM MATCH (a:p)-[:knows*2..2]->(b) WHERE a._key = 'ann'", ["Cy", "Dee"]),
    # two hops
    ("SELECT c.name FROM MATCH (a:p)-[:knows]->(b)-[:knows]->(c) WHERE a._key = 'ann'",
     ["Cy", "Dee"]),
])
def test_hop_shapes(db, sql, expected):
    assert [next(iter(r.values())) for r in rows(db, sql)] == expected


def test_conditions_on_start_and_hop_variables(db):
    assert rows(db, "SELECT a.name, b.name FROM MATCH (a:p)-[:knows]->(b:p) "
                    "WHERE a.age > 30 AND b.age < 40") == [{"a.name": "Ann", "b.name": "Bob"},
                                                            {"a.name": "Cy", "b.name": "Dee"}]
    # a condition on the start variable filters even when no item reads it
    assert rows(db, "SELECT b.name FROM MATCH (a:p)-[:knows]->(b:p) WHERE a.age = 25") == \
        [{"b.name": "Cy"}]
    # a text never equals a number
    assert rows(db, "SELECT b.name FROM MATCH (a:p)-[:knows]->(b:p) WHERE b.age = '25'") == []


def test_edge_variable_attributes_and_path_object(db):
    assert rows(db, "SELECT r.since FROM MATCH (a:p)-[r:knows]->(b:p) "
                    "WHERE a._key = 'ann'") == [{"r.since": 2019}, {"r.since": 2021}]
    got = rows(db, "SELECT r FROM MATCH (a:p)-[r:knows]->(b:p) WHERE a._key = 'ann'")
    assert got == [{"r": {"how": "work", "since": 2019}}, {"r": {"since": 2021}}]
    got = rows(db, "SELECT LENGTH(p), NODES(p) FROM MATCH p = (a:p)-[:knows*2..2]->(b) "
                   "WHERE a._key = 'ann'")
    assert got == [{"length": 2, "nodes": ["p/ann", "p/bob", "p/cy"]},
                   {"length": 2, "nodes": ["p/ann", "p/cy", "p/dee"]}]


def test_aggregates_grouping_and_limit(db):
    assert rows(db, "SELECT COUNT(*) FROM MATCH (a:p)-[:knows]->(b:p)") == [{"count": 4}]
    assert rows(db, "SELECT COUNT(*) FROM MATCH (a:p)-[:knows]->(b:p) WHERE a._key = 'dee'") == \
        [{"count": 0}]
    got = rows(db, "SELECT a.name, COUNT(*) AS n FROM MATCH (a:p)-[:knows]->(b:p) "
                   "GROUP BY a.name ORDER BY n DESC")
    assert got[0] == {"a.name": "Ann", "n": 2}
    assert sorted(r["a.name"] for r in got[1:]) == ["Bob", "Cy"]
    assert len(rows(db, "SELECT b.name FROM MATCH (a:p)-[:knows]->(b:p) LIMIT 2")) == 2
    assert rows(db, "SELECT b.name FROM MATCH (a:p)-[:knows]->(b:p) LIMIT 0") == []
    assert rows(db, "SELECT SUM(b.age) AS s FROM MATCH (a:p)-[:knows]->(b:p) LIMIT 1") == \
        [{"s": 130.0}]


def test_order_by_distinct_and_hidden_keys(db):
    got = rows(db, "SELECT b.name FROM MATCH (a:p)-[:knows]->(b:p) ORDER BY b.age DESC")
    assert [r["b.name"] for r in got] == ["Cy", "Cy", "Bob", "Dee"]
    assert all(set(r) == {"b.name"} for r in got)
    got = rows(db, "SELECT DISTINCT b.name FROM MATCH (a:p)-[:knows]->(b:p) ORDER BY b.name")
    assert [r["b.name"] for r in got] == ["Bob", "Cy", "Dee"]
    got = rows(db, "SELECT b.age AS age FROM MATCH (a:p)-[:knows]->(b:p) ORDER BY age DESC LIMIT 3")
    assert got == [{"age": 40}, {"age": 40}, {"age": 25}]


def test_patterns_without_hops_and_with_stages(db):
    assert rows(db, "SELECT a.name FROM MATCH (a:p) WHERE a.age = 25") == \
        [{"a.name": "Bob"}, {"a.name": "Dee"}]
    assert rows(db, "SELECT COUNT(*) FROM MATCH (a:nobody)") == [{"count": 0}]
    got = rows(db, "SELECT a.name, b.name FROM MATCH (a:p) WHERE a._key = 'bob' "
                   "WITH a MATCH (a)-[:knows]->(b)")
    assert got == [{"a.name": "Bob", "b.name": "Cy"}]


def test_graph_output(db):
    (g,) = rows(db, "SELECT graph FROM MATCH (a:p)-[:knows]->(b:p) WHERE a._key = 'ann'")
    assert [n["slug"] for n in g["nodes"]] == ["p/ann", "p/bob", "p/cy"]
    assert g["nodes"][0]["payload"]["name"] == "Ann"
    assert [(e["from"], e["to"], e["type"]) for e in g["edges"]] == \
        [("p/ann", "p/bob", "knows"), ("p/ann", "p/cy", "knows")]


def test_union_keeps_first_of_equal_rows(db):
    got = rows(db, "SELECT b.name FROM MATCH (a:p)-[:knows]->(b:p) WHERE a._key = 'ann' "
                   "UNION SELECT b.name FROM MATCH (a:p)-[:knows]->(b:p) WHERE a._key = 'bob'")
    assert got == [{"b.name": "Bob"}, {"b.name": "Cy"}]


def test_shortest_path(db, capfd):
    got = rows(db, "SELECT LENGTH(p) FROM MATCH SHORTEST (a:p)-[p:knows]->(b:p) "
                   "WHERE a._key = 'ann' AND b._key = 'dee'")
    assert got == [{"length": 2}]
    got = rows(db, "SELECT NODES(p), a.name FROM MATCH SHORTEST (a:p)-[p:knows]->(b:p) "
                   "WHERE a._key = 'ann' AND b._key = 'dee'")
    assert got == [{"nodes": ["p/ann", "p/cy", "p/dee"], "a.name": "Ann"}]
    # a minimum depth skips the direct edge, on the fast route and the full one
    assert rows(db, "SELECT LENGTH(p) FROM MATCH SHORTEST (a:p)-[p:knows*2..5]->(b:p) "
                    "WHERE a._key = 'ann' AND b._key = 'cy'") == [{"length": 2}]
    assert rows(db, "SELECT NODES(p) FROM MATCH SHORTEST (a:p)-[p:knows*2..5]->(b:p) "
                    "WHERE a._key = 'ann' AND b._key = 'cy'") == [{"nodes": ["p/ann", "p/bob", "p/cy"]}]
    assert rows(db, "SELECT LENGTH(p) FROM MATCH SHORTEST (a:p)-[p:knows*3..5]->(b:p) "
                    "WHERE a._key = 'ann' AND b._key = 'cy'") == []
    # same node: length 0
    assert rows(db, "SELECT LENGTH(p) FROM MATCH SHORTEST (a:p)-[p]->(b:p) "
                    "WHERE a._key = 'bob' AND b._key = 'bob'") == [{"length": 0}]
    # only outgoing edges lead from the start
    assert rows(db, "SELECT LENGTH(p) FROM MATCH SHORTEST (a:p)-[p:knows]->(b:p) "
                    "WHERE a._key = 'dee' AND b._key = 'ann'") == []
    # the edge type is honoured: no knows path reaches the city
    assert rows(db, "SELECT LENGTH(p) FROM MATCH SHORTEST (a:p)-[p:knows]->(b:c) "
                    "WHERE a._key = 'ann' AND b._key = 'oslo'") == []
    capfd.readouterr()
    assert rows(db, "SELECT LENGTH(p) FROM MATCH SHORTEST (a:p)-[p]->(b:p) "
                    "WHERE a._key = 'nobody' AND b._key = 'zed'") == []
    err = capfd.readouterr().err
    assert "MATCH SHORTEST: start node 'p/nobody' not found" in err
    assert "end node" not in err
    assert rows(db, "SELECT LENGTH(p) FROM MATCH SHORTEST (a:p)-[p]->(b:p) "
                    "WHERE a._key = 'ann' AND b._key = 'zed'") == []
    assert "MATCH SHORTEST: end node 'p/zed' not found" in capfd.readouterr().err


def test_end_node_filters(db):
    db.put("c/rome", json.dumps({"_collection": "c", "name": "Rome",
                                 "geometry": {"type": "Point", "coordinates": [12.5, 41.9]}}))
    db.put("c/oslo", json.dumps({"_collection": "c", "name": "Oslo",
                                 "geometry": {"type": "Point", "coordinates": [10.75, 59.91]}}))
    db.put("c/nowhere", json.dumps({"_collection": "c", "name": "Nowhere"}))
    db.link("p/bob", "c/rome", "lives")
    db.link("p/cy", "c/nowhere", "lives")
    sql = ("SELECT a.name, b.name FROM MATCH (a:p)-[:lives]->(b:c) "
           "WHERE ST_DWITHIN(b.geometry, POINT(10.75 59.91), {})")
    assert rows(db, sql.format(1000)) == [{"a.name": "Ann", "b.name": "Oslo"}]
    assert rows(db, sql.format(3000000)) == [{"a.name": "Ann", "b.name": "Oslo"},
                                             {"a.name": "Bob", "b.name": "Rome"}]
    # the end node's key rides along for the filter and is removed again
    got = rows(db, "SELECT b.name FROM MATCH (a:p)-[:lives]->(b:c) "
                   "WHERE BM25(b.name, 'oslo') < 1 ORDER BY b.name")
    assert got == [{"b.name": "Nowhere"}, {"b.name": "Oslo"}, {"b.name": "Rome"}]
    assert db.execute("CREATE INDEX ib ON c USING bm25 (name)") >= 0
    got = rows(db, "SELECT b.name FROM MATCH (a:p)-[:lives]->(b:c) WHERE BM25(b.name, 'oslo') > 0")
    assert got == [{"b.name": "Oslo"}]
    got = rows(db, "SELECT a.name FROM MATCH (a:p)-[:lives]->(b:c) "
                   "ORDER BY BM25(b.name, 'rome') DESC")
    assert got[0] == {"a.name": "Bob"} and len(got) == 3
    # the filter tests its variable's node, with or without a collection on the hop
    assert rows(db, "SELECT b.name FROM MATCH (a:p)-[:lives]->(b) "
                    "WHERE ST_DWITHIN(b.geometry, POINT(10.75 59.91), 1000)") == [{"b.name": "Oslo"}]


def test_where_filters_hold_with_group_by_on_the_staged_road(db):
    db.put("c/rome", json.dumps({"_collection": "c", "name": "Rome",
                                 "geometry": {"type": "Point", "coordinates": [12.5, 41.9]}}))
    db.put("c/oslo", json.dumps({"_collection": "c", "name": "Oslo",
                                 "geometry": {"type": "Point", "coordinates": [10.75, 59.91]}}))
    db.link("p/bob", "c/rome", "lives")
    near = "ST_DWITHIN(b.geometry, POINT(10.75 59.91), 1000)"
    # A WITH stage sends the query onto the staged road; GROUP BY keeps the filter in the
    # query: it must still hold there, as on the pattern road.
    staged = (f"SELECT a.name, COUNT(*) AS n FROM MATCH (a:p)-[:lives]->(b:c) WHERE {near} "
              "WITH a MATCH (a)-[:knows]->(k) GROUP BY a.name")
    assert rows(db, staged) == [{"a.name": "Ann", "n": 2}]
    pattern = (f"SELECT a.name, COUNT(*) AS n FROM MATCH (a:p)-[:lives]->(b:c) WHERE {near} "
               "GROUP BY a.name")
    assert rows(db, pattern) == [{"a.name": "Ann", "n": 1}]
    # Without hops the filter tests the start node, with or without GROUP BY.
    for tail in ("", " GROUP BY b.name"):
        assert rows(db, f"SELECT b.name FROM MATCH (b:c) WHERE {near}{tail}") == [{"b.name": "Oslo"}]


def test_with_stage_groups_rows_in_first_appearance_order(db):
    oslo = "MATCH (c:c) WHERE c._key = 'oslo'"
    got = rows(db, f"SELECT x, n, c.name FROM MATCH (a:p) WITH a.age AS x, COUNT(*) AS n {oslo}")
    assert got == [{"x": 31.0, "n": 1, "c.name": "Oslo"}, {"x": 25.0, "n": 2, "c.name": "Oslo"},
                   {"x": 40.0, "n": 1, "c.name": "Oslo"}]
    # a WITH that does not carry a variable drops it
    got = rows(db, f"SELECT a.name, x FROM MATCH (a:p) WHERE a._key = 'bob' WITH a.age AS x {oslo}")
    assert len(got) == 1 and got[0].get("a.name") is None and got[0]["x"] == 25.0
    # the stage's start node comes from the row when the row binds its variable, and the
    # stage's conditions on its hop variables filter its matches
    got = rows(db, "SELECT b.name FROM MATCH (a:p) WHERE a._key = 'ann' "
                   "WITH a MATCH (a)-[:knows]->(b) WHERE b.age < 30")
    assert got == [{"b.name": "Bob"}]


def test_order_by_bare_column_and_distinct_before_limit(db):
    got = rows(db, "SELECT b.name AS name, b.age AS age FROM MATCH (a:p)-->(b) "
                   "WHERE a._key = 'ann' ORDER BY age")
    assert [r["name"] for r in got] == ["Oslo", "Bob", "Cy"]  # no age sorts first
    got = rows(db, "SELECT b.name AS name, b.age AS age FROM MATCH (a:p)-->(b) "
                   "WHERE a._key = 'ann' ORDER BY age DESC")
    assert [r["name"] for r in got] == ["Cy", "Bob", "Oslo"]
    got = rows(db, "SELECT DISTINCT b.name FROM MATCH (a:p)-[:knows]->(b:p) LIMIT 3")
    assert [r["b.name"] for r in got] == ["Bob", "Cy", "Dee"]
