import json

import pytest

import quvelon
from test_parallel_twin import opened


def test_put_get_round_trip_replace_and_empty():
    db = quvelon.DB()
    assert db.get_vector("a", "emb") is None
    assert db.put_vector("a", "emb", [1.0, 2.5, -3]) is None
    assert db.get_vector("a", "emb") == [1.0, 2.5, -3.0]
    db.put_vector("a", "emb", (0.1,))
    # Stored as f32: read back as the f32 value widened exactly.
    assert db.get_vector("a", "emb") == [0.10000000149011612]
    db.put_vector("b", "emb", [])
    assert db.get_vector("b", "emb") == []
    assert db.get_vector("c", "emb") is None
    assert db.get_vector("a", "other") is None
    db.put_vector("c", "emb", range(3))
    assert db.get_vector("c", "emb") == [0.0, 1.0, 2.0]


@pytest.mark.parametrize(
    "data, message",
    [
        ("abc", "argument 'data': Can't extract `str` to `Vec`"),
        (5, "argument 'data': 'int' object cannot be converted to 'Sequence'"),
        ([1.0, "x"], "argument 'data': must be real number, not str"),
    ],
)
def test_put_vector_refuses_bad_data(data, message):
    db = quvelon.DB()
    with pytest.raises(TypeError) as info:
        db.put_vector("a", "emb", data)
    assert str(info.value) == message
    assert db.get_vector("a", "emb") is None


def test_text_arguments_and_closed_db():
    db = quvelon.DB()
    with pytest.raises(TypeError, match="argument 'key'"):
        db.put_vector(1, "emb", [1.0])
    with pytest.raises(TypeError, match="argument 'field'"):
        db.get_vector("a", None)
    db.close()
    # An argument error is reported before the closed database.
    with pytest.raises(TypeError, match="argument 'data'"):
        db.put_vector("a", "emb", "x")
    for call in (lambda: db.put_vector("a", "emb", [1.0]), lambda: db.get_vector("a", "emb"),
                 lambda: db.set_hnsw_ef_search(10)):
        with pytest.raises(OSError, match="DB is closed"):
            call()


def test_set_hnsw_ef_search():
    db = quvelon.DB()
    assert db.set_hnsw_ef_search(64) is None
    assert db.set_hnsw_ef_search(0) is None
    assert db.set_hnsw_ef_search() is None
    assert db.set_hnsw_ef_search(None) is None
    with pytest.raises(TypeError, match="argument 'ef'"):
        db.set_hnsw_ef_search("10")
    with pytest.raises(OverflowError):
        db.set_hnsw_ef_search(-1)
    with pytest.raises(OverflowError):
        db.set_hnsw_ef_search(1 << 64)


def test_vector_parameter_forms_answer_alike():
    db = quvelon.DB()
    for i in range(6):
        db.put(f"t/k{i}", '{"_collection": "t"}')
        db.put_vector(f"t/k{i}", "emb", [float(i), 1.0, 0.5])
    stmt = db.prepare("SELECT _key FROM t WHERE VECTOR_NEAR(emb, $1, 3)")
    want = [h.slug for h in db.query_prepared(stmt, [[2.0, 1.0, 0.5]])]
    assert want[0] == "t/k2" and len(want) == 3
    for form in ((2.0, 1.0, 0.5), [2, 1.0, 0.5], [True + 1, 1, 0.5]):
        assert [h.slug for h in db.query_prepared(stmt, [form])] == want
    # A sequence that is no list or tuple takes the general road to the same answer.
    assert [h.slug for h in db.query(
        "SELECT _key FROM t WHERE VECTOR_NEAR(emb, $1, 3)", [range(2, 3)])] == \
        [h.slug for h in db.query("SELECT _key FROM t WHERE VECTOR_NEAR(emb, [2.0], 3)")]
    for bad in ([[2.0, "x"]], [("a",)], [(2.0, None)]):
        with pytest.raises(TypeError) as info:
            db.query_prepared(stmt, bad)
        assert str(info.value) == "parameter must be str, int, float, bool, None, or list[float]"



# Prepared nearest-vector queries, each run with every probe in turn: a vector of the wrong
# length last but one, so the statement goes on after it.
PREPARED_NEAREST = [
    "SELECT _key FROM v WHERE VECTOR_NEAR(emb, $1, 4)",
    "SELECT _key, n FROM v WHERE n > 1 AND VECTOR_NEAR(emb, $1, 7)",
    "SELECT * FROM v WHERE VECTOR_NEAR(emb, $1, 9) ORDER BY n DESC LIMIT 4",
    "SELECT n, COUNT(*) AS c FROM v WHERE VECTOR_NEAR(emb, $1, 12) GROUP BY n",
    "SELECT _key FROM g WHERE VECTOR_NEAR(emb, $1, 5)",
]
PROBES = [[1.0, 0.0, 0.5], [-2.0, 0.25, 4.0], [3.5, -1.0, 0.75], [0.5, 0.5], [1.0, 0.0, 0.5]]


def nearest_table(db):
    """v: exact search over 60 vectors; g: the same under an HNSW index."""
    vals = [-1.0, -0.5, 0.0, 0.25, 1.0, 2.0]
    for c in ("v", "g"):
        db.put_many([(f"{c}/k{i:02d}", json.dumps({"_collection": c, "n": i % 4})) for i in range(60)])
        for i in range(60):
            db.put_vector(f"{c}/k{i:02d}", "emb", [vals[i % 6], vals[(i // 6) % 6], vals[(i * 7) % 6]])
    db.execute("CREATE INDEX ON g USING hnsw (emb)")


def nearest_answers(db):
    """(prepared, inline) answers of every query and probe, an error as its text."""
    def answer(run):
        try:
            return [(h.slug, h.payload) for h in run()]
        except Exception as e:  # noqa: BLE001 - the error is the answer
            return (type(e).__name__, str(e))
    prepared, inline = [], []
    for sql in PREPARED_NEAREST:
        stmt = db.prepare(sql)
        for v in PROBES:
            prepared.append(answer(lambda: db.query_prepared(stmt, [v])))
            text = sql.replace("$1", "[" + ", ".join(repr(x) for x in v) + "]")
            inline.append(answer(lambda: db.query(text)))
    return prepared, inline


def test_prepared_nearest_answers_as_the_inline_vector_in_every_open_mode(tmp_path):
    path = str(tmp_path / "db")
    with quvelon.DB(path) as db:
        nearest_table(db)
        prepared, inline = nearest_answers(db)
    assert prepared == inline
    assert inline[0] != inline[1]
    for stage, opener in (("reopened", quvelon.DB), ("paged over the log", quvelon.DB.open_paged)):
        with opener(path) as db:
            assert nearest_answers(db) == (inline, inline), stage
    with quvelon.DB(path) as db:
        db.compact()
    for stage, opener in (("compacted", quvelon.DB), ("compacted, paged", quvelon.DB.open_paged)):
        with opener(path) as db:
            assert nearest_answers(db) == (inline, inline), stage

# 1e39 in SQL text (which has no exponent form): finite as a double, infinite as an f32.
BIG = "1" + "0" * 39

# Each write with the position of its first non-finite component.
NON_FINITE_WRITES = {
    "put_vector nan": (lambda db: db.put_vector("t/x", "emb", [1.0, float("nan")]), 1),
    "put_vector -inf": (lambda db: db.put_vector("t/new", "emb", [float("-inf")]), 0),
    "put_vector beyond f32": (lambda db: db.put_vector("t/x", "emb", [0.5, 1e39]), 1),
    "insert": (lambda db: db.execute(f"INSERT INTO t (_key, emb) VALUES ('new', [1.0, {BIG}])"), 1),
    "insert parameter": (lambda db: db.execute("INSERT INTO t (_key, emb) VALUES ($1, $2)",
                                               ["new", [float("nan")]]), 0),
    "insert many": (lambda db: db.execute(f"INSERT INTO t (_key, emb) VALUES ('new', [1.0]), "
                                          f"('new2', [-{BIG}])"), 0),
    "update": (lambda db: db.execute(f"UPDATE t SET emb = [2.0, {BIG}] WHERE _key = 'x'"), 1),
    "update parameter": (lambda db: db.execute("UPDATE t SET emb = $1 WHERE _key = 'x'",
                                               [[2.0, 1e39]]), 1),
}


@pytest.mark.parametrize("write", NON_FINITE_WRITES)
def test_non_finite_vector_components_are_refused_before_anything_is_logged(tmp_path, write):
    apply, position = NON_FINITE_WRITES[write]
    path = tmp_path / "db"
    with quvelon.DB(str(path)) as db:
        db.put("t/x", '{"_collection":"t","_key":"x"}')
        db.put_vector("t/x", "emb", [1.0, 2.0])
        text = db.get("t/x")
        log = (path / "wal.log").read_bytes()
        with pytest.raises(OSError, match=f"vector field 'emb': component {position} is not a "
                                          "finite number"):
            apply(db)
        assert (path / "wal.log").read_bytes() == log
        assert db.get("t/x") == text and db.get_vector("t/x", "emb") == [1.0, 2.0]
        assert db.get("t/new") is None and db.get_vector("t/new", "emb") is None
        db.compact()
    with quvelon.DB(str(path)) as db:
        assert db.get_vector("t/x", "emb") == [1.0, 2.0]


def test_nearest_of_a_collection_follow_each_documents_own_collection_member(tmp_path):
    # Each node's place on a line from [1, 0]: the nearer, the smaller its number.
    docs = {
        "v/a0": '{"_collection": "v"}',
        "v/a1": '{"_collection": "w"}',                      # the document names another
        "w/a2": '{"_collection": "v"}',                      # the slug names another
        "v/a3": '{"_collection": "\\u0076"}',                # escaped
        "v/a4": '{"_collection": "w", "_collection": "v"}',  # the last member counts
        "v/a5": '{"_collection": "v", "_collection": "w"}',
        "v/a6": '{"_collection": 5}',
        "v/a7": '{"_collection": null}',
        "v/a8": '{"_collection": "v"}',                      # re-put into w below
        "v/a9": '{"_collection": "v"}',                      # removed below
        "v/a10": '{"_collection": "vv"}',
        "v/a11": '{"_collection": "v"}',
        "v/a12": '{"_collection": "w"}',                     # re-put into v below
    }
    path = str(tmp_path / "db")
    db = quvelon.DB(path)
    for i, (slug, text) in enumerate(docs.items()):
        db.put(slug, text)
        db.put_vector(slug, "emb", [1.0, 0.1 * i])
    db.put("v/a8", '{"_collection": "w"}')
    db.remove("v/a9")
    db.put("v/a12", '{"_collection": "v", "x": 1}')

    def members(db):
        return [s for s in docs if (t := db.get(s)) is not None
                and json.loads(t).get("_collection") == "v"]

    def nearest(db, k):
        stmt = db.prepare(f"SELECT _key FROM v WHERE VECTOR_NEAR(emb, $1, {k})")
        return [h.slug for h in db.query_prepared(stmt, [[1.0, 0.0]])]

    def check(db, stage):
        want = members(db)
        assert want == ["v/a0", "w/a2", "v/a3", "v/a4", "v/a11", "v/a12"], stage
        for k in (1, 3, 6, 20):
            assert nearest(db, k) == want[:k], (stage, k)

    check(db, "exact")
    db.execute("CREATE INDEX ON v USING hnsw (emb)")
    check(db, "graph")
    db.close()
    for stage, opener in (("reopened", quvelon.DB), ("paged over the log", quvelon.DB.open_paged)):
        db = opener(path)
        check(db, stage)
        db.close()
    db = quvelon.DB(path)
    db.compact()
    db.close()
    for stage, opener in (("compacted", quvelon.DB), ("compacted, paged", quvelon.DB.open_paged)):
        db = opener(path)
        check(db, stage)
        db.close()


# ---- declared VECTOR columns in result rows ----------------------------------------------

def vector_table(db):
    db.execute("CREATE TABLE t (_key TEXT PRIMARY KEY, name TEXT, n INTEGER, emb VECTOR)")
    db.execute("INSERT INTO t (_key, name, n, emb) VALUES ('a', 'A', 1, [1, 0.5]), "
               "('b', 'B', 2, [0, 1]), ('d', 'D', 1, [-0.25, 0.1])")
    db.execute("INSERT INTO t (_key, name, n) VALUES ('c', 'C', 3)")  # no stored vector
    db.put_vector("t/a", "other", [9.0])  # not a column of the table: never shown
    db.execute("CREATE INDEX ON t USING btree (n)")


VECTOR_COLUMN_QUERIES = [
    "SELECT * FROM t",
    "SELECT name, emb FROM t",
    "SELECT name FROM t",
    "SELECT emb AS e, name FROM t",
    "SELECT name, emb FROM t WHERE n = 1",
    "SELECT name, emb FROM t WHERE name LIKE '%'",
    "SELECT DISTINCT n, emb FROM t",
    "SELECT name, emb FROM t ORDER BY n DESC LIMIT 2",
    "SELECT _key, emb FROM t ORDER BY n LIMIT 3",
    "SELECT name, emb, VECTOR_COSINE(emb, [1.0, 0.0]) AS s FROM t",
    "SELECT *, VECTOR_L2(emb, [1.0, 0.0]) AS s FROM t ORDER BY s LIMIT 2",
    "SELECT * FROM t WHERE VECTOR_NEAR(emb, [1.0, 0.0], 2)",
    "SELECT name, emb FROM t WHERE n < 3 AND VECTOR_NEAR(emb, [0.0, 1.0], 3)",
    "SELECT COUNT(*) AS k, emb FROM t",
    "SELECT n, COUNT(*) FROM t GROUP BY n",
]


def unstamped(payload):
    row = json.loads(payload)
    for stamp in ("_created_unix", "_updated_unix"):
        row.pop(stamp, None)
    return row


def vector_rows(db):
    out = {}
    for sql in VECTOR_COLUMN_QUERIES:
        out[sql] = [(h.slug, unstamped(h.payload)) for h in db.query(sql)]
    stmt = db.prepare("SELECT name, emb FROM t WHERE VECTOR_NEAR(emb, $1, 2)")
    out["prepared"] = [(h.slug, unstamped(h.payload)) for h in db.query_prepared(stmt, [[1.0, 0.0]])]
    return out


def test_vector_columns_show_the_stored_vector_in_rows():
    db = quvelon.DB()
    vector_table(db)
    rows = vector_rows(db)
    star = dict(rows["SELECT * FROM t"])
    assert star["t/a"]["emb"] == [1.0, 0.5] and star["t/a"]["name"] == "A"
    assert star["t/d"]["emb"] == [-0.25, 0.10000000149011612]  # the f32 widened
    assert "emb" not in star["t/c"] and "other" not in star["t/a"]
    assert rows["SELECT name, emb FROM t"] == [
        ("t/a", {"emb": [1.0, 0.5], "name": "A"}), ("t/b", {"emb": [0.0, 1.0], "name": "B"}),
        ("t/d", {"emb": [-0.25, 0.10000000149011612], "name": "D"}), ("t/c", {"name": "C"})]
    assert all("emb" not in r for _, r in rows["SELECT name FROM t"])
    # Only the column's exact text asks for it: an alias does not.
    assert all("emb" not in r and "e" not in r for _, r in rows["SELECT emb AS e, name FROM t"])
    assert [r for _, r in rows["SELECT name, emb FROM t WHERE n = 1"]] == [
        {"emb": [1.0, 0.5], "name": "A"}, {"emb": [-0.25, 0.10000000149011612], "name": "D"}]
    assert rows["SELECT _key, emb FROM t ORDER BY n LIMIT 3"][0][1] == {"_key": "a", "emb": [1.0, 0.5]}
    scored = dict(rows["SELECT name, emb, VECTOR_COSINE(emb, [1.0, 0.0]) AS s FROM t"])
    assert scored["t/b"]["emb"] == [0.0, 1.0] and "s" in scored["t/b"]
    assert [(s, r["emb"]) for s, r in rows["SELECT * FROM t WHERE VECTOR_NEAR(emb, [1.0, 0.0], 2)"]] == [
        ("t/a", [1.0, 0.5]), ("t/b", [0.0, 1.0])]
    assert rows["prepared"] == [("t/a", {"emb": [1.0, 0.5], "name": "A"}),
                                ("t/b", {"emb": [0.0, 1.0], "name": "B"})]
    # Computed rows stand for no node: nothing to attach.
    assert rows["SELECT COUNT(*) AS k, emb FROM t"] == [("", {"k": 4})]
    # DISTINCT comes first: the two rows of n = 1 are one row before their vectors differ.
    assert len(rows["SELECT DISTINCT n, emb FROM t"]) == 3


def test_vector_columns_answer_alike_in_every_open_mode(tmp_path):
    plain = quvelon.DB()
    vector_table(plain)
    expected = vector_rows(plain)
    split = opened("8", "1", quvelon.DB)
    vector_table(split)
    assert vector_rows(split) == expected
    path = str(tmp_path / "db")
    with quvelon.DB(path) as db:
        vector_table(db)
        assert vector_rows(db) == expected
    for opener in (quvelon.DB, quvelon.DB.open_read_only, quvelon.DB.open_paged):
        with opener(path) as db:
            assert vector_rows(db) == expected, ("reopened", opener)
    with quvelon.DB(path) as db:
        db.compact()
        assert vector_rows(db) == expected
    for opener in (quvelon.DB, quvelon.DB.open_read_only, quvelon.DB.open_paged):
        with opener(path) as db:
            assert vector_rows(db) == expected, ("compacted", opener)
