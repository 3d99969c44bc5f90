"""Scans split across threads change speed, never answers: every SELECT shape runs on a
database held to one thread and on one that splits every list into many small morsels, over
the same documents, and the two answers must be equal: the same rows in the same order, the
same slugs, float sums to the last bit (compared as their JSON text) and the same errors."""

import json
import os
import random
import re

import pytest

from quvelon import DB

N = 1500
CITIES = ["Graz", "Linz", "Wien", "Bern", None]
LETTERS = ["a", "b", "c", "A", "é", "%", " "]
# Numbers whose sum depends on the order they are added in.
AWKWARD = [1e16, 1.0, -1e16, 0.1, 0.2, 0.3, 1e-9, -3.5, 2.5e15, 7.0, 1e308, -1e308]


def document(rng, i):
    doc = {"_collection": "u", "_key": f"k{i:05d}", "n": i,
           "age": rng.randrange(0, 100),
           "score": rng.choice(AWKWARD) if rng.random() < 0.4 else rng.uniform(-100, 100),
           "city": rng.choice(CITIES),
           "name": "".join(rng.choice(LETTERS) for _ in range(rng.randrange(0, 6))),
           "tags": rng.sample(["x", "y", "z", "w"], rng.randrange(0, 3)),
           "nest": {"a": rng.randrange(0, 5), "b": rng.choice(["p", "q"])},
           "flag": rng.choice([True, False, None])}
    r = rng.random()
    if r < 0.05:
        del doc["age"]
    elif r < 0.08:
        doc["age"] = rng.choice(["old", None, 12.5, [1], {"v": 1}])
    if rng.random() < 0.05:
        del doc["city"]
    if rng.random() < 0.1:
        doc["score"] = rng.choice([None, "7", 3])
    return doc


NW = 1200
WORDS = ["red", "apple", "river", "stone", "cloud", "stones", "rivers", "appel"]


def place(rng, i):
    """A document of the indexed collection: a name, a text, a point or a small square, a
    second point and a path."""
    lon, lat = 20 + rng.uniform(-0.05, 0.05), 10 + rng.uniform(-0.05, 0.05)
    if rng.random() < 0.3:
        d = rng.uniform(0.002, 0.03)
        ring = [[lon, lat], [lon + d, lat], [lon + d, lat + d], [lon, lat + d], [lon, lat]]
        geometry = {"type": "Polygon", "coordinates": [ring]}
    else:
        geometry = {"type": "Point", "coordinates": [lon, lat]}
    doc = {"_collection": "w", "_key": f"k{i:04d}", "n": i,
           "name": "".join(rng.choice("abcAB") for _ in range(rng.randrange(0, 7))),
           "body": " ".join(rng.choice(WORDS) for _ in range(rng.randrange(1, 9))),
           "geometry": geometry,
           "loc": {"type": "Point", "coordinates": [lon + 0.01, lat - 0.01]},
           "path": {"type": "LineString",
                    "coordinates": [[lon, lat], [lon + rng.uniform(0, 0.01), lat]]}}
    if rng.random() < 0.05:
        del doc["geometry"]
    return doc


def load(db):
    rng = random.Random(29)
    db.execute("CREATE TABLE t (_key TEXT PRIMARY KEY, n INTEGER)")
    db.put_many([(f"u/k{i:05d}", json.dumps(document(rng, i))) for i in range(N)])
    # A second collection, with a field index, and documents that are not JSON objects.
    db.put_many([(f"t/k{i:04d}", json.dumps({"_collection": "t", "_key": f"k{i:04d}", "n": i % 37,
                                              "v": rng.uniform(0, 1)}))
                 for i in range(300)])
    db.execute("CREATE INDEX ON t USING btree (n)")
    # A collection with text and spatial indexes: trigram, BM25, fuzzy search and the grid.
    db.put_many([(f"w/k{i:04d}", json.dumps(place(rng, i))) for i in range(NW)])
    db.execute("CREATE INDEX ON w USING gin (name)")
    db.execute("CREATE INDEX ON w USING bm25 (body)")
    # Writes after the BM25 index was built: replaced texts and new documents, which it
    # answers from its write layer beside the retired base documents.
    for i in list(range(5, NW, 13)) + list(range(NW, NW + 20)):
        doc = place(rng, i)
        db.put(f"w/k{i:04d}", json.dumps(doc))
    db.execute("CREATE INDEX ON w USING search (body)")
    db.execute("CREATE INDEX ON w USING spatial (geometry)")
    # A second collection with a search index, for a search over every collection.
    db.execute("CREATE INDEX ON u USING search (name)")
    for i in range(NW):
        if i % 10 != 3:
            db.put_vector(f"w/k{i:04d}", "emb", [rng.choice([0.0, 0.5, 1.0, -1.0]) for _ in range(3)])


def opened(threads, parallel_min, opener):
    """A database made while the environment asks for the given split."""
    saved = {k: os.environ.get(k) for k in ("QUVELON_THREADS", "QUVELON_PARALLEL_MIN")}
    try:
        os.environ["QUVELON_THREADS"] = threads
        if parallel_min is None:
            os.environ.pop("QUVELON_PARALLEL_MIN", None)
        else:
            os.environ["QUVELON_PARALLEL_MIN"] = parallel_min
        return opener()
    finally:
        for k, v in saved.items():
            if v is None:
                os.environ.pop(k, None)
            else:
                os.environ[k] = v


@pytest.fixture(scope="module")
def subjects(tmp_path_factory):
    """The one-thread reference, and the split scans in memory and over the payload file of
    a paged open."""
    serial = opened("1", None, DB)
    load(serial)
    split = opened("8", "1", DB)
    load(split)
    path = str(tmp_path_factory.mktemp("twin") / "db")
    with DB(path) as db:
        load(db)
        db.execute("COMPACT")
    paged = opened("8", "1", lambda: DB.open_paged(path))
    yield serial, {"in memory": split, "paged": paged}
    for db in (serial, split, paged):
        db.close()


SHAPES = [
    # scans, filters, projections
    "SELECT * FROM u",
    "SELECT * FROM u WHERE age > 60",
    "SELECT name, age FROM u WHERE city = 'Graz' AND age > 70",
    "SELECT name, age FROM u WHERE city = 'Graz' AND age > 30 LIMIT 25",
    "SELECT name FROM u WHERE age > 10 LIMIT 40 OFFSET 300",
    "SELECT _key FROM u WHERE city IN ('Linz', 'Bern') OR age < 5",
    "SELECT _key FROM u WHERE NOT (age BETWEEN 20 AND 80)",
    "SELECT _key FROM u WHERE city IS NULL",
    "SELECT _key FROM u WHERE city IS NOT NULL AND flag = true",
    "SELECT _key FROM u WHERE name LIKE '%a%'",
    "SELECT _key FROM u WHERE name ILIKE 'A%'",
    "SELECT _key FROM u WHERE age != 30",
    "SELECT nest->>'b' AS nb, nest->'a' AS na FROM u WHERE nest->>'b' = 'q'",
    "SELECT UPPER(name) AS un, LENGTH(name) AS ln, CONCAT(name, '-') AS nc FROM u",
    "SELECT _key, BM25(name, 'a') AS s, ST_DISTANCE(loc, POINT(1 1)) AS d FROM u WHERE age < 50",
    "SELECT *, BM25(name, 'a') AS s FROM u WHERE age > 80",
    "SELECT CASE WHEN age >= 50 THEN 'old' ELSE 'young' END AS tier, _key FROM u",
    # aggregates
    "SELECT COUNT(*) FROM u WHERE age > 60",
    "SELECT COUNT(*) AS c, COUNT(age) AS ca, SUM(score) AS s, AVG(score) AS a, MIN(score) AS lo, "
    "MAX(score) AS hi FROM u",
    "SELECT SUM(score) FROM u WHERE age > 20",
    "SELECT COUNT(DISTINCT city) AS d, COUNT(DISTINCT age) AS da FROM u",
    "SELECT name, SUM(age) AS s FROM u",
    "SELECT SUM(v) AS s, AVG(v) AS a FROM t",
    # GROUP BY
    "SELECT city, COUNT(*), AVG(score) FROM u GROUP BY city",
    "SELECT city, SUM(score) AS s, MIN(age) AS lo, MAX(age) AS hi FROM u GROUP BY city ORDER BY s",
    "SELECT city, flag, COUNT(*) AS c FROM u GROUP BY city, flag",
    "SELECT age, COUNT(*) AS c FROM u GROUP BY age ORDER BY c DESC LIMIT 7",
    "SELECT city, COUNT(*) AS c FROM u GROUP BY city HAVING COUNT(*) > 280",
    "SELECT city, COUNT(DISTINCT name) AS d FROM u WHERE age > 10 GROUP BY city",
    "SELECT * FROM u GROUP BY city",
    "SELECT n, SUM(v) AS s FROM t GROUP BY n",
    # DISTINCT
    "SELECT DISTINCT city FROM u",
    "SELECT DISTINCT city, flag FROM u ORDER BY city LIMIT 5",
    "SELECT DISTINCT age FROM u WHERE age > 90",
    # ORDER BY, ties in collection order
    "SELECT name, score FROM u ORDER BY score DESC LIMIT 10",
    "SELECT _key, age FROM u ORDER BY age LIMIT 50",
    "SELECT _key, age FROM u ORDER BY age DESC, city",
    "SELECT _key FROM u WHERE age > 40 ORDER BY city, age DESC LIMIT 30 OFFSET 5",
    "SELECT * FROM u ORDER BY name LIMIT 20",
    "SELECT _key FROM u ORDER BY age * 2 + score LIMIT 15",
    "SELECT _key FROM u WHERE age < 90 ORDER BY score * -1",
    "SELECT _key FROM u ORDER BY nest->>'a', nest->>'b' DESC LIMIT 25",
    "SELECT * FROM t WHERE n = 3",
    "SELECT _key FROM t WHERE v > 0.5 ORDER BY n LIMIT 12",
    # full sorts without a limit
    "SELECT _key FROM u ORDER BY name, n DESC",
    "SELECT _key, score FROM u WHERE age > 5 ORDER BY score DESC",
    "SELECT _key FROM u ORDER BY age + score",
    # text indexes
    "SELECT _key FROM w WHERE name LIKE '%ab%'",
    "SELECT _key FROM w WHERE name ILIKE '%AB%' AND n > 100",
    "SELECT _key FROM w WHERE name LIKE '%ab%' LIMIT 9",
    "SELECT _key FROM w WHERE BM25(body, 'red apple') > 0.5",
    "SELECT _key FROM w WHERE SEARCH('stone cloud')",
    "SELECT _key FROM w WHERE n > 10 ORDER BY SEARCH_SCORE('river stone')",
    "SELECT _key FROM w ORDER BY SEARCH_SCORE('appel') DESC LIMIT 30",
    "SELECT _key FROM w ORDER BY BM25(body, 'red river')",
    "SELECT _key, BM25(body, 'cloud') AS b, SEARCH_SCORE('clod') AS s FROM w WHERE n < 600",
    "SELECT _key, BM25(body, 'stone river stone apple') AS b FROM w",
    "SELECT COUNT(*) FROM w WHERE BM25(body, 'apple cloud rivers') > 0",
    "SELECT _key, BM25(body, 'appel red stones') AS b FROM w WHERE n > 700 ORDER BY b DESC, n",
    "SELECT _key FROM ALL WHERE n > 1100",
    "SELECT _key FROM ALL WHERE SEARCH('stone aab')",
    "SELECT _key FROM ALL WHERE n > 200 AND SEARCH('cloud abc')",
    # vector scores (few distinct vectors: many ties)
    "SELECT _key, VECTOR_COSINE(emb, [1.0, 0.5, 0.0]) AS s FROM w WHERE n > 20",
    "SELECT _key FROM w ORDER BY VECTOR_L2(emb, [0.5, 0.5, 0.5])",
    "SELECT _key, VECTOR_DOT(emb, [1.0, -1.0, 0.5]) AS s FROM w ORDER BY s DESC LIMIT 40",
    # spatial steps, through the grid and by scanning
    "SELECT _key FROM w WHERE ST_DWITHIN(geometry, POINT(20 10), 3000)",
    "SELECT _key FROM w WHERE n > 50 AND ST_CONTAINS(geometry, POINT(20.01 10.01))",
    "SELECT _key FROM w WHERE ST_WITHIN(geometry, "
    "POLYGON((19.98 9.98, 20.03 9.98, 20.03 10.03, 19.98 10.03, 19.98 9.98)))",
    "SELECT _key FROM w WHERE ST_INTERSECTS(geometry, "
    "POLYGON((19.99 9.99, 20.0 9.99, 20.0 10.0, 19.99 10.0, 19.99 9.99)))",
    "SELECT _key FROM w WHERE ST_DISTANCE(geometry, POINT(20.02 10.02), 2500)",
    "SELECT _key FROM w WHERE ST_DISTANCE(loc, POINT(20.02 10.02), 2500)",
    "SELECT _key FROM w WHERE ST_AREA(geometry, 50000)",
    "SELECT _key FROM w WHERE ST_PERIMETER(geometry, 900)",
    "SELECT _key FROM w WHERE ST_LENGTH(path, 500)",
    "SELECT COUNT(*) FROM w WHERE ST_DWITHIN(geometry, POINT(20 10), 4000)",
    "SELECT COUNT(*) FROM w",
]


STAMPS = re.compile(r'"_(created|updated)_unix":[0-9]+,?')


def answer(db, sql):
    try:
        # The two databases stored their documents at different times.
        return [(h.slug, STAMPS.sub("", h.payload or "")) for h in db.query(sql)]
    except Exception as e:  # the same error, type and text, on both
        return (type(e).__name__, str(e))


@pytest.mark.parametrize("sql", SHAPES)
def test_split_scan_answers_as_one_thread(subjects, sql):
    serial, split = subjects
    want = answer(serial, sql)
    assert not isinstance(want, tuple), want
    for name, db in split.items():
        assert answer(db, sql) == want, name


@pytest.mark.parametrize("sql", [
    "SELECT * FROM u WHERE age > 'x' ORDER BY SEARCH_SCORE(name, 'a') LIMIT 3",
    "SELECT * FROM u WHERE nosuchfn(age) > 1",
])
def test_split_scan_fails_as_one_thread(subjects, sql):
    serial, split = subjects
    want = answer(serial, sql)
    assert isinstance(want, tuple)
    for name, db in split.items():
        assert answer(db, sql) == want, name
