"""SHOW through DB.show and DB.query, and DB.schema_ddl."""

import json

import pytest

from quvelon import DB


def show(db, sql):
    hits = db.show(sql)
    assert all(h.slug == "" for h in hits)
    return [json.loads(h.payload) for h in hits]


def query(db, sql):
    return [json.loads(h.payload) for h in db.query(sql)]


@pytest.fixture
def db():
    return DB()


def fill(db):
    db.execute("CREATE TABLE users (_key TEXT PRIMARY KEY, name TEXT, loc GEO)")
    db.execute("CREATE TABLE empty (_key TEXT PRIMARY KEY)")
    db.put("users/a", '{"_collection": "users", "_key": "a", "name": "A", "other": 1}')
    db.put("users/b", '{"_collection": "users", "_key": "b", "name": "B"}')
    db.put("posts/p", '{"_collection": "posts", "_key": "p", "n": null, "m": 2, "r": 2.0, '
                      '"v": [1, 2.5], "e": [], "j": [1, "x"], "o": {"k": 1}, "f": false}')
    db.put("posts/q", '{"_collection": "posts", "_key": "q", "n": 5}')
    db.link("users/a", "posts/p", "wrote")
    db.link("users/b", "posts/q", "wrote")
    db.link("users/a", "users/b", "follows")
    db.link("posts/p", "users/a", "by")
    db.link("users/a", "ghost/x", "wrote")


@pytest.fixture
def graph(db):
    fill(db)
    return db


def test_empty_database(db):
    assert show(db, "SHOW TABLES") == []
    assert show(db, "SHOW EDGES") == []
    assert show(db, "SHOW users") == []
    assert show(db, "SHOW CREATE TABLE users") == [
        {"ddl": "-- no CREATE TABLE declared for 'users'"}]
    assert db.schema_ddl("users") is None


def test_show_tables(graph):
    tables = show(graph, "SHOW TABLES")
    assert [t["name"] for t in tables] == ["empty", "posts", "users"]
    by_name = {t["name"]: t for t in tables}
    assert by_name["empty"] == {"name": "empty", "count": 0, "size_bytes": 0}
    assert by_name["users"]["count"] == 2
    assert by_name["users"]["size_bytes"] == sum(len(graph.get(s).encode()) for s in ("users/a", "users/b"))


@pytest.mark.parametrize("sql", ["show tables", "SHOW Tables;", "SHOW TABLES and more words",
                                 "SHOW TABLE", "SHOW TABLE 'users'", "  \t SHOW tables"])
def test_forms_that_list_tables(graph, sql):
    assert [t["name"] for t in show(graph, sql)] == ["empty", "posts", "users"]
    assert [t["name"] for t in query(graph, sql)] == ["empty", "posts", "users"]


def test_show_edges(graph):
    rows = show(graph, "SHOW EDGES")
    assert [r["from"] for r in rows] == ["posts", "users", "users"]
    assert {(r["from"], r["type"], r["to"], r["count"]) for r in rows} == {
        ("posts", "by", "users", 1), ("users", "follows", "users", 1), ("users", "wrote", "posts", 2)}
    assert show(graph, "SHOW EDGES TO posts") == rows
    # The edge to a node that does not exist counts only without TO.
    assert show(graph, "SHOW EDGES FROM users") == [
        {"from": "users", "type": "follows", "count": 1},
        {"from": "users", "type": "wrote", "count": 3}]
    assert show(graph, "SHOW EDGES FROM users TO posts") == [
        {"from": "users", "type": "wrote", "to": "posts", "count": 2}]
    assert show(graph, "SHOW EDGES FROM nobody") == []


def test_show_collection(graph):
    assert show(graph, "SHOW users") == [
        {"field": "_key", "type": "TEXT", "primary_key": True, "source": "declared"},
        {"field": "name", "type": "TEXT", "primary_key": False, "source": "declared"},
        {"field": "loc", "type": "GEO", "primary_key": False, "source": "declared"},
        {"field": "_created_unix", "type": "INTEGER", "primary_key": False, "source": "declared"},
        {"field": "_updated_unix", "type": "INTEGER", "primary_key": False, "source": "declared"},
    ]
    inferred = {r["field"]: r["type"] for r in show(graph, "SHOW posts")}
    assert inferred == {"_key": "TEXT", "n": "INTEGER", "m": "INTEGER", "r": "REAL", "v": "VECTOR",
                        "e": "VECTOR", "j": "JSON", "o": "JSON", "f": "BOOLEAN"}
    assert all(r["source"] == "inferred" for r in show(graph, "SHOW posts"))
    assert [r["field"] for r in show(graph, "SHOW posts")] == sorted(inferred)


def test_show_create_table_and_schema_ddl(graph):
    ddl = ("CREATE TABLE users (_key TEXT PRIMARY KEY, name TEXT, loc GEO, "
           "_created_unix INTEGER, _updated_unix INTEGER)")
    assert graph.schema_ddl("users") == ddl
    assert show(graph, "SHOW CREATE TABLE users") == [{"ddl": ddl}]
    assert show(graph, "SHOW TABLE users") == [{"ddl": ddl}]
    assert graph.schema_ddl("Users") is None
    graph.execute("CREATE INDEX ON users USING btree (name)")
    assert graph.schema_ddl("users") == ddl
    graph.execute("CREATE INDEX ON bare USING hash (x)")
    assert graph.schema_ddl("bare") == "CREATE TABLE bare ()"
    # The text of a schema without columns runs again to the same schema.
    fresh = DB()
    fresh.execute("CREATE TABLE bare ()")
    assert fresh.schema_ddl("bare") == "CREATE TABLE bare ()"
    assert show(fresh, "SHOW bare") == show(graph, "SHOW bare") == []
    fresh.execute("INSERT INTO bare (_key, n) VALUES ('k', 'any')")
    assert query(fresh, "SELECT n FROM bare") == [{"n": "any"}]


def sql_name(name):
    return '"' + name.replace('"', '""') + '"'


@pytest.mark.parametrize("table,column", [
    ("my t", "a TEXT, b"),
    ('say "hi"', "it's"),
    ("count", "COUNT"),
    ("orders", "select"),
    ("1st", "x-y"),
    ("t/x", "a.b"),
    ("caf\u00e9", "Mixed_Case1"),
])
def test_schema_ddl_runs_again_to_the_same_schema(table, column):
    db = DB()
    db.execute(f"CREATE TABLE {sql_name(table)} (_key TEXT PRIMARY KEY, {sql_name(column)} REAL, "
               f"plain TEXT)")
    ddl = db.schema_ddl(table)
    assert show(db, f"SHOW CREATE TABLE {sql_name(table)}") == [{"ddl": ddl}]
    fresh = DB()
    fresh.execute(ddl)
    assert fresh.schema_ddl(table) == ddl
    with pytest.raises(OSError, match="expected Real"):
        fresh.execute(f"INSERT INTO {sql_name(table)} (_key, {sql_name(column)}) VALUES ('k', 'no')")


@pytest.mark.parametrize("sql,message", [
    ("SHOW 'users'", "expected TABLES, CREATE TABLE, EDGES, or a collection name, got `Str(\"users\")`"),
    ("SHOW", "expected TABLES, CREATE TABLE, EDGES, or a collection name, got `Eof`"),
    ("SHOW SELECT", "expected TABLES, CREATE TABLE, EDGES, or a collection name, got `Kw(Select)`"),
    ("SHOW CREATE users", "expected TABLE, got `Ident(\"users\")`"),
    ("", "unexpected end of input, expected SHOW"),
    ("SELECT * FROM t", "expected SHOW, got `Kw(Select)`"),
])
def test_show_errors(db, sql, message):
    with pytest.raises(OSError) as e:
        db.show(sql)
    assert str(e.value) == message


def test_show_detection_of_query(graph):
    # A parameter list turns the SHOW test off; "show;" is not the word show.
    with pytest.raises(OSError):
        graph.query("SHOW TABLES", [])
    with pytest.raises(OSError):
        graph.query("show; TABLES")


def test_a_paged_open_shows_the_nodes_and_edges_of_its_files(tmp_path):
    forms = ["SHOW TABLES", "SHOW EDGES", "SHOW EDGES FROM users", "SHOW EDGES FROM users TO posts",
             "SHOW users", "SHOW posts", "SHOW CREATE TABLE users"]
    path = str(tmp_path / "db")
    with DB(path) as db:
        fill(db)
        db.compact()
        # Written after the compaction: served from memory over the paged files.
        db.put("posts/r", '{"_collection": "posts", "_key": "r", "n": 1}')
        db.link("posts/r", "users/b", "by")
    with DB(path) as db:
        want = {sql: show(db, sql) for sql in forms}
    assert {t["name"]: t["count"] for t in want["SHOW TABLES"]} == {"empty": 0, "posts": 3, "users": 2}
    with DB.open_paged(path) as paged:
        assert {sql: show(paged, sql) for sql in forms} == want
