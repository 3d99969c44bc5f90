"""Secondary indexes kept true by writes, renames, drops and reopens: BM25, the spatial grid and
the HNSW graphs answer as a scan (or a fresh build) over the current documents would."""

import json
import os

import pytest

from quvelon import DB

from test_index_parity import set_snapshot_metric


def keys(hits):
    return sorted(k for k, _ in hits)


def slugs(db, sql):
    return [h.slug for h in db.query(sql)]


# ---- BM25 ------------------------------------------------------------------------------------

@pytest.mark.parametrize("write", [
    lambda db: db.put("d/b", json.dumps({"_collection": "d", "_key": "b", "other": 1})),
    lambda db: db.put("d/b", json.dumps({"_collection": "d", "_key": "b", "body": 42})),
    lambda db: db.execute("UPDATE d SET body = NULL WHERE _key = 'b'"),
    lambda db: db.execute("DELETE FROM d WHERE _key = 'b'"),
], ids=["field removed", "non-text value", "update to null", "delete"])
def test_bm25_forgets_the_text_a_write_takes_away(write):
    db, fresh = DB(), DB()
    for k, body in (("a", "green apple"), ("b", "red apple"), ("c", "apple pie")):
        db.put(f"d/{k}", json.dumps({"_collection": "d", "_key": k, "body": body}))
    db.execute("CREATE INDEX ON d USING bm25 (body)")
    write(db)
    assert keys(db.bm25_search("body", "red apple", 10)) == ["d/a", "d/c"]
    # Scores as an index built over the remaining texts gives them.
    for slug in db.all_slugs():
        fresh.put(slug, db.get(slug))
    fresh.execute("CREATE INDEX ON d USING bm25 (body)")
    assert db.bm25_search("body", "red apple", 10) == fresh.bm25_search("body", "red apple", 10)


def test_drop_index_rebuilds_bm25_over_the_tables_that_still_declare_it():
    db, only_t2 = DB(), DB()
    for coll, k, text in (("t1", "a", "apple apple"), ("t1", "b", "apple pear"),
                          ("t2", "c", "apple tree"), ("t2", "d", "stone river")):
        doc = json.dumps({"_collection": coll, "_key": k, "f": text})
        db.put(f"{coll}/{k}", doc)
        if coll == "t2":
            only_t2.put(f"{coll}/{k}", doc)
    for coll in ("t1", "t2"):
        db.execute(f"CREATE INDEX ON {coll} USING bm25 (f)")
    assert keys(db.bm25_search("f", "apple", 10)) == ["t1/a", "t1/b", "t2/c"]
    db.execute("DROP INDEX ON t1 USING bm25 (f)")
    only_t2.execute("CREATE INDEX ON t2 USING bm25 (f)")
    assert db.bm25_search("f", "apple", 10) == only_t2.bm25_search("f", "apple", 10)
    db.execute("DROP INDEX ON t2 USING bm25 (f)")
    assert db.bm25_search("f", "apple", 10) == []


def test_text_indexes_after_many_writes_answer_as_indexes_built_afresh():
    # Puts (new, replacing, without the field), UPDATE and deletes, enough of them that the
    # write layers fold on the way; then every answer as over a fresh build of the same data.
    import random
    rng = random.Random(21)
    words = ["apple", "apples", "orange", "banana", "grape", "grapes", "melon", "lemon", "mango"]
    db = DB()
    db.execute("CREATE TABLE d (body TEXT, title TEXT)")
    db.execute("CREATE INDEX ON d USING bm25 (body)")
    db.execute("CREATE INDEX ON d USING search (title, body)")
    for step in range(2600):
        k = f"k{rng.randrange(400)}"
        r = rng.random()
        if r < 0.1:
            db.remove(f"d/{k}")
            continue
        if r < 0.15:
            db.execute(f"UPDATE d SET body = '{rng.choice(words)} {rng.choice(words)}' WHERE _key = '{k}'")
            continue
        doc = {"_collection": "d", "_key": k,
               "title": " ".join(rng.choice(words) for _ in range(rng.randrange(3)))}
        if r > 0.2:
            doc["body"] = " ".join(rng.choice(words) for _ in range(rng.randrange(1, 8)))
        db.put(f"d/{k}", json.dumps(doc))
    fresh = DB()
    fresh.execute("CREATE TABLE d (body TEXT, title TEXT)")
    for slug in db.all_slugs():
        fresh.put(slug, db.get(slug))
    fresh.execute("CREATE INDEX ON d USING bm25 (body)")
    fresh.execute("CREATE INDEX ON d USING search (title, body)")
    for q in ["apple", "grape melon", "lemon mango apple", "bananna", "orang lemon"]:
        assert db.bm25_search("body", q, 20) == fresh.bm25_search("body", q, 20), q
        for sql in (f"SELECT _key, SEARCH_SCORE('{q}') AS s FROM d WHERE SEARCH('{q}', typo => 1)",
                    f"SELECT _key, SEARCH_SCORE('{q}') AS s FROM d WHERE SEARCH('{q}')",
                    f"SELECT _key, BM25(body, '{q}') AS s FROM d WHERE BM25(body, '{q}') > 0"):
            got = sorted(h.payload for h in db.query(sql))
            assert got == sorted(h.payload for h in fresh.query(sql)), sql
            assert got or q in ("bananna", "orang lemon"), sql  # misspelt: no BM25 match


def test_search_filter_lists_its_matches_in_collection_order(tmp_path):
    # Re-stored nodes go last in their collection and another table shares the words: the
    # matches read from the search index come in the order the scan lists the members, in
    # memory, reopened and paged.
    import random
    rng = random.Random(5)
    words = ["apple", "apples", "orange", "grape", "melon", "lemon"]
    path = str(tmp_path / "db")
    db = DB(path)
    db.execute("CREATE INDEX ON d USING search (body)")
    db.execute("CREATE INDEX ON e USING search (body)")
    for step in range(600):
        coll = "e" if step % 7 == 0 else "d"
        k = f"k{rng.randrange(120)}"
        if rng.random() < 0.1:
            db.remove(f"{coll}/{k}")
            continue
        body = " ".join(rng.choice(words) for _ in range(rng.randrange(1, 4)))
        db.put(f"{coll}/{k}", json.dumps({"_collection": coll, "_key": k, "body": body}))

    def answers(db):
        out = []
        for q in ["apple", "melon lemon", "grap"]:
            matched = slugs(db, f"SELECT _key FROM d WHERE SEARCH('{q}', typo => 1)")
            listed = slugs(db, "SELECT _key FROM d")
            assert matched == [s for s in listed if s in set(matched)], q
            assert matched or q == "grap", q
            out.append(matched)
        return out

    want = answers(db)
    db.compact()
    db.close()
    for opener in (DB, DB.open_paged):
        with opener(path) as again:
            assert answers(again) == want, opener


# ---- spatial grid ----------------------------------------------------------------------------

def square(lon, lat, side):
    ring = [[lon, lat], [lon + side, lat], [lon + side, lat + side], [lon, lat + side], [lon, lat]]
    return {"type": "Polygon", "coordinates": [ring]}


def put_geo(db, key, geometry, **extra):
    db.put(f"g/{key}", json.dumps({"_collection": "g", "_key": key, "geometry": geometry, **extra}))


def test_a_moved_or_removed_polygon_leaves_the_grid_cache():
    db = DB()
    put_geo(db, "p", square(10, 10, 1))
    put_geo(db, "q", square(30, 30, 1))
    db.execute("CREATE INDEX ON g USING spatial (geometry)")
    inside_old = "SELECT * FROM g WHERE ST_CONTAINS(geometry, POINT(10.5 10.5))"
    inside_new = "SELECT * FROM g WHERE ST_CONTAINS(geometry, POINT(20.5 20.5))"
    assert slugs(db, inside_old) == ["g/p"]
    put_geo(db, "p", square(20, 20, 1))
    assert slugs(db, inside_old) == []
    assert slugs(db, inside_new) == ["g/p"]
    db.remove("g/p")
    assert slugs(db, inside_new) == []
    # A rewrite that keeps the box but changes the shape: a triangle over the same square.
    put_geo(db, "q", {"type": "Polygon",
                      "coordinates": [[[30, 30], [31, 30], [30, 31], [30, 30]]]})
    assert slugs(db, "SELECT * FROM g WHERE ST_CONTAINS(geometry, POINT(30.9 30.9))") == []


def test_st_distance_of_another_member_finds_what_the_scan_finds():
    db, plain = DB(), DB()
    for i in range(20):
        doc = {"_collection": "g", "_key": f"k{i}", "n": i,
               "geometry": {"type": "Point", "coordinates": [i * 0.01, 0]},
               "loc": {"type": "Point", "coordinates": [50 + i * 0.01, 50]}}
        for d in (db, plain):
            d.put(f"g/k{i}", json.dumps(doc))
    db.execute("CREATE INDEX ON g USING spatial (geometry)")
    for sql in ("SELECT * FROM g WHERE ST_DISTANCE(loc, POINT(50.05 50), 2000)",
                "SELECT * FROM g WHERE ST_DISTANCE(geometry, POINT(0.05 0), 2000)"):
        assert sorted(slugs(db, sql)) == sorted(slugs(plain, sql)) != []


def test_geometries_too_large_for_the_cells_are_found_wherever_they_are():
    db, plain = DB(), DB()
    # Points 0.001 degree apart make fine cells; the polygon then spans far more than
    # 10,000 of them.
    for d in (db, plain):
        for i in range(40):
            put_geo(d, f"pt{i}", {"type": "Point", "coordinates": [i * 0.001, (i % 7) * 0.001]})
    db.execute("CREATE INDEX ON g USING spatial (geometry)")
    # A U: two arms from lat 1 to 3, joined along the bottom; its notch lies between them.
    u = {"type": "Polygon", "coordinates": [[[1, 1], [3, 1], [3, 3], [2.6, 3], [2.6, 1.4],
                                              [1.4, 1.4], [1.4, 3], [1, 3], [1, 1]]]}
    for d in (db, plain):
        put_geo(d, "big", u)
    queries = [
        "SELECT * FROM g WHERE ST_CONTAINS(geometry, POINT(2.9 2.9))",
        "SELECT * FROM g WHERE ST_INTERSECTS(geometry, POLYGON((2.8 2.8, 3.2 2.8, 3.2 3.2, 2.8 3.2, 2.8 2.8)))",
        "SELECT * FROM g WHERE ST_DWITHIN(geometry, POINT(3.01 2.9), 5000)",
        # In the notch: the vertex centroid is near, the polygon is not.
        "SELECT * FROM g WHERE ST_DWITHIN(geometry, POINT(2 2.4), 30000)",
    ]
    want = [["g/big"], ["g/big"], ["g/big"], []]
    assert [slugs(plain, q) for q in queries] == want
    assert [slugs(db, q) for q in queries] == want


def test_st_centroid_column_gives_the_named_members_mean_vertex():
    db = DB()
    db.put("g/a", json.dumps({"_collection": "g", "_key": "a", "n": 1,
                              "geometry": square(10, 20, 2),
                              "loc": {"type": "Point", "coordinates": [5, 6]}}))
    db.put("g/b", json.dumps({"_collection": "g", "_key": "b", "n": 2}))
    rows = [json.loads(h.payload) for h in
            db.query("SELECT n, ST_CENTROID(geometry), ST_CENTROID(loc) FROM g ORDER BY n")]
    # The closed ring's repeated first vertex counts twice in the mean.
    assert rows == [
        {"n": 1, "__ST_Centroid__geometry": {"type": "Point", "coordinates": [10.8, 20.8]},
         "__ST_Centroid__loc": {"type": "Point", "coordinates": [5.0, 6.0]}},
        {"n": 2},
    ]


# ---- vectors ---------------------------------------------------------------------------------

def test_vector_near_takes_the_k_nearest_of_the_collection_named(tmp_path):
    for indexed in (False, True):
        db = DB()
        for i in range(5):
            db.put(f"far/k{i}", json.dumps({"_collection": "far", "_key": f"k{i}"}))
            db.put_vector(f"far/k{i}", "emb", [1.0, 0.01 * i])
            db.put(f"a/k{i}", json.dumps({"_collection": "a", "_key": f"k{i}"}))
            db.put_vector(f"a/k{i}", "emb", [0.2 * i, 1.0])
        if indexed:
            db.execute("CREATE INDEX ON a USING hnsw (emb)")
        assert slugs(db, "SELECT * FROM a WHERE VECTOR_NEAR(emb, [1.0, 0.0], 2)") == ["a/k4", "a/k3"]
        db.close()


def reopen_with_metric(path, metric):
    set_snapshot_metric(path, metric)
    return DB(path)


# Under L2 [1.1, 0.5] is nearer to [1, 0] than [10, 0]; under cosine it is the other way round.
L2_NEAREST = "SELECT * FROM v WHERE VECTOR_NEAR(emb, [1.0, 0.0], 1)"


@pytest.mark.parametrize("write", [
    "INSERT INTO v (_key, emb) VALUES ('x', [0.0, 5.0]), ('y', [0.0, 6.0])",
    "UPDATE v SET emb = [0.0, 7.0], w = 1 WHERE _key = 'c'",
], ids=["multi-row insert", "update"])
def test_statements_that_store_vectors_keep_the_recorded_metric(tmp_path, write):
    path = str(tmp_path / "db")
    with DB(path) as db:
        db.execute("CREATE TABLE v (_key TEXT PRIMARY KEY, emb VECTOR, w INTEGER)")
        for k, vec in (("a", [10.0, 0.0]), ("b", [1.1, 0.5]), ("c", [0.0, 1.0])):
            db.put(f"v/{k}", json.dumps({"_collection": "v", "_key": k}))
            db.put_vector(f"v/{k}", "emb", vec)
        db.execute("CREATE INDEX ON v USING hnsw (emb)")
        db.compact()
    with reopen_with_metric(path, "l2") as db:
        assert slugs(db, L2_NEAREST) == ["v/b"]
        db.execute(write)
        assert slugs(db, L2_NEAREST) == ["v/b"]
    with DB(path) as db:
        assert slugs(db, L2_NEAREST) == ["v/b"]


def test_a_replayed_hnsw_index_covers_the_snapshot_vectors(tmp_path):
    path = str(tmp_path / "db")
    with DB(path) as db:
        for i in range(6):
            db.put(f"v/k{i}", json.dumps({"_collection": "v", "_key": f"k{i}"}))
            db.put_vector(f"v/k{i}", "emb", [1.0, 0.1 * i])
        db.compact()
        db.execute("CREATE INDEX ON v USING hnsw (emb)")
    with DB(path) as db:
        db.put("v/far", json.dumps({"_collection": "v", "_key": "far"}))
        db.put_vector("v/far", "emb", [-1.0, 0.0])
        assert slugs(db, "SELECT * FROM v WHERE VECTOR_NEAR(emb, [1.0, 0.0], 2)") == ["v/k0", "v/k1"]


# ---- RENAME COLUMN ---------------------------------------------------------------------------

def test_rename_column_moves_every_index_to_the_new_name(tmp_path):
    path = str(tmp_path / "db")
    db = DB(path)
    db.execute("CREATE TABLE d (_key TEXT PRIMARY KEY, body TEXT, s TEXT, t TEXT, emb VECTOR)")
    texts = [("a", "red apple", "abc", "mathematics"), ("b", "green pear", "xbz", "physics"),
             ("c", "red red sky", "cab", "history")]
    for i, (k, body, s, t) in enumerate(texts):
        db.put(f"d/{k}", json.dumps({"_collection": "d", "_key": k, "body": body, "s": s, "t": t}))
        db.put_vector(f"d/{k}", "emb", [1.0, float(i)])
    for method, field in (("bm25", "body"), ("gin", "s"), ("search", "t"), ("hnsw", "emb")):
        db.execute(f"CREATE INDEX ON d USING {method} ({field})")

    def answers(body, s, t, emb):
        return [keys(db.bm25_search(body, "red", 10)),
                sorted(slugs(db, f"SELECT * FROM d WHERE {s} LIKE '%ab%'")),
                sorted(slugs(db, f"SELECT * FROM d WHERE SEARCH('mathematcs', typo => 1)")),
                slugs(db, f"SELECT * FROM d WHERE VECTOR_NEAR({emb}, [1.0, 2.1], 2)"),
                db.get_vector("d/b", emb)]

    before = answers("body", "s", "t", "emb")
    assert before == [["d/a", "d/c"], ["d/a", "d/c"], ["d/a"], ["d/c", "d/b"], [1.0, 1.0]]
    for old in ("body", "s", "t", "emb"):
        db.execute(f"ALTER TABLE d RENAME COLUMN {old} TO {old}2")
    nothing = [[], [], [], [], None]
    for stage in ("memory", "reopened", "compacted and reopened"):
        assert answers("body2", "s2", "t2", "emb2") == before, stage
        old = answers("body", "s", "t", "emb")
        assert old[:2] + old[3:] == nothing[:2] + nothing[3:], stage
        db.close()
        if stage == "reopened":
            with DB(path) as d:
                d.compact()
        db = DB(path)
    db.close()


def test_rename_column_in_a_paged_open_rewrites_the_compacted_nodes(tmp_path):
    # Every node below is served from the files only when the rename runs.
    path = str(tmp_path / "db")
    with DB(path) as db:
        db.execute("CREATE TABLE d (_key TEXT PRIMARY KEY, n INTEGER, body TEXT, emb VECTOR)")
        for i, body in enumerate(["red apple", "green pear", "red sky"]):
            db.put(f"d/k{i}", json.dumps({"_collection": "d", "_key": f"k{i}", "n": i, "body": body}))
            db.put_vector(f"d/k{i}", "emb", [1.0, float(i)])
        for method, field in (("btree", "n"), ("bm25", "body"), ("hnsw", "emb")):
            db.execute(f"CREATE INDEX ON d USING {method} ({field})")
        db.compact()

    def answers(db, n, body, emb):
        return [slugs(db, f"SELECT * FROM d WHERE {n} = 1"),
                slugs(db, f"SELECT * FROM d ORDER BY {n} DESC LIMIT 2"),
                keys(db.bm25_search(body, "red", 10)),
                slugs(db, f"SELECT * FROM d WHERE VECTOR_NEAR({emb}, [1.0, 2.1], 2)"),
                db.get_vector("d/k1", emb)]

    with DB.open_paged(path) as db:
        before = answers(db, "n", "body", "emb")
        for old in ("n", "body", "emb"):
            db.execute(f"ALTER TABLE d RENAME COLUMN {old} TO {old}2")
        assert json.loads(db.get("d/k1"))["n2"] == 1
    for opener in (DB.open_paged, DB, DB.open_paged):
        with opener(path) as db:
            assert answers(db, "n2", "body2", "emb2") == before
            assert answers(db, "n", "body", "emb")[::2] == [[], [], None]
            db.compact()
