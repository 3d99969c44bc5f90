"""Read queries: DB.query over a small fixture collection, scalar functions, parameters,
prepared statements and DB.explain."""

import json
import math

import pytest

from quvelon import DB


def rows(db, sql, params=None):
    hits = db.query(sql) if params is None else db.query(sql, params)
    return [json.loads(h.payload) if h.payload is not None else None for h in hits]


@pytest.fixture
def db():
    d = DB()
    people = [
        ("ann", {"name": "Ann", "age": 31, "city": "Oslo", "x": 1, "tags": ["a", "b"],
                 "addr": {"zip": {"code": 5}}}),
        ("bob", {"name": "Bob", "age": 25, "city": "Rome", "x": "a"}),
        ("cy", {"name": "Cy", "age": 40, "city": "Oslo", "x": None}),
        ("dee", {"name": "Dee", "age": 25, "city": "Rome", "x": 2.5}),
        ("eve", {"name": "Eve", "age": 52}),
    ]
    for key, doc in people:
        d.put(f"p/{key}", json.dumps({"_collection": "p", "_key": key, **doc}))
    yield d
    d.close()


def test_projection_aliases_paths_and_rows(db):
    hits = db.query("SELECT name, age AS years FROM p WHERE age > 30")
    assert [h.slug for h in hits] == ["p/ann", "p/cy", "p/eve"]
    # Members come out in name order, whatever the SELECT order.
    assert hits[0].payload == '{"name":"Ann","years":31}'
    assert rows(db, "SELECT city FROM p WHERE name = 'Eve'") == [{}]  # absent, not null
    assert rows(db, "SELECT x FROM p WHERE name = 'Cy'") == [{"x": None}]
    assert rows(db, "SELECT addr->'zip'->>'code' FROM p WHERE name = 'Ann'") == [{"code": "5"}]
    assert rows(db, "SELECT addr->'zip'->'code' AS c FROM p WHERE name = 'Ann'") == [{"c": 5}]
    whole = rows(db, "SELECT * FROM p WHERE name = 'Bob'")[0]
    assert whole["age"] == 25 and whole["_key"] == "bob"


def test_case_column(db):
    got = rows(db, "SELECT name, CASE WHEN age >= 40 THEN 'old' WHEN x = NULL THEN 'nox' "
                   "ELSE 'young' END AS tier FROM p")
    assert [r["tier"] for r in got] == ["young", "young", "old", "young", "old"]


def test_distinct_runs_before_limit_and_offset(db):
    assert rows(db, "SELECT DISTINCT city FROM p WHERE age < 50 LIMIT 2") == [
        {"city": "Oslo"}, {"city": "Rome"}]
    assert rows(db, "SELECT DISTINCT age FROM p ORDER BY age LIMIT 2 OFFSET 1") == [
        {"age": 31}, {"age": 40}]


def test_aggregates_over_mixed_values(db):
    (r,) = rows(db, "SELECT COUNT(*), SUM(x), AVG(x), MIN(x), MAX(x) FROM p")
    assert r == {"count": 5, "sum": 3.5, "avg": 1.75, "min": 1.0, "max": 2.5}
    # COUNT(x) counts present, non-null values of any kind.
    assert rows(db, "SELECT COUNT(x) AS n FROM p") == [{"n": 3}]
    assert rows(db, "SELECT COUNT(name) AS n FROM p") == [{"n": 5}]
    assert rows(db, "SELECT COUNT(DISTINCT x) AS n FROM p") == [{"n": 3}]
    # Two aggregates under one label keep both values.
    assert rows(db, "SELECT SUM(age), SUM(x) FROM p") == [{"sum": 173.0, "sum_x": 3.5}]
    assert rows(db, "SELECT COUNT(*), COUNT(x) FROM p") == [{"count": 5, "count_x": 3}]
    assert rows(db, "SELECT sum(age), SUM(age) FROM p") == [{"sum": 173.0}]


def test_aggregate_limit_applies_to_the_row_not_the_documents(db):
    assert rows(db, "SELECT COUNT(*) FROM p LIMIT 2") == [{"count": 5}]
    assert rows(db, "SELECT SUM(age) FROM p LIMIT 1") == [{"sum": 173.0}]
    assert rows(db, "SELECT COUNT(*) FROM p LIMIT 1 OFFSET 1") == []
    assert rows(db, "SELECT COUNT(*), AVG(age) FROM nothing") == [{"count": 0, "avg": None}]


def test_group_by_having_and_order(db):
    got = rows(db, "SELECT city, COUNT(*) AS n, AVG(age) FROM p GROUP BY city ORDER BY n DESC")
    # Eve has no city: she groups under null, and the group shows no city member.
    assert got == [{"city": "Oslo", "n": 2, "avg": 35.5}, {"city": "Rome", "n": 2, "avg": 25.0},
                   {"n": 1, "avg": 52.0}]
    # HAVING computes the aggregates it tests even when the SELECT list lacks them.
    assert rows(db, "SELECT city FROM p GROUP BY city HAVING AVG(age) > 30") == [
        {"city": "Oslo"}, {}]
    assert rows(db, "SELECT city, COUNT(*) FROM p GROUP BY city HAVING COUNT(*) > 1 "
                    "ORDER BY city DESC") == [{"city": "Rome", "count": 2},
                                              {"city": "Oslo", "count": 2}]
    first = rows(db, "SELECT * FROM p GROUP BY city")
    assert [d["name"] for d in first] == ["Ann", "Bob", "Eve"]


def test_group_by_limit_counts_every_document():
    db = DB()
    db.put_many([(f"g/{i}", json.dumps({"_collection": "g", "k": i % 5, "v": i}))
                 for i in range(1000)])
    got = rows(db, "SELECT k, COUNT(*) AS n FROM g GROUP BY k LIMIT 2")
    assert got == [{"k": 0, "n": 200}, {"k": 1, "n": 200}]
    assert rows(db, "SELECT k, COUNT(*) AS n FROM g GROUP BY k LIMIT 1 OFFSET 4") == [
        {"k": 4, "n": 200}]


@pytest.mark.parametrize("expr,want", [
    ("UPPER(s)", "STRASSE"),
    ("LOWER(s)", "straße"),
    ("LENGTH(s)", 6),
    ("SUBSTRING(h, 2, 3)", "ell"),
    ("SUBSTRING(h, 0, 2)", "he"),
    ("SUBSTRING(h, 9, 2)", ""),
    ("REPLACE(d, '.', '')", "abc"),
    ("TRIM(w)", "a b"),
    ("CONCAT(s, 'h')", "straßeh"),       # 'h' stays a literal though h is a field
    ("MONTH(t)", 4),
    ("DAY(t)", 1),
    ("DOW(t)", 1),
    ("MONTH(d)", None),                   # not a timestamp: null
    ("MONTH(n)", None),
    ("JSON_ARRAY_LENGTH(arr)", 3),
    ("DATE_TRUNC('Month', f)", "2024-05-01T00:00:00+00:00"),
    ("DATE_TRUNC('week', f)", "2024-05-17T08:20:30.500+00:00"),
    ("UUIDV5('6ba7b810-9dad-11d1-80b4-00c04fd430c8', 'python.org')",
     "886313e1-3b8a-5372-9b90-0c9aee199e5d"),
    ("UUIDV5('{6BA7B810-9DAD-11D1-80B4-00C04FD430C8}', 'python.org')",
     "886313e1-3b8a-5372-9b90-0c9aee199e5d"),
    ("UUIDV5('not a uuid', 'python.org')", "886313e1-3b8a-5372-9b90-0c9aee199e5d"),
])
def test_scalar_functions(expr, want):
    db = DB()
    db.put("f/1", json.dumps({"_collection": "f", "s": "straße", "h": "hello", "d": "a.b.c",
                              "w": " \u00a0a b\t", "t": "2024-03-31T23:30:00-02:00", "n": 7,
                              "arr": [1, 2, 3], "f": "2024-05-17T10:20:30.5+02:00"}))
    # Without an alias a function column is labelled with its whole key.
    (r,) = rows(db, f"SELECT {expr} FROM f")
    assert list(r.values()) == [want]
    # Every function column takes an alias.
    assert rows(db, f"SELECT {expr} AS out, n FROM f") == [{"out": want, "n": 7}]


def test_function_columns_with_aliases_and_unknown_functions():
    db = DB()
    db.put("g/1", json.dumps({"_collection": "g", "x": 1,
                              "geo": {"type": "Point", "coordinates": [10.5, 59.5]}}))
    (r,) = rows(db, "SELECT ST_CENTROID(geo) AS c, UUIDV4() AS id FROM g")
    assert r["c"] == {"type": "Point", "coordinates": [10.5, 59.5]} and len(r["id"]) == 36
    with pytest.raises(OSError, match=r"^invalid value: unknown function `FOO` in the SELECT list; "
                                      r"known: COUNT, SUM"):
        db.query("SELECT FOO(x) AS y FROM g")
    with pytest.raises(OSError, match=r"^invalid value: function `lower` cannot be used in a "
                                      r"condition; conditions call COUNT, "):
        db.query("SELECT x FROM g WHERE lower(x) = 'a'")
    for sql in ["SELECT x FROM g ORDER BY FOO(x)", "SELECT a.x FROM MATCH (a:g) ORDER BY FOO(a.x)",
                "SELECT x, BM25(x, 'a') + FOO(x) AS s FROM g"]:
        with pytest.raises(OSError, match=r"^invalid value: function `FOO` cannot be used in a "
                                          r"score or ORDER BY expression; it calls BM25, "):
            db.query(sql)


@pytest.mark.parametrize("sql, outer, inner", [
    ("SELECT x FROM g WHERE NOT VECTOR_NEAR(e, [1.0], 2)", "NOT", "VECTOR_NEAR"),
    ("SELECT x FROM g WHERE x = 1 OR ST_DWITHIN(geo, POINT(10 59), 5)", "OR", "ST_DWITHIN"),
    ("SELECT x FROM g WHERE NOT SEARCH('a')", "NOT", "SEARCH"),
])
def test_conditions_that_cannot_be_negated_or_ored_are_named_as_written(sql, outer, inner):
    db = DB()
    db.put("g/1", json.dumps({"_collection": "g", "x": 1}))
    with pytest.raises(OSError) as e:
        db.query(sql)
    assert str(e.value) == (
        f"invalid value: {outer} cannot hold a {inner} condition: only comparisons (=, <, @> ...), "
        f"BETWEEN, IN, LIKE and IS NULL can be negated or joined with OR; join the {inner} "
        f"condition to the others with AND")


def test_uuid_versions(db):
    (r,) = rows(db, "SELECT UUIDV4() FROM p LIMIT 1")
    (v,) = r.values()
    assert len(v) == 36 and v[14] == "4" and v[19] in "89ab"


def test_parameters_of_each_type(db):
    assert [r["name"] for r in rows(db, "SELECT name FROM p WHERE age > $1", [30])] == [
        "Ann", "Cy", "Eve"]
    assert rows(db, "SELECT name FROM p WHERE name = $1", ["Bob"]) == [{"name": "Bob"}]
    assert rows(db, "SELECT name FROM p WHERE age > $1", [30.5]) == [
        {"name": "Ann"}, {"name": "Cy"}, {"name": "Eve"}]
    assert rows(db, "SELECT name FROM p WHERE age > $1", [-5]) != []
    assert rows(db, "SELECT name FROM p WHERE x = $1", [True]) == []
    assert rows(db, "SELECT name FROM p WHERE x = $1", [None]) == [{"name": "Cy"}]
    assert rows(db, "SELECT name FROM p WHERE age > $1", [2 ** 63]) == []
    assert rows(db, "SELECT name FROM p WHERE age > $1", (40,)) == [{"name": "Eve"}]


@pytest.mark.parametrize("params,exc,message", [
    ("abc", TypeError, "argument 'params': Can't extract `str` to `Vec`"),
    ({"a": 1}, TypeError, "argument 'params': 'dict' object cannot be converted to 'Sequence'"),
    ((i for i in [1]), TypeError,
     "argument 'params': 'generator' object cannot be converted to 'Sequence'"),
    ([object()], TypeError, "parameter must be str, int, float, bool, None, or list[float]"),
    ([[1.0, None]], TypeError, "parameter must be str, int, float, bool, None, or list[float]"),
    # Bytes are a sequence of small integers, not a vector.
    ([b"x"], TypeError, "parameter must be str, int, float, bool, None, or list[float]"),
    ([bytearray(b"xy")], TypeError, "parameter must be str, int, float, bool, None, or list[float]"),
    ([], OSError, "parameter $1 out of range (only 0 parameter(s) provided)"),
])
def test_parameter_errors(db, params, exc, message):
    with pytest.raises(exc) as e:
        db.query("SELECT name FROM p WHERE age > $1", params)
    assert str(e.value) == message


def test_parameter_type_error_comes_before_closed_check():
    d = DB()
    d.close()
    with pytest.raises(TypeError):
        d.query("SELECT * FROM p", [object()])
    with pytest.raises(OSError, match="DB is closed"):
        d.query("SELECT * FROM p")


def test_prepare_and_query_prepared(db):
    stmt = db.prepare("SELECT name FROM p WHERE age > $1")
    assert type(stmt).__name__ == "PreparedQuery"
    assert [r["name"] for r in map(json.loads, (h.payload for h in db.query_prepared(stmt, [30])))] \
        == ["Ann", "Cy", "Eve"]
    assert [h.payload for h in db.query_prepared(stmt, params=[45])] == ['{"name":"Eve"}']
    with pytest.raises(OSError, match=r"parameter \$1 out of range"):
        db.query_prepared(stmt)
    other = DB()
    other.put("p/z", '{"_collection": "p", "name": "Zed", "age": 99}')
    assert [h.slug for h in other.query_prepared(stmt, [30])] == ["p/z"]
    with pytest.raises(TypeError, match="argument 'stmt': 'str' object cannot be converted "
                                        "to 'PreparedQuery'"):
        db.query_prepared("SELECT 1")
    # A misspelt keyword prepares; the parse error comes with every run.
    bad = db.prepare("SELEKT * FROM p")
    with pytest.raises(OSError):
        db.query_prepared(bad)
    deep = "SELECT * FROM p WHERE " + "(" * 257 + "age > 1" + ")" * 257
    with pytest.raises(OSError, match="query nesting too deep"):
        db.prepare(deep)
    other.close()
    with pytest.raises(OSError, match="DB is closed"):
        other.query_prepared(stmt, [1])


def test_repeated_query_texts_answer_as_each_run_parsed_afresh(db):
    """DB.query with parameters keeps the prepared forms of the texts it ran lately: a text
    run again answers as its first run and as query_prepared do, after writes, an index and
    a view, with an error each time for a text that does not parse, and past the number of
    texts kept."""
    texts = ["SELECT name FROM p WHERE age > $1 ORDER BY name",
             "SELECT COUNT(*) AS n FROM p WHERE city = $1",
             "SELECT p.name AS n FROM MATCH (x:p)-[:knows]->(p:p) WHERE x._key = $1",
             "SELECT COUNT(DISTINCT y) AS n FROM MATCH (x:p)-[:knows*1..2]-(y:p) WHERE x._key = $1"]
    params = [[30], ["Oslo"], ["ann"], ["bob"]]
    db.link_many([("p/ann", "p/bob", "knows"), ("p/bob", "p/cy", "knows"), ("p/eve", "p/ann", "knows")])

    def both(sql, ps):
        got = rows(db, sql, ps)
        assert got == [json.loads(h.payload) for h in db.query_prepared(db.prepare(sql), ps)], sql
        return got

    first = [both(t, p) for t, p in zip(texts, params)]
    assert first[1] == [{"n": 2}] and first[2] == [{"n": "Bob"}]
    db.put("p/fay", json.dumps({"_collection": "p", "_key": "fay", "name": "Fay", "age": 33,
                                "city": "Oslo"}))
    db.link("p/ann", "p/fay", "knows")
    db.execute("CREATE INDEX ON p USING btree (city)")
    again = [both(t, p) for t, p in zip(texts, params)]
    assert again[0] == [{"name": n} for n in ("Ann", "Cy", "Eve", "Fay")]
    assert again[1] == [{"n": 3}] and again[2] == [{"n": "Bob"}, {"n": "Fay"}]
    assert again[3] == [{"n": 4}]
    # more texts than are kept: each still answers as parsed afresh
    for i in range(150):
        assert rows(db, f"SELECT COUNT(*) AS n FROM p WHERE age > $1 AND name <> 'x{i}'", [30]) == [{"n": 4}]
    assert [both(t, p) for t, p in zip(texts, params)] == again
    for _ in range(2):
        with pytest.raises(OSError):
            db.query("SELEKT * FROM p WHERE age > $1", [1])
        with pytest.raises(OSError, match=r"parameter \$2 out of range"):
            db.query("SELECT name FROM p WHERE age > $2", [1])


def test_explain_rows(db):
    plan = [json.loads(h.payload) for h in db.explain("SELECT * FROM p WHERE age > 30")]
    assert plan == [
        {"step": "Seq Scan", "detail": "collection (5 rows)", "seq": 0, "road": "scored scan"},
        {"step": "Index Scan", "detail": "age > 30", "seq": 1},
    ]
    plan = [json.loads(h.payload) for h in db.explain(
        "SELECT name FROM p WHERE name = 'Ann' AND age > 30.5 ORDER BY age DESC LIMIT 2")]
    details = [(s["step"], s["detail"]) for s in plan]
    assert ("Index Scan", 'name = "Ann" (index: false)') in details
    assert ("Index Scan", "age > 30.5") in details
    assert ("Sort", "age DESC") in details and ("Limit", "2") in details
    assert ("Project", "name") in details
    assert all(h.slug == "" for h in db.explain("SELECT * FROM p"))


def test_explain_analyze_appends_actual_results(db):
    sql = "SELECT * FROM p WHERE age > 30"
    plain = [h.payload for h in db.explain(sql)]
    hits = db.explain(sql, analyze=True)
    assert [h.payload for h in hits[:-1]] == plain
    last = json.loads(hits[-1].payload)
    assert last["step"] == "Actual Results" and last["rows"] == 3
    assert set(last) == {"step", "rows", "time_ms"}
    whole, frac = last["time_ms"].split(".")
    assert whole.isdigit() and len(frac) == 3 and frac.isdigit()
    for analyze in (False, True):
        with pytest.raises(OSError):
            db.explain("SELECT FROM WHERE", analyze=analyze)


def test_filtered_limit_matches_the_full_scan():
    # Large enough that the scan runs in several slices and stops early.
    db = DB()
    db.put_many([(f"s/{i:05d}", json.dumps({"_collection": "s", "v": i % 97, "i": i}))
                 for i in range(20000)])
    full = [h.slug for h in db.query("SELECT i FROM s WHERE v = 5")]
    assert len(full) == 207
    for limit, offset in [(1, 0), (100, 0), (150, 40), (300, 0), (10, 205), (0, 0)]:
        got = [h.slug for h in db.query(f"SELECT i FROM s WHERE v = 5 LIMIT {limit} OFFSET {offset}")]
        assert got == full[offset:offset + limit]
    db.remove("s/00005")
    assert [h.slug for h in db.query("SELECT i FROM s WHERE v = 5 LIMIT 2")] == full[1:3]


def test_string_equality_finds_escaped_spellings_and_skips_lookalikes():
    db = DB()
    db.put("c/1", '{"_collection": "c", "city": "Gr\\u0061z"}')
    db.put("c/2", '{"_collection": "c", "city": "Oslo", "note": "Graz"}')
    db.put("c/3", '{"_collection": "c", "city":"Graz"}')
    db.put("c/4", '{"_collection": "c", "city": "Graz ", "x": {"city": "Graz"}}')
    assert [h.slug for h in db.query("SELECT city FROM c WHERE city = 'Graz'")] == ["c/1", "c/3"]
    assert [h.slug for h in db.query("SELECT city FROM c WHERE NOT city = 'Graz'")] == [
        "c/2", "c/4"]


def test_match_forms_explain_as_one_row(db):
    shortest = ("SELECT length(r) AS hops FROM MATCH SHORTEST (a)-[r*]->(b) "
                "WHERE a._key = 'p/ann' AND b._key = 'p/bob'")
    assert [h.payload for h in db.explain(shortest)] == [
        '{"road":"shortest path ends","step":"Shortest Path"}']
    agg = ("SELECT p.name, COUNT(*) AS n FROM MATCH (p:p)<-[:knows]-(q:p) "
           "GROUP BY p.name ORDER BY n DESC LIMIT 10")
    assert [json.loads(h.payload) for h in db.explain(agg)] == [
        {"step": "MATCH Aggregate", "detail": "hops: 1, returns: 2, group_by: 1",
         "road": "start grouping"}]
    assert db.query(agg) == []  # the fixture has no edges
