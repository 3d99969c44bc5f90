"""MATCH output expressions end to end: WHERE comparisons, aggregates and grouping, the
projection of bound variables, CASE, string and path functions, and the comma-joined FROM."""

import json

import pytest

from quvelon import DB


def rows(db, sql):
    return [json.loads(h.payload) for h in db.query(sql)]


@pytest.fixture
def db():
    d = DB()
    people = {
        "ann": {"name": "Ann", "age": 30, "city": "Oslo"},
        "bob": {"name": "Bob", "age": 40.0, "city": "Rome"},
        "cy": {"name": "Cy", "age": "30", "city": "Oslo"},
        "dee": {"name": "Dee", "age": None},
    }
    for key, doc in people.items():
        d.put(f"p/{key}", json.dumps({"_collection": "p", "_key": key, **doc}))
    for key, doc in {"oslo": {"pop": 700}, "rome": {"pop": 2800}}.items():
        d.put(f"c/{key}", json.dumps({"_collection": "c", "_key": key, **doc}))
    d.link_meta("p/ann", "c/oslo", "lives", json.dumps({"since": 2010}))
    d.link_meta("p/bob", "c/rome", "lives", json.dumps({"since": 2000}))
    d.link_meta("p/cy", "c/oslo", "lives", json.dumps({"since": 2020}))
    d.link("p/dee", "c/rome", "lives")
    yield d
    d.close()


def test_where_comparisons_never_convert_kinds(db):
    q = "SELECT a.name FROM MATCH (a:p)-[:lives]->(c) WHERE a.age {} ORDER BY a.name"
    assert rows(db, q.format("= 30")) == [{"a.name": "Ann"}]  # not the text "30"
    assert rows(db, q.format("!= 30")) == [{"a.name": "Bob"}, {"a.name": "Dee"}]
    assert rows(db, q.format("< 100")) == [{"a.name": "Ann"}, {"a.name": "Bob"}]


def test_grouped_aggregates(db):
    got = rows(db, "SELECT c._key, COUNT(*) AS n, SUM(e.since) AS s, AVG(a.age) AS avg "
                   "FROM MATCH (a:p)-[e:lives]->(c:c) GROUP BY c._key ORDER BY c._key")
    # a text or null age counts as 0 and still divides the average
    assert got == [{"c._key": "oslo", "n": 2, "s": 4030.0, "avg": 15.0},
                   {"c._key": "rome", "n": 2, "s": 2000.0, "avg": 20.0}]


def test_aggregate_without_matches_gives_one_row(db):
    assert rows(db, "SELECT COUNT(*) AS n, MIN(a.age) AS m FROM MATCH (a:p)-[:nothing]->(c)") \
        == [{"n": 0, "m": None}]


def test_bound_variables_in_the_projection(db):
    [row] = rows(db, "SELECT a.*, c FROM MATCH (a:p)-[:lives]->(c:c) WHERE a.name = 'Ann'")
    # a.* spreads the document; a bare c is the whole document under its name
    assert row["name"] == "Ann" and row["_key"] == "ann"
    assert row["c"]["pop"] == 700


def test_case_strings_and_times(db):
    got = rows(db, "SELECT CASE WHEN a.age >= 35 THEN 'old' ELSE 'young' END AS tier, "
                   "CONCAT_WS('-', a.name, a.city) AS label, LOWER(a.name) AS low "
                   "FROM MATCH (a:p)-[:lives]->(c) ORDER BY label")
    assert got == [
        {"tier": "young", "label": "Ann-Oslo", "low": "ann"},
        {"tier": "old", "label": "Bob-Rome", "low": "bob"},
        {"tier": "young", "label": "Cy-Oslo", "low": "cy"},
        {"tier": "young", "label": "Dee", "low": "dee"},
    ]


def test_comma_joined_sources(db):
    got = rows(db, "SELECT a.name, c._key AS city, COUNT(*) AS n "
                   "FROM MATCH (a:p)-[:lives]->(x), c c WHERE a.age >= 30 "
                   "ORDER BY city DESC LIMIT 3")
    assert [r["city"] for r in got] == ["rome", "rome", "oslo"]
    assert all(r["n"] == 1 for r in got)
    assert rows(db, "SELECT a.name FROM p a, nothing b") == []


def test_counting_shapes(db):
    assert rows(db, "SELECT COUNT(*) AS n FROM MATCH (a:p)-[:lives]->(c)") == [{"n": 4}]
    assert rows(db, "SELECT COUNT(*) AS n FROM MATCH (a:p)-[:nothing]->(c)") == [{"n": 0}]
    # an edge without the attribute counts as 0 and still divides the average
    assert rows(db, "SELECT COUNT(*), AVG(e.since) AS a FROM MATCH (a:p)-[e:lives]->(c)") \
        == [{"count": 4, "a": 1507.5}]
    by_city = rows(db, "SELECT a.city, COUNT(*) AS n FROM MATCH (a:p)-[:lives]->(c) "
                       "GROUP BY a.city")
    assert sorted(by_city, key=json.dumps) == sorted(
        [{"a.city": "Oslo", "n": 2}, {"a.city": "Rome", "n": 1}, {"a.city": None, "n": 1}],
        key=json.dumps)
    by_end = rows(db, "SELECT c.pop, COUNT(*) AS n FROM MATCH (a:p)-[:lives]->(c:c) "
                      "WHERE c.pop > 1000 GROUP BY c.pop")
    assert by_end == [{"c.pop": 2800, "n": 2}]
