"""Statements and schemas: CREATE TABLE/INDEX, INSERT/UPDATE/DELETE, ALTER, views,
transactions."""

import json

from quvelon import DB

with DB() as db:
    def run(sql, params=None):
        print(f"{sql}  -> {db.execute(sql, params)}")

    def show(sql):
        for hit in db.query(sql):
            print("   ", hit.payload)

    run("CREATE TABLE books (_key TEXT PRIMARY KEY, title TEXT, year INTEGER, id TEXT DEFAULT UUIDV4())")
    run("CREATE INDEX by_year ON books USING btree (year)")
    run("INSERT INTO books (_key, title, year) VALUES ('dune', 'Dune', 1965)")
    run("INSERT INTO books (_key, title, year) VALUES ($1, $2, $3)", ["emma", "Emma", 1815])
    run("UPDATE books SET title = 'Dune (1965)' WHERE year > 1900")
    show("SELECT _key, title, year FROM books ORDER BY year")
    run("ALTER TABLE books ADD COLUMN pages INTEGER")
    print(db.schema_ddl("books"))

    # BEGIN queues the statements that follow until COMMIT runs them in order; ROLLBACK
    # drops them. A `COMMIT` is not undone when one of its statements fails: the
    # statements before it stay applied and durable.
    run("BEGIN")
    run("INSERT INTO books (_key, title, year) VALUES ('ubik', 'Ubik', 1969)")
    run("ROLLBACK")
    show("SELECT _key FROM books ORDER BY _key")

    run("CREATE MATERIALIZED VIEW modern AS SELECT _key, title FROM books WHERE year > 1950")
    show("SELECT _key, title FROM modern")
    run("DELETE FROM books WHERE year < 1900")
    for hit in db.show("SHOW TABLES"):
        print("table:", json.loads(hit.payload)["name"])
