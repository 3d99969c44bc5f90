"""Statements through DB.execute, read back through DB.query and DB.get: INSERT and
the column rules, UPDATE, DELETE, edge statements, transactions, tables, indexes and
ALTER TABLE."""

import json
import pathlib
import re

import pytest

from quvelon import DB


def doc(db, slug):
    text = db.get(slug)
    return None if text is None else json.loads(text)


def rows(db, sql):
    return [json.loads(h.payload) for h in db.query(sql)]


def keys(db, collection):
    return sorted(r["_key"] for r in rows(db, f"SELECT * FROM {collection}"))


@pytest.fixture
def db():
    return DB()


@pytest.fixture
def users(db):
    db.execute("CREATE TABLE users (_key TEXT PRIMARY KEY, name TEXT, age INTEGER, "
               "score REAL, ok BOOL, at TIMESTAMPTZ, loc GEO, emb VECTOR, extra JSON)")
    return db


# ---- INSERT ------------------------------------------------------------------------------

def test_insert_one_and_many_rows(db):
    assert db.execute("INSERT INTO t (_key, n) VALUES ('a', 1)") == 1
    assert db.execute("INSERT INTO t (_key, n) VALUES ('b', 2), ('c', 3), ('d', 4)") == 3
    assert keys(db, "t") == ["a", "b", "c", "d"]
    d = doc(db, "t/c")
    assert (d["_collection"], d["_id"], d["n"]) == ("t", "t/c", 3)


@pytest.mark.parametrize("wal_mode", ["physical", "logical"])
def test_a_whole_number_in_an_integer_column_is_stored_as_an_integer_on_every_road(tmp_path, wal_mode):
    path = str(tmp_path / "db")
    db = DB(path)
    db.execute(f"SET WAL_MODE = '{wal_mode}'")
    db.execute("CREATE TABLE t (_key TEXT PRIMARY KEY, n INTEGER, r REAL, loc GEO)")
    db.execute("INSERT INTO t (_key, n, r) VALUES ('one', 1965, 2)")
    db.execute("INSERT INTO t (_key, n, r) VALUES ('a', 1, 2), ('b', 2.5, 2), ('c', 3, 2), ('d', 4, 2)")
    db.execute("UPDATE t SET n = 10 WHERE _key = 'c'")  # spliced into the stored text
    db.execute("UPDATE t SET n = 20, loc = [1, 2] WHERE _key = 'd'")  # a GEO column: rebuilt
    db.execute("INSERT INTO u (_key, n) VALUES ('x', 5), ('y', 6)")  # no table: as read
    want = {"t/one": 1965, "t/a": 1, "t/b": 2.5, "t/c": 10, "t/d": 20, "u/x": 5.0}
    for reopen in (False, True):
        if reopen:
            db.close()
            db = DB(path)  # the log replayed
        got = {slug: doc(db, slug)["n"] for slug in want}
        assert got == want
        assert {s: type(v) for s, v in got.items()} == {s: type(v) for s, v in want.items()}
        assert type(doc(db, "t/a")["r"]) is float
    db.close()


def test_insert_with_parameters(db):
    assert db.execute("INSERT INTO u (_key, name, age) VALUES ($1, $2, $3)", ["al", "Al", 30]) == 1
    assert doc(db, "u/al")["name"] == "Al"


@pytest.mark.parametrize("sql", [
    "INSERT INTO t (n) VALUES (1)",
    "INSERT INTO t (n) VALUES (1), (2)",
])
def test_insert_without_key_and_schema_is_refused(db, sql):
    with pytest.raises(OSError, match=re.escape("INSERT requires a `_key` field")):
        db.execute(sql)
    assert db.node_count() == 0


@pytest.mark.parametrize("column,value,accepted", [
    ("age", "null", True),
    ("age", "1.5", True),
    ("age", "'3'", False),
    ("name", "7", False),
    ("score", "2", True),
    ("ok", "true", True),
    ("ok", "1", False),
    ("at", "'2024-01-01'", True),
    ("at", "17", True),
    ("at", "true", False),
    ("extra", "'anything'", True),
])
def test_declared_column_types(users, column, value, accepted):
    sql = f"INSERT INTO users (_key, {column}) VALUES ('k', {value})"
    if accepted:
        assert users.execute(sql) == 1
    else:
        with pytest.raises(OSError, match=rf"^invalid value: field '{column}': expected \w+, got "):
            users.execute(sql)
        assert users.get("users/k") is None


def test_type_error_message_quotes_the_string(users):
    with pytest.raises(OSError) as e:
        users.execute("INSERT INTO users (_key, age) VALUES ('k', '3')")
    assert str(e.value) == "invalid value: field 'age': expected Integer, got \"3\""


def test_many_rows_with_a_bad_third_row_store_nothing(users):
    with pytest.raises(OSError, match="expected Integer"):
        users.execute("INSERT INTO users (_key, age) VALUES ('a', 1), ('b', 2), ('c', 'x'), ('d', 4)")
    assert users.node_count() == 0
    # The batch frame was lowered: a later single insert is an ordinary write.
    assert users.execute("INSERT INTO users (_key, age) VALUES ('e', 5)") == 1


def test_uuid4_key_default(db):
    db.execute("CREATE TABLE ev (name TEXT)")
    assert db.execute("INSERT INTO ev (name) VALUES ('x')") == 1
    (slug,) = db.all_slugs()
    key = slug.split("/", 1)[1]
    assert slug.startswith("ev/")
    assert re.fullmatch(r"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}", key)
    assert doc(db, slug)["_id"] == slug


def test_uuid5_default_is_the_same_in_every_row(db):
    db.execute("CREATE TABLE t (_key TEXT PRIMARY KEY, u TEXT DEFAULT UUIDV5('ns', 'nm'))")
    db.execute("INSERT INTO t (_key) VALUES ('a'), ('b')")
    assert doc(db, "t/a")["u"] == doc(db, "t/b")["u"]


def test_generated_key_only_in_single_row_insert(db):
    db.execute("CREATE TABLE p (_key TEXT PRIMARY KEY GENERATED ALWAYS AS (first || '-' || last), "
               "first TEXT, last TEXT)")
    assert db.execute("INSERT INTO p (first, last) VALUES ('ada', 'lovelace')") == 1
    assert doc(db, "p/ada-lovelace")["_id"] == "p/ada-lovelace"
    with pytest.raises(OSError, match="INSERT requires a `_key` field"):
        db.execute("INSERT INTO p (first, last) VALUES ('a', 'b'), ('c', 'd')")


@pytest.mark.parametrize("expr,expected", [
    ("CONCAT_WS('-', a, b, c)", "x-z"),
    ("CONCAT(a, b, c)", "xz"),
    ("COALESCE(b, c, a)", "z"),
    ("UPPER(a)", "X"),
    ("LOWER(CONCAT(c, a))", "zx"),
])
def test_generated_expressions(db, expr, expected):
    db.execute(f"CREATE TABLE g (_key TEXT PRIMARY KEY, a TEXT, b TEXT, c TEXT, "
               f"out TEXT GENERATED ALWAYS AS ({expr}))")
    db.execute("INSERT INTO g (_key, a, b, c) VALUES ('k', 'x', null, 'z')")
    assert doc(db, "g/k")["out"] == expected


def test_generated_column_of_a_non_text_type_refuses_every_insert(db):
    db.execute("CREATE TABLE g (_key TEXT PRIMARY KEY, a TEXT, n INTEGER GENERATED ALWAYS AS (a))")
    with pytest.raises(OSError, match="field 'n': expected Integer, got \"1\""):
        db.execute("INSERT INTO g (_key, a) VALUES ('k', '1')")


def test_geo_array_goes_into_the_document_and_other_arrays_become_vectors(users):
    users.execute("INSERT INTO users (_key, loc, emb, tags) VALUES ('k', [13.4, 52.5], [1, 2.5], [])")
    d = doc(users, "users/k")
    assert d["loc"] == [13.399999618530273, 52.5]
    assert "emb" not in d and d["tags"] == []
    assert users.get_vector("users/k", "emb") == [1.0, 2.5]
    assert users.get_vector("users/k", "loc") is None


def test_many_rows_store_vectors_and_rebuild_a_declared_graph(db):
    db.execute("CREATE INDEX ON docs USING hnsw (emb)")
    db.execute("INSERT INTO docs (_key, emb) VALUES ('a', [1, 0]), ('b', [0, 1]), ('c', [1, 1])")
    assert db.get_vector("docs/b", "emb") == [0.0, 1.0]


# ---- UPDATE and DELETE ---------------------------------------------------------------------

def test_many_rows_are_stamped_once_and_stored_as_sorted_compact_json(tmp_path):
    path = str(tmp_path / "db")
    values = ", ".join(f"('{i}', {i}, 'v{i}')" for i in range(3000))
    with DB(path) as db:
        db.put("t/7", '{"_collection":"t","_key":"7","_created_unix":5}')
        db.execute("CREATE INDEX ON t USING btree (z)")
        assert db.execute(f"INSERT INTO t (_key, z, a) VALUES {values}") == 3000
        texts = {i: db.get(f"t/{i}") for i in range(3000)}
        assert [r["_key"] for r in rows(db, "SELECT * FROM t WHERE z = 2999")] == ["2999"]
    docs = [json.loads(t) for t in texts.values()]
    for text, d in zip(texts.values(), docs):
        assert text == json.dumps(d, sort_keys=True, separators=(",", ":"), ensure_ascii=False)
    assert len({d["_updated_unix"] for d in docs}) == 1
    assert {d["_created_unix"] for d in docs} == {5, docs[0]["_updated_unix"]}
    assert json.loads(texts[7])["_created_unix"] == 5  # a replaced node keeps its creation time
    with DB(path) as db:  # the logged batch replays to the same texts
        assert {i: db.get(f"t/{i}") for i in range(3000)} == texts


@pytest.fixture
def people(db):
    db.execute("INSERT INTO p (_key, name, age) VALUES ('a', 'A', 1), ('b', 'B', 2), ('c', 'C', 3)")
    return db


def test_update_rewrites_the_selected_nodes(people):
    before = doc(people, "p/b")
    assert people.execute("UPDATE p SET age = 20, tag = 'x' WHERE age >= 2") == 2
    b = doc(people, "p/b")
    assert (b["age"], b["tag"], b["name"]) == (20, "x", "B")
    assert b["_updated_unix"] >= before["_updated_unix"]
    assert b["_created_unix"] == before["_created_unix"]
    assert "tag" not in doc(people, "p/a")
    assert people.execute("UPDATE p SET age = 0 WHERE age > 100") == 0


def test_update_checks_types_before_writing(users):
    users.execute("INSERT INTO users (_key, age) VALUES ('a', 1), ('b', 2)")
    with pytest.raises(OSError, match="field 'age': expected Integer"):
        users.execute("UPDATE users SET age = 'old'")
    assert [doc(users, s)["age"] for s in ("users/a", "users/b")] == [1, 2]


def test_update_of_a_vector_stores_it_apart(people):
    assert people.execute("UPDATE p SET emb = [1, 2.5] WHERE _key = 'a'") == 1
    assert "emb" not in doc(people, "p/a")
    assert people.get_vector("p/a", "emb") == [1.0, 2.5]


def test_update_recomputes_generated_columns(db):
    db.execute("CREATE TABLE g (_key TEXT PRIMARY KEY, a TEXT, b TEXT, "
               "ab TEXT GENERATED ALWAYS AS (CONCAT_WS(' ', a, b)))")
    db.execute("INSERT INTO g (_key, a, b) VALUES ('k', 'x', 'y')")
    assert db.execute("UPDATE g SET b = 'z'") == 1
    assert doc(db, "g/k")["ab"] == "x z"


def test_update_of_a_geo_column_keeps_the_array_in_the_document(users):
    users.execute("INSERT INTO users (_key, age) VALUES ('a', 1)")
    users.execute("UPDATE users SET loc = [10, 20]")
    assert doc(users, "users/a")["loc"] == [10, 20]


def test_update_of_a_string_with_quotes(people):
    people.execute("UPDATE p SET note = 'say \"hi\"' WHERE _key = 'a'")
    assert doc(people, "p/a")["note"] == 'say "hi"'


def test_update_and_put_stamp_the_member_a_read_returns(db):
    # A key spelled with an escape repeats the key before it: the later member is the
    # one a read returns, so it is the one the write edits.
    db.put("t/a", r'{"_collection":"t","n":1,"\u006e":2,"_updated_unix":1,"\u005fupdated_unix":7}')
    first = doc(db, "t/a")
    assert first["_updated_unix"] > 7
    assert db.execute("UPDATE t SET n = 5 WHERE _key = 'a'") == 1
    d = doc(db, "t/a")
    assert d["n"] == 5
    assert d["_updated_unix"] >= first["_updated_unix"]


def test_delete(people):
    assert people.execute("DELETE FROM p WHERE age < 3") == 2
    assert keys(people, "p") == ["c"]
    assert people.execute("DELETE FROM p WHERE age > 100") == 0


# ---- edges ----------------------------------------------------------------------------------

def test_edge_statements(db):
    db.execute("INSERT INTO a (_key) VALUES ('1'), ('2'), ('3')")
    assert db.execute("INSERT ('a/1')-[:knows]->('a/2'), ('a/1')-[:knows {w: 2}]->('a/3'), "
                      "('a/1')-[:knows]->('a/2')") == 3
    assert db.edge_count() == 3
    assert db.execute("UPDATE ('a/1')-[:knows]->('a/3') SET w = 5") == 1
    (e,) = [e for e in db.edges_from("a/1") if e.to_slug == "a/3"]
    assert json.loads(e.meta_json)["w"] == 5
    # Removing an edge that is not there still counts.
    assert db.execute("DELETE ('a/1')-[:knows]->('a/3'), ('a/9')-[:knows]->('a/8')") == 2
    assert db.execute("DELETE ('a/1')-[:knows {}]->('a/2')") == 1
    assert db.edge_count() == 0


def test_match_insert_links_every_selected_node(db):
    db.execute("INSERT INTO s (_key, g) VALUES ('a', 1), ('b', 1), ('c', 2)")
    assert db.execute("MATCH (x:s) WHERE x.g = 1 INSERT (x)-[:in]->(room/r1)") == 2
    assert sorted(e.from_slug for e in db.edges_to("room/r1")) == ["s/a", "s/b"]
    assert db.execute("MATCH (x:s) WHERE x.g = 9 INSERT (x)-[:in]->(room/r1)") == 0


# ---- transactions -----------------------------------------------------------------------------

def test_commit_runs_the_queue_and_answers_the_sum(people):
    assert people.execute("BEGIN") == 0
    assert people.execute("INSERT INTO p (_key, age) VALUES ('d', 4)") == 0
    assert people.execute("DELETE FROM p WHERE age < 3") == 0
    assert people.get("p/d") is None and people.get("p/a") is not None
    assert people.execute("COMMIT") == 3
    assert keys(people, "p") == ["c", "d"]


def test_rollback_drops_the_queue(people):
    people.execute("BEGIN")
    people.execute("INSERT INTO p (_key) VALUES ('z')")
    assert people.execute("ROLLBACK") == 0
    assert people.get("p/z") is None


@pytest.mark.parametrize("sql,message", [
    ("COMMIT", "transaction error: COMMIT without an active transaction"),
    ("ROLLBACK", "transaction error: ROLLBACK without an active transaction"),
])
def test_commit_or_rollback_without_begin(db, sql, message):
    with pytest.raises(OSError) as e:
        db.execute(sql)
    assert str(e.value) == message


def test_nested_begin_keeps_the_open_transaction(db):
    db.execute("BEGIN")
    db.execute("INSERT INTO t (_key) VALUES ('a')")
    with pytest.raises(OSError, match="^transaction error: BEGIN inside an active transaction"):
        db.execute("BEGIN")
    assert db.execute("COMMIT") == 1
    assert db.get("t/a") is not None


def test_failing_statement_ends_the_commit(users):
    users.execute("BEGIN")
    users.execute("INSERT INTO users (_key, age) VALUES ('a', 1)")
    users.execute("INSERT INTO users (_key, age) VALUES ('b', 'two')")
    users.execute("INSERT INTO users (_key, age) VALUES ('c', 3)")
    with pytest.raises(OSError, match="field 'age': expected Integer"):
        users.execute("COMMIT")
    assert users.get("users/a") is not None
    assert users.get("users/b") is None and users.get("users/c") is None
    # The transaction is closed and the engine writes normally afterwards.
    with pytest.raises(OSError, match="COMMIT without"):
        users.execute("COMMIT")
    assert users.execute("INSERT INTO users (_key, age) VALUES ('d', 4)") == 1


def test_queued_statement_fails_only_at_commit(db):
    db.execute("BEGIN")
    assert db.execute("DROP TABLE nowhere") == 0
    with pytest.raises(OSError, match="table 'nowhere' does not exist"):
        db.execute("COMMIT")


def test_control_statements_run_inside_a_transaction(db):
    db.execute("BEGIN")
    for sql in ("COMPACT", "SET WAL_MODE = logical", "SET WAL_SYNC = os", "SET WAL_FORMAT = binary"):
        assert db.execute(sql) == 0
    db.execute("INSERT INTO t (_key) VALUES ('a')")
    assert db.execute("COMMIT") == 1


# ---- tables ---------------------------------------------------------------------------------------

def test_create_table_replaces_the_schema(db):
    assert db.execute("CREATE TABLE t (_key TEXT PRIMARY KEY, a INTEGER)") == 1
    assert db.execute("CREATE TABLE t (_key TEXT PRIMARY KEY, a TEXT)") == 1
    assert db.execute("INSERT INTO t (_key, a) VALUES ('k', 'text')") == 1


def test_create_table_leaves_existing_documents(people):
    assert people.execute("CREATE TABLE p (_key TEXT PRIMARY KEY, name INTEGER)") == 1
    assert doc(people, "p/a")["name"] == "A"


def test_drop_table(people):
    with pytest.raises(OSError) as e:
        people.execute("DROP TABLE nothing")
    assert str(e.value) == "invalid value: table 'nothing' does not exist"
    assert people.execute("DROP TABLE IF EXISTS nothing") == 0
    people.link("p/a", "p/b", "knows")
    assert people.execute("DROP TABLE p") == 3
    assert people.node_count() == 0 and people.edge_count() == 0
    people.execute("CREATE TABLE q (_key TEXT PRIMARY KEY)")
    assert people.execute("DROP TABLE q") == 0
    with pytest.raises(OSError, match="table 'q' does not exist"):
        people.execute("DROP TABLE q")


# ---- indexes --------------------------------------------------------------------------------------

def test_btree_index_answers_queries_and_follows_writes(people):
    assert people.execute("CREATE INDEX by_age ON p USING btree (age)") == 1
    assert "CREATE TABLE p ()" == people.schema_ddl("p")
    people.execute("INSERT INTO p (_key, age) VALUES ('d', 2)")
    people.execute("UPDATE p SET age = 7 WHERE _key = 'a'")
    assert sorted(r["_key"] for r in rows(people, "SELECT * FROM p WHERE age = 2")) == ["b", "d"]
    assert [r["_key"] for r in rows(people, "SELECT * FROM p WHERE age = 7")] == ["a"]
    people.execute("DELETE FROM p WHERE _key = 'b'")
    assert [r["_key"] for r in rows(people, "SELECT * FROM p WHERE age = 2")] == ["d"]
    assert people.execute("REINDEX ON p USING btree (age)") == 1
    assert [r["_key"] for r in rows(people, "SELECT * FROM p WHERE age = 2")] == ["d"]


def test_drop_index(people):
    with pytest.raises(OSError) as e:
        people.execute("DROP INDEX ON p USING btree (age)")
    assert str(e.value) == "invalid value: index on 'age' does not exist for table 'p'"
    assert people.execute("DROP INDEX IF EXISTS ON p USING btree (age)") == 0
    people.execute("CREATE INDEX ON p USING btree (age)")
    assert people.execute("DROP INDEX ON p USING btree (age)") == 1
    assert people.execute("DROP INDEX IF EXISTS ON p USING btree (age)") == 0
    assert sorted(r["_key"] for r in rows(people, "SELECT * FROM p WHERE age = 2")) == ["b"]


def test_indexes_of_a_dropped_table_are_gone(people):
    people.execute("CREATE INDEX ON p USING btree (age)")
    people.execute("DROP TABLE p")
    people.execute("INSERT INTO p (_key, age) VALUES ('x', 2)")
    assert [r["_key"] for r in rows(people, "SELECT * FROM p WHERE age = 2")] == ["x"]


# ---- ALTER TABLE ------------------------------------------------------------------------------------

@pytest.fixture
def table(db):
    db.execute("CREATE TABLE t (_key TEXT PRIMARY KEY, a INTEGER, b TEXT)")
    db.execute("INSERT INTO t (_key, a, b) VALUES ('x', 1, 'p'), ('y', 2, null), ('z', 3, 'r')")
    db.execute("UPDATE t SET b = null WHERE _key = 'y'")
    return db


@pytest.mark.parametrize("sql,message", [
    ("ALTER TABLE t ADD COLUMN a TEXT", "column 'a' already exists in 't'"),
    ("ALTER TABLE nope ADD COLUMN a TEXT", "table 'nope' does not exist"),
    ("ALTER TABLE t DROP COLUMN q", "column 'q' does not exist in 't'"),
    ("ALTER TABLE nope DROP COLUMN IF EXISTS q", "table 'nope' does not exist"),
    ("ALTER TABLE t RENAME COLUMN a TO a", "column 'a' already exists in 't'"),
    ("ALTER TABLE t RENAME COLUMN q TO r", "column 'q' does not exist in 't'"),
    ("ALTER TABLE t RENAME TO t", "table 't' already exists"),
    ("ALTER TABLE t ALTER COLUMN q TYPE TEXT", "column 'q' does not exist in 't'"),
])
def test_alter_refusals(table, sql, message):
    with pytest.raises(OSError) as e:
        table.execute(sql)
    assert str(e.value) == "invalid value: " + message


def test_alter_add_drop_rename_and_retype(table):
    assert table.execute("ALTER TABLE t ADD COLUMN c REAL") == 0
    assert "c REAL" in table.schema_ddl("t")
    assert table.execute("ALTER TABLE t DROP COLUMN IF EXISTS q") == 0
    assert table.execute("ALTER TABLE t DROP COLUMN b") == 3  # 'y' holds b as null
    assert "b" not in doc(table, "t/x")
    assert table.execute("ALTER TABLE t RENAME COLUMN a TO n") == 3
    assert doc(table, "t/z")["n"] == 3 and "a" not in doc(table, "t/z")
    assert table.execute("ALTER TABLE t ALTER COLUMN n TYPE TEXT") == 0
    assert doc(table, "t/z")["n"] == 3
    with pytest.raises(OSError, match="expected Text"):
        table.execute("INSERT INTO t (_key, n) VALUES ('w', 4)")


def test_rename_column_moves_its_btree_index(table):
    table.execute("CREATE INDEX ON t USING btree (a)")
    table.execute("ALTER TABLE t RENAME COLUMN a TO n")
    assert [r["_key"] for r in rows(table, "SELECT * FROM t WHERE n = 2")] == ["y"]


def test_rename_table_keeps_slugs(table):
    assert table.execute("ALTER TABLE t RENAME TO u") == 3
    d = doc(table, "t/x")
    assert d["_collection"] == "u" and d["_id"] == "t/x"
    assert table.schema_ddl("t") is None and table.schema_ddl("u").startswith("CREATE TABLE u (")
    assert sorted(r["_key"] for r in rows(table, "SELECT * FROM u")) == ["x", "y", "z"]
    assert [json.loads(h.payload)["name"] for h in table.show("SHOW TABLES")] == ["u"]


def test_the_commit_error_rule_is_documented():
    root = pathlib.Path(__file__).parents[2]
    readme = (root / "README.md").read_text()
    example = (root / "examples" / "statements.py").read_text()
    for text in (DB.execute.__doc__, " ".join(readme.split()),
                 " ".join(example.replace("#", " ").split())):
        assert "not at all" not in text
        assert "``COMMIT`` is not undone" in text or "`COMMIT` is not undone" in text
        assert "stay applied and durable" in " ".join(text.split())
