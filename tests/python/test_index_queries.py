"""Queries answered through the indexes: field (btree) indexes, BM25, vectors. Each indexed
answer is compared with the same query over an unindexed twin database: the same rows in the
same order."""

import json
import random

import pytest

from quvelon import DB


def rows(db, sql):
    return [(h.slug, h.payload) for h in db.query(sql)]


@pytest.fixture
def twins():
    rng = random.Random(7)
    plain, indexed = DB(), DB()
    values = [1, 2, 2.0, 3.5, -1, 0, "a", "b", True, None, [1]]
    for i in range(150):
        doc = {"_collection": "p", "_key": f"k{i}", "n": i}
        for f in ("x", "y"):
            if rng.random() < 0.85:
                doc[f] = rng.choice(values)
        text = json.dumps(doc)
        plain.put(f"p/k{i}", text)
        indexed.put(f"p/k{i}", text)
    indexed.execute("CREATE INDEX ix ON p USING btree (x)")
    indexed.execute("CREATE INDEX iy ON p USING btree (y)")
    yield plain, indexed
    plain.close()
    indexed.close()


@pytest.mark.parametrize("where", [
    "x = 2", "x = 'a'", "x = true", "x != 2", "x > 1", "x >= 0 AND x < 3", "x BETWEEN 0 AND 2",
    "x > 0 AND y < 3", "x IN (1, 'b')", "y = 2 AND x > -5", "x = 2 OR y = 'a'",
])
def test_field_index_filters_keep_the_rows_of_the_scan(twins, where):
    plain, indexed = twins
    sql = f"SELECT n, x, y FROM p WHERE {where}"
    assert rows(indexed, sql) == rows(plain, sql)


@pytest.mark.parametrize("order", ["ASC", "DESC"])
def test_order_by_an_indexed_field_orders_like_the_scan(twins, order):
    plain, indexed = twins
    # Numbers only: ties are the only freedom the index has.
    sql = f"SELECT x FROM p WHERE x > -10 ORDER BY x {order}"
    assert [p for _, p in rows(indexed, sql)] == [p for _, p in rows(plain, sql)]
    sql = f"SELECT n FROM p ORDER BY y {order} LIMIT 200"
    assert rows(indexed, sql) == rows(plain, sql)


@pytest.fixture
def docs():
    db = DB()
    texts = ["red apple red", "green apple", "blue sky", "apple pie", "plain"]
    vecs = [[1, 0], [0, 1], [0.7, 0.7], [0.9, -0.1], [-1, 0]]
    for i, (t, v) in enumerate(zip(texts, vecs)):
        db.put(f"d/k{i}", json.dumps({"_collection": "d", "_key": f"k{i}", "body": t, "n": i}))
        db.put_vector(f"d/k{i}", "emb", [float(c) for c in v])
    yield db
    db.close()


def ns(db, sql):
    return [json.loads(h.payload)["n"] for h in db.query(sql)]


def test_vector_near_and_vector_ordering(docs):
    assert ns(docs, "SELECT n FROM d WHERE VECTOR_NEAR(emb, [1.0, 0.0], 2)") == [0, 3]
    # VECTOR_NEAR starts the plan (the k nearest of the whole field); the other
    # conditions then filter those k.
    assert ns(docs, "SELECT n FROM d WHERE n > 0 AND VECTOR_NEAR(emb, [1.0, 0.0], 2)") == [3]
    assert ns(docs, "SELECT n FROM d WHERE VECTOR_NEAR(missing, [1.0, 0.0], 2)") == []
    assert ns(docs, "SELECT n FROM d ORDER BY emb <-> [1.0, 0.0]") == [0, 3, 2, 1, 4]
    hits = docs.query("SELECT n, VECTOR_DOT(emb, [1.0, 2.0]) AS s FROM d ORDER BY s DESC LIMIT 2")
    assert [json.loads(h.payload) for h in hits] == [{"n": 1, "s": 2.0}, {"n": 2, "s": pytest.approx(2.1)}][::-1]


def test_bm25_scores_come_from_the_field_index(docs):
    q = "SELECT n, BM25(body, 'red apple') AS s FROM d ORDER BY s DESC"
    assert [r["s"] for r in map(json.loads, (h.payload for h in docs.query(q)))] == [0.0] * 5
    assert docs.execute("CREATE INDEX ib ON d USING bm25 (body)") >= 0
    got = [json.loads(h.payload) for h in docs.query(q)]
    assert [r["n"] for r in got[:3]] == [0, 1, 3]
    assert got[0]["s"] > got[1]["s"] > 0 and got[3]["s"] == 0.0
    # A later write rebuilds the index.
    docs.put("d/k5", json.dumps({"_collection": "d", "_key": "k5", "body": "red red red", "n": 5}))
    assert ns(docs, "SELECT n, BM25(body, 'red') AS s FROM d ORDER BY s DESC LIMIT 1") == [5]


def test_a_bm25_score_is_the_nodes_own_whatever_its_rank_in_the_index():
    db = DB()
    for i in range(150):  # the longer the text, the lower its score for 'apple'
        body = "apple " + " ".join(f"w{j}" for j in range(i))
        db.put(f"d/k{i}", json.dumps({"_collection": "d", "_key": f"k{i}", "body": body, "n": i}))
    db.execute("CREATE INDEX ON d USING bm25 (body)")
    last = dict(db.bm25_search("body", "apple", 150))["d/k149"]
    for sql in ("SELECT BM25(body, 'apple') AS s FROM d WHERE n = 149",
                "SELECT BM25(body, 'apple') AS s FROM d WHERE n >= 148 ORDER BY s LIMIT 1"):
        assert [json.loads(h.payload)["s"] for h in db.query(sql)] == [last], sql


def test_bm25_top_n_from_the_index_gives_the_scan_rows_scores_and_tie_order():
    rng = random.Random(5)
    db = DB()
    texts = ["red apple", "red apple", "green apple pie", "apple", "red red fox", "blue sky"]
    for i in range(120):
        db.put(f"d/k{i}", json.dumps({"_collection": "d", "_key": f"k{i}", "body": rng.choice(texts)}))
    db.put("e/x", json.dumps({"_collection": "e", "_key": "x", "body": "red apple"}))
    db.execute("CREATE INDEX ON d USING bm25 (body)")
    for i in rng.sample(range(120), 30):  # deletes, rewrites and new members move the order
        if i % 2:
            db.remove(f"d/k{i}")
        db.put(f"d/k{i + 1000}", json.dumps({"_collection": "d", "_key": f"k{i + 1000}",
                                             "body": rng.choice(texts)}))
    for q, cut, page in [("red apple", 0, "LIMIT 10"), ("apple", 0, "LIMIT 7 OFFSET 5"),
                         ("red", 0.5, "LIMIT 200"), ("fox", 0, "LIMIT 3"), ("nothing", 0, "LIMIT 3")]:
        scan = [json.loads(h.payload) for h in db.query(
            f"SELECT _key, BM25(body, '{q}') AS s FROM d WHERE BM25(body, '{q}') > {cut}")]
        scan.sort(key=lambda r: -r["s"])  # stable: ties stay in collection order
        limit = [int(w) for w in page.split() if w.isdigit()]
        want = scan[limit[1]:limit[1] + limit[0]] if len(limit) == 2 else scan[:limit[0]]
        sql = (f"SELECT _key, BM25(body, '{q}') AS s FROM d WHERE BM25(body, '{q}') > {cut} "
               f"ORDER BY s DESC {page}")
        assert [json.loads(h.payload) for h in db.query(sql)] == want, sql
        keys = f"SELECT _key FROM d WHERE BM25(body, '{q}') > {cut} ORDER BY BM25(body, '{q}') DESC {page}"
        assert [json.loads(h.payload)["_key"] for h in db.query(keys)] == [r["_key"] for r in want]


# ---- LIKE through trigram indexes ---------------------------------------------------------

def test_like_through_gin_and_gist_keeps_the_rows_of_the_scan_across_writes_and_reopen(tmp_path):
    rng = random.Random(11)
    letters = ["a", "b", "c", "A", "B", "_", " ", "é", "É", "Σ", "σ", "İ", "x"]

    def text():
        return "".join(rng.choice(letters) for _ in range(rng.randrange(0, 9)))

    plain, gin, gist = DB(), DB(str(tmp_path / "gin")), DB()
    dbs = (plain, gin, gist)
    for i in range(120):
        d = json.dumps({"_collection": "t", "_key": f"k{i}", "f": text()})
        for db in dbs:
            db.put(f"t/k{i}", d)
    gin.execute("CREATE INDEX ON t USING gin (f)")
    gist.execute("CREATE INDEX ON t USING gist (f)")

    def check(ordered=True):
        # A reopened database may list a collection in another order than its twins.
        shape = (lambda xs: xs) if ordered else sorted
        for _ in range(40):
            pattern = text()
            if rng.random() < 0.4:
                pattern = "%" + pattern
            if rng.random() < 0.4:
                pattern += "%"
            for op in ("LIKE", "ILIKE"):
                sql = f"SELECT _key FROM t WHERE f {op} $1"
                want = shape([h.slug for h in plain.query(sql, [pattern])])
                for db in (gin, gist):
                    assert shape([h.slug for h in db.query(sql, [pattern])]) == want, (op, pattern)

    check()
    for i in range(60):
        k = f"k{rng.randrange(150)}"
        d = json.dumps({"_collection": "t", "_key": k, "f": text()})
        remove = rng.random() < 0.3
        for db in dbs:
            if remove:
                db.remove(f"t/{k}")
            else:
                db.put(f"t/{k}", d)
    check()
    gin.compact()
    gin.put("t/late", json.dumps({"_collection": "t", "_key": "late", "f": "abcab"}))
    plain.put("t/late", json.dumps({"_collection": "t", "_key": "late", "f": "abcab"}))
    gist.put("t/late", json.dumps({"_collection": "t", "_key": "late", "f": "abcab"}))
    gin.close()
    gin = DB(str(tmp_path / "gin"))
    assert (tmp_path / "gin" / "gin.bin").exists()
    check(ordered=False)
    for db in (plain, gin, gist):
        db.close()


def test_like_on_a_table_without_the_gin_declaration_keeps_its_rows():
    # t1 and t2 hold the same field; the GIN index follows the tables that declare it.
    db, plain = DB(), DB()
    for i in range(40):
        for coll in ("t1", "t2"):
            doc = json.dumps({"_collection": coll, "_key": f"k{i}", "f": f"apple {i} pear"})
            db.put(f"{coll}/k{i}", doc)
            plain.put(f"{coll}/k{i}", doc)
    db.execute("CREATE INDEX ON t1 USING gin (f)")
    db.execute("CREATE INDEX ON t2 USING gin (f)")
    db.execute("DROP INDEX ON t1 USING gin (f)")  # t2 still declares it

    def same(label):
        for coll in ("t1", "t2"):
            for pattern in ("%apple 1%", "apple 3%", "%pear", "%zzz%"):
                sql = f"SELECT _key FROM {coll} WHERE f LIKE '{pattern}'"
                assert [h.slug for h in db.query(sql)] == [h.slug for h in plain.query(sql)], (label, sql)

    same("after the drop")
    for i in range(40, 50):  # new members of both tables after the drop
        for coll in ("t1", "t2"):
            doc = json.dumps({"_collection": coll, "_key": f"k{i}", "f": f"apple {i} plum"})
            db.put(f"{coll}/k{i}", doc)
            plain.put(f"{coll}/k{i}", doc)
    same("after writes")
