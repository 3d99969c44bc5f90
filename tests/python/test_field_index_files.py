"""DB.open_paged answers indexed queries from the field index files that compaction
wrote, and every kind of write after that (put_many, UPDATE, DELETE) leaves the
answers those of a database without any index."""

import json

from quvelon import DB

QUERIES = [
    "SELECT * FROM t WHERE age = 30",
    "SELECT * FROM t WHERE age > 30",
    "SELECT * FROM t WHERE age <= 25 AND age >= 21",
    "SELECT * FROM t WHERE age IN (21, 40)",
    "SELECT * FROM t WHERE age != 30",
    "SELECT * FROM t WHERE name = 'n7'",
]


def docs(n, shift=0):
    return [(f"t/k{i}", json.dumps({"_collection": "t", "_key": f"k{i}", "name": f"n{i}",
                                     "age": 20 + (i * 7 + shift) % 23}))
            for i in range(n)]


def answers(db):
    found = [sorted(h.slug for h in db.query(q)) for q in QUERIES]
    ages = [json.loads(h.payload).get("age") for h in db.query("SELECT * FROM t ORDER BY age DESC")]
    return found, ages


def test_paged_writes_keep_indexed_answers_equal_to_a_scan(tmp_path):
    path = str(tmp_path / "db")
    plain = DB()
    with DB(path) as db:
        for target in (db, plain):
            target.put_many(docs(60))
        db.execute("CREATE INDEX ON t USING btree (age)")
        db.execute("CREATE INDEX ON t USING btree (name)")
        db.compact()
    assert any(p.name.startswith("fieldidx_") for p in tmp_path.joinpath("db").iterdir())

    with DB.open_paged(path) as db:
        assert answers(db) == answers(plain)
        for target in (db, plain):
            target.put_many(docs(80, shift=3)[40:])
            target.execute("UPDATE t SET age = 30 WHERE name = 'n2'")
            target.execute("DELETE FROM t WHERE name = 'n5'")
        assert answers(db) == answers(plain)
        db.compact()
        assert answers(db) == answers(plain)
    with DB.open_paged(path) as db:
        assert answers(db) == answers(plain)


def test_field_index_files_unlike_the_manifest_are_passed_over(tmp_path):
    # A paged open reads a field index file only when its bytes are the ones the manifest
    # lists; any other (an older copy put back, a damaged one, one it does not list) is
    # passed over, and the index restored from the snapshot answers instead.
    path = tmp_path / "db"
    plain = DB()
    with DB(str(path)) as db:
        for target in (db, plain):
            target.put_many(docs(60))
        db.execute("CREATE INDEX ON t USING btree (age)")
        db.execute("CREATE INDEX ON t USING btree (name)")
        db.compact()
    names = sorted(p.name for p in path.iterdir() if p.name.startswith("fieldidx_"))
    assert len(names) == 2
    older = {n: (path / n).read_bytes() for n in names}
    with DB(str(path)) as db:
        for target in (db, plain):
            target.put_many(docs(80, shift=3)[40:])
        db.compact()
    (path / names[0]).write_bytes(older[names[0]])
    damaged = bytearray((path / names[1]).read_bytes())
    damaged[-8] ^= 0x01  # the last id of the last key
    (path / names[1]).write_bytes(bytes(damaged))
    # a file for a field nothing indexes, with the collection hash of the others
    collection_hash = names[0].split("_")[1]
    (path / f"fieldidx_{collection_hash}_{'zz'.encode().hex()}.bin").write_bytes(older[names[0]])

    with DB.open_paged(str(path)) as db:
        assert answers(db) == answers(plain)
        assert db.query("SELECT * FROM t WHERE zz = 30") == []
        db.compact()
    assert (path / names[1]).read_bytes() != bytes(damaged)
    with DB.open_paged(str(path)) as db:
        assert answers(db) == answers(plain)
