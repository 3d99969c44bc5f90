"""Aggregates and GROUP BY answered from field indexes give the rows the documents give:
each query runs on an indexed database and on an unindexed twin, and the full row lists
(slugs and payload texts, in order) must be equal."""

import json
import random

import pytest

from quvelon import DB

# Values whose JSON form the indexes cannot keep on their own: 1 and 1.0, 0 and -0.0,
# null and a missing member, arrays and objects, escaped and plain strings.
VALUES = [1, 1.0, 2, 2.5, -3, 0, -0.0, 0.1, 1e20, 12345678901234567891, "a", "b", "é",
          "a\"q", True, False, None, [1], {"k": 1}]


def rows(db, sql):
    return [(h.slug, h.payload) for h in db.query(sql)]


@pytest.fixture(scope="module")
def twins():
    rng = random.Random(11)
    plain, indexed = DB(), DB()
    for i in range(600):
        doc = {"_collection": "p", "_key": f"k{i}", "n": i}
        for f, pool in (("x", VALUES), ("y", VALUES[:10]), ("s", ["a", "b", "c", "é", None, 7.5])):
            if rng.random() < 0.85:
                doc[f] = rng.choice(pool)
        text = json.dumps(doc)
        plain.put(f"p/k{i}", text)
        indexed.put(f"p/k{i}", text)
    for f in ("x", "y", "s"):
        indexed.execute(f"CREATE INDEX i{f} ON p USING btree ({f})")
    yield plain, indexed
    plain.close()
    indexed.close()


@pytest.mark.parametrize("sql", [
    "SELECT COUNT(*) AS c, COUNT(x) AS cx, SUM(x) AS sx, AVG(y) AS ay, MIN(x) AS lo, MAX(x) AS hi FROM p",
    "SELECT SUM(y), MIN(y), MAX(y), COUNT(s) FROM p WHERE n > 100",
    "SELECT SUM(s), AVG(s), COUNT(*) FROM p",
    "SELECT s, COUNT(*) AS c, SUM(y) AS t, MIN(x) AS m FROM p GROUP BY s",
    "SELECT s, AVG(x) AS a FROM p GROUP BY s ORDER BY a DESC LIMIT 3",
    "SELECT s, COUNT(*) AS c FROM p GROUP BY s HAVING COUNT(*) > 80",
    "SELECT s, COUNT(*) AS c FROM p GROUP BY s ORDER BY s LIMIT 2 OFFSET 1",
    "SELECT y, COUNT(*) AS c, SUM(x) AS t FROM p GROUP BY y",
    "SELECT x, COUNT(*) AS c FROM p GROUP BY x",
    "SELECT DISTINCT s FROM p GROUP BY s",
    "SELECT s, COUNT(DISTINCT x) AS d FROM p GROUP BY s",
    "SELECT COUNT(*), SUM(y), MAX(x) FROM p WHERE n < 5 OR n > 590",
    "SELECT COUNT(*) AS c, COUNT(x) AS cx, MIN(x) AS lo, MAX(x) AS hi, MIN(s) AS ms FROM p",
    "SELECT COUNT(y), MIN(y), MAX(y) FROM p WHERE n >= 300",
])
def test_index_answers_equal_document_answers(twins, sql):
    plain, indexed = twins
    assert rows(indexed, sql) == rows(plain, sql)


def test_integer_and_float_groups_stay_apart(twins):
    _, indexed = twins
    keys = [json.loads(p).get("x") for _, p in rows(indexed, "SELECT x, COUNT(*) AS c FROM p GROUP BY x")]
    texts = [json.dumps(k) for k in keys]
    assert "1" in texts and "1.0" in texts and "0" in texts and "-0.0" in texts


@pytest.fixture(scope="module")
def written_twins():
    """Twins after writes: re-puts move nodes to the end of the collection and of their index
    cells, removals take them out of both."""
    rng = random.Random(23)
    plain, indexed = DB(), DB()

    def doc(i):
        d = {"_collection": "p", "n": i}
        for f, pool in (("x", VALUES), ("s", ["a", "b", "é", None, 7.5, 2.25])):
            if rng.random() < 0.85:
                d[f] = rng.choice(pool)
        return json.dumps(d)

    for db in (plain, indexed):
        db.put("solo", json.dumps({"_collection": "p", "x": 0.75, "s": "a"}))
    for i in range(500):
        text = doc(i)
        plain.put(f"p/k{i}", text)
        indexed.put(f"p/k{i}", text)
    for f in ("x", "s"):
        indexed.execute(f"CREATE INDEX i{f} ON p USING btree ({f})")
    for i in range(200):
        key = f"p/k{rng.randrange(500)}"
        if i % 5 == 4:
            plain.remove(key)
            indexed.remove(key)
        else:
            text = doc(1000 + i)
            plain.put(key, text)
            indexed.put(key, text)
    yield plain, indexed
    plain.close()
    indexed.close()


@pytest.mark.parametrize("sql", [
    f"SELECT {cols} FROM p ORDER BY {f}{d} LIMIT {n}"
    for f in ("x", "s")
    for d in ("", " DESC")
    for n in (1, 5, 60, 700)
    for cols in (f"{f}", f"{f}, _key, _id", f"DISTINCT {f}", f"{f} AS v, _collection")
] + [
    "SELECT s, SUM(x) AS t, AVG(x) AS a, MIN(x) AS lo, MAX(x) AS hi, COUNT(x) AS c FROM p GROUP BY s",
    "SELECT s, SUM(x) AS t FROM p WHERE n > 100 GROUP BY s ORDER BY t LIMIT 3",
    "SELECT SUM(x) AS t, AVG(x) AS a, MIN(x) AS lo, MAX(x) AS hi FROM p WHERE n < 1100",
])
def test_index_shapes_after_writes_equal_document_answers(written_twins, sql):
    plain, indexed = written_twins
    assert rows(indexed, sql) == rows(plain, sql)


def test_index_ordered_rows_keep_value_types(written_twins):
    _, indexed = written_twins
    got = [json.loads(p) for _, p in rows(indexed, "SELECT x, _key FROM p ORDER BY x DESC LIMIT 700")]
    kinds = {type(r["x"]).__name__ for r in got if "x" in r}
    # Integers stay integers (also past 2^53), floats floats, and arrays and objects come first.
    assert {"int", "float", "str", "bool", "list", "dict", "NoneType"} <= kinds
    assert 12345678901234567891 in [r.get("x") for r in got]
    assert isinstance(got[0]["x"], dict)


def test_paged_index_files_answer_as_the_documents(tmp_path):
    """Paged opens serve the indexes from field index files; the shapes answer from them as
    an unindexed paged twin answers from the documents."""
    rng = random.Random(5)
    docs = []
    for i in range(400):
        d = {"_collection": "p", "n": i}
        for f, pool in (("x", VALUES), ("s", ["a", "b", "é", None, 7.5, 2.25])):
            if rng.random() < 0.85:
                d[f] = rng.choice(pool)
        docs.append((f"p/k{i}", json.dumps(d)))
    for name, indexed in (("plain", False), ("indexed", True)):
        with DB(str(tmp_path / name)) as db:
            db.put_many(docs)
            if indexed:
                for f in ("x", "s"):
                    db.execute(f"CREATE INDEX i{f} ON p USING btree ({f})")
            db.compact()
    assert any(p.name.startswith("fieldidx_") for p in (tmp_path / "indexed").iterdir())
    queries = [f"SELECT {f}, _key FROM p ORDER BY {f}{d} LIMIT {n}"
               for f in ("x", "s") for d in ("", " DESC") for n in (3, 500)] + [
        "SELECT DISTINCT s FROM p ORDER BY s LIMIT 4",
        "SELECT s, COUNT(*) AS c, SUM(x) AS t, MIN(x) AS lo, MAX(x) AS hi FROM p GROUP BY s",
        "SELECT s, AVG(x) AS a FROM p WHERE n > 50 GROUP BY s ORDER BY a DESC LIMIT 3",
        "SELECT COUNT(x) AS c, SUM(x) AS t, AVG(x) AS a, MIN(x) AS lo, MAX(x) AS hi FROM p",
    ]
    with DB.open_paged(str(tmp_path / "plain")) as plain, \
            DB.open_paged(str(tmp_path / "indexed")) as indexed:
        for sql in queries:
            assert rows(indexed, sql) == rows(plain, sql), sql
