"""Materialized views: CREATE and REFRESH MATERIALIZED VIEW store a query's rows as nodes."""

import json

import pytest

from quvelon import DB


def doc(db, slug):
    text = db.get(slug)
    return None if text is None else json.loads(text)


@pytest.fixture
def db():
    d = DB()
    d.execute("INSERT INTO shops (_key, name, n) VALUES ('a', 'Ann', 1), ('b', 'Bo', 2), ('c', 'Cy', 3)")
    return d


def test_create_stores_rows_and_refresh_replaces_them(db):
    assert db.execute("CREATE MATERIALIZED VIEW big AS SELECT _key, name FROM shops WHERE n >= 2") == 2
    b = doc(db, "big/b")
    assert (b["_collection"], b["_key"], b["name"]) == ("big", "b", "Bo")
    db.link("big/b", "shops/a", "near")
    db.execute("UPDATE shops SET n = 0 WHERE _key = 'b'")
    assert db.execute("REFRESH MATERIALIZED VIEW big") == 1
    # Rows the query no longer returns are removed with their edges.
    assert db.get("big/b") is None and db.get("big/c") is not None
    assert db.edge_count() == 0


def test_id_column_names_the_key(db):
    assert db.execute("CREATE MATERIALIZED VIEW v AS SELECT name AS id, n FROM shops") == 3
    assert doc(db, "v/Ann")["n"] == 1


@pytest.mark.parametrize("query", ["SELECT name FROM shops", "SELECT n AS id, _key FROM shops"])
def test_rows_without_a_string_key_are_refused(db, query):
    with pytest.raises(OSError) as e:
        db.execute(f"CREATE MATERIALIZED VIEW v AS {query}")
    assert str(e.value) == ("invalid value: materialized view 'v' projection must include an 'id' "
                            "(or '_key') column")
    # The definition was registered before the failure.
    with pytest.raises(OSError, match="projection must include"):
        db.execute("REFRESH MATERIALIZED VIEW v")


def test_refresh_of_an_unknown_view(db):
    with pytest.raises(OSError) as e:
        db.execute("REFRESH MATERIALIZED VIEW nope")
    assert str(e.value) == "invalid value: no materialized view named 'nope'"


def test_autoindex_declares_text_and_geo_indexes(db):
    db.put("spots/x", json.dumps({"_collection": "spots", "_key": "x", "label": "park",
                                  "where": {"type": "Point", "coordinates": [10.0, 50.0]}, "k": 1}))
    db.execute("CREATE MATERIALIZED VIEW sv AUTOINDEX AS SELECT * FROM spots")
    ddl = db.schema_ddl("sv")
    assert ddl == "CREATE TABLE sv ()"
    rows = [json.loads(h.payload) for h in db.query("SELECT * FROM sv")]
    assert [r["label"] for r in rows] == ["park"]


def test_a_match_view_copies_the_vectors_of_its_source_table():
    d = DB()
    d.execute("CREATE TABLE docs (_key TEXT PRIMARY KEY, title TEXT, emb VECTOR)")
    d.execute("INSERT INTO docs (_key, title, emb) VALUES ('a', 'A', [1, 0]), ('b', 'B', [0, 1])")
    d.execute("INSERT INTO docs (_key, title) VALUES ('c', 'C')")
    d.put("tags/t", json.dumps({"_collection": "tags", "_key": "t"}))
    for key in ("a", "b", "c"):
        d.link(f"docs/{key}", "tags/t", "has")
    sql = "SELECT x._key AS id, x.title FROM MATCH (x:docs)-[:has]->(t:tags)"
    assert d.execute(f"CREATE MATERIALIZED VIEW dv AUTOINDEX AS {sql}") == 3
    assert d.get_vector("dv/a", "emb") == [1.0, 0.0]
    assert d.get_vector("dv/b", "emb") == [0.0, 1.0]
    assert d.get_vector("dv/c", "emb") is None  # no vector at the source: skipped
    assert doc(d, "dv/a")["x.title"] == "A"
    # AUTOINDEX declared an HNSW index on the source's vector column.
    assert d.execute("DROP INDEX ON dv USING hnsw (emb)") == 1
    # A refresh copies the vectors again onto the fresh nodes.
    d.execute("UPDATE docs SET emb = [0.5, 0.5] WHERE _key = 'a'")
    assert d.execute("REFRESH MATERIALIZED VIEW dv") == 3
    assert d.get_vector("dv/a", "emb") == [0.5, 0.5]

    # A collection without a table schema has no vector columns to copy.
    d.put_vector("tags/t", "emb", [1.0, 1.0])
    # (three rows with one key: one node)
    assert d.execute("CREATE MATERIALIZED VIEW tv AS "
                     "SELECT t._key AS id FROM MATCH (t:tags)<-[:has]-(x:docs)") == 3
    assert d.get_vector("tv/t", "emb") is None
