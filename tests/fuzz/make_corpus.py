#!/usr/bin/env python3
"""Writes the fuzz targets' seed corpus into tests/fuzz/corpus/<target>/.

Run with a built module on the path, from the tree's root:
    PYTHONPATH=build/dev python3 tests/fuzz/make_corpus.py

Small real databases are made through the module (a compacted directory with
every kind of index and a log behind it, a paged one with more edges, logs in
both encodings with every kind of entry), then packed for fuzz_directory
(fuzz_support.h: name_len:u8 name data_len:u32le data, per file); their logs
seed fuzz_wal and, frame by frame, its entry decoders; their snapshot,
manifest, schemas and plan steps seed fuzz_json (first byte: the reader);
fuzz_sql gets the statements below. Seeds are named by content, so a re-run
over the same module writes the same files.
"""
import hashlib
import json
import os
import shutil
import struct
import sys
import tempfile

import quvelon
from quvelon import DB

HERE = os.path.dirname(os.path.abspath(__file__))
CORPUS = os.path.join(HERE, "corpus")

SQL = [
    "SELECT _key, title FROM books WHERE year > 1900 ORDER BY year DESC LIMIT 2",
    "SELECT COUNT(*) AS n, year FROM books GROUP BY year HAVING COUNT(*) > 1",
    "SELECT _key FROM notes WHERE body LIKE '%brown%' AND NOT (year = 3)",
    "SELECT _key, BM25(body, 'lazy') AS s FROM notes WHERE BM25(body, 'lazy') > 0 ORDER BY s DESC",
    "SELECT _key FROM notes WHERE SEARCH('quik', typo => 1)",
    "SELECT _key FROM docs WHERE VECTOR_NEAR(emb, $3, 2)",
    "SELECT _key, VECTOR_COSINE(emb, $3) AS s FROM docs ORDER BY s DESC LIMIT 2",
    "SELECT _key FROM cities WHERE ST_WITHIN(geometry, POLYGON((5 55, 20 55, 20 65, 5 65, 5 55)))",
    "SELECT _key, ST_DISTANCE(geometry, POINT(10.75 59.91)) AS m FROM cities ORDER BY m",
    "SELECT COUNT(DISTINCT z) AS c FROM MATCH (x:n)-[:a]->(y:n)-[:a]->(z:n) WHERE x._key = $2",
    "SELECT y._key, e.w FROM MATCH (x:n)-[e:a*1..3]->(y:n) ORDER BY y._key",
    "SELECT p FROM MATCH SHORTEST (x:n)-[:a*]->(y:n) WHERE x._key = 'a' AND y._key = 'b'",
    "SELECT a._key, b._key FROM n a, m b WHERE a.k = b.k",
    "SELECT CASE WHEN year > 1900 THEN 'new' ELSE 'old' END AS age FROM books",
    "SELECT UPPER(title) || '-' || CONCAT_WS(',', a, b) AS t FROM books WHERE title IS NOT NULL",
    "SELECT _key FROM books WHERE tags @> '[\"x\"]' AND price BETWEEN 1.5 AND 2e3",
    "CREATE TABLE books (_key TEXT PRIMARY KEY, title TEXT NOT NULL, year INTEGER, id TEXT DEFAULT UUIDV4())",
    "CREATE INDEX by_year ON books USING btree (year)",
    "ALTER TABLE books ADD COLUMN pages INTEGER",
    "INSERT INTO books (_key, title, year) VALUES ('dune', 'Dune', 1965), ('emma', $2, $1)",
    "UPDATE books SET title = $2, year = 3 WHERE year > 1900",
    "DELETE FROM books WHERE _key IN ('a', 'b')",
    "INSERT EDGE cites FROM 'books/a' TO 'books/b' WITH {\"w\": 1}",
    "MATCH (a:books {_key: 'dune'}), (b:books) WHERE b.year < 1900 INSERT (a)-[:cites]->(b)",
    "CREATE MATERIALIZED VIEW modern AS SELECT _key, title FROM books WHERE year > 1950",
    "BEGIN; COMMIT; ROLLBACK",
    "SET WAL_FORMAT = 'json'",
    "DROP INDEX by_year",
    "-- a comment\nSELECT /* block */ \"quoted\" FROM t WHERE a != 'it''s' -->",
    # An ORDER BY chain whose plan nests deeper than a stored pipeline may.
    "SELECT _key FROM docs ORDER BY " + " + ".join(["a"] * 80),
]


def seed_name(data):
    return hashlib.sha1(data).hexdigest()[:16]


def put_seed(target, data):
    folder = os.path.join(CORPUS, target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, seed_name(data)), "wb") as f:
        f.write(data)


def pack(path):
    out = bytearray()
    for name in sorted(os.listdir(path)):
        if name == "db.lock":
            continue
        with open(os.path.join(path, name), "rb") as f:
            data = f.read()
        raw = name.encode()
        out += bytes([len(raw)]) + raw + struct.pack("<I", len(data)) + data
    return bytes(out)


def frames(log):
    """The payloads of a wal.log and whether they are binary entries."""
    pos, binary = 0, False
    if log[:4] in (b"QVWB", b"QVWJ"):
        binary, pos = log[:4] == b"QVWB", 8
    out = []
    while pos + 8 <= len(log):
        (length,) = struct.unpack_from("<I", log, pos + 4)
        if length == 0 or pos + 8 + length > len(log):
            break
        out.append(log[pos + 8:pos + 8 + length])
        pos += 8 + length
    return binary, out


def doc(coll, key, **fields):
    return json.dumps({"_collection": coll, "_key": key, **fields})


def indexed(path):
    db = DB(path)
    db.execute("CREATE TABLE notes (_key TEXT PRIMARY KEY, body TEXT, year INTEGER, emb VECTOR)")
    for method in ("gin", "bm25", "search"):
        db.execute(f"CREATE INDEX ON notes USING {method} (body)")
    db.execute("CREATE INDEX by_year ON notes USING btree (year)")
    db.execute("CREATE INDEX ON notes USING hnsw (emb)")
    db.execute("INSERT INTO notes (_key, body, year) VALUES ('a', 'the quick brown fox', 1965), "
               "('b', 'lazy dog', 1815), ('c', 'brown bread', 1965)")
    for key, vec in (("a", [1, 0, 0]), ("b", [0, 1, 0]), ("c", [0.5, 0.5, 0])):
        db.put_vector(f"notes/{key}", "emb", vec)
    db.put("cities/oslo", doc("cities", "oslo", geometry={"type": "Point", "coordinates": [10.75, 59.91]}))
    db.put("cities/area", doc("cities", "area", geometry={
        "type": "Polygon", "coordinates": [[[5, 55], [20, 55], [20, 65], [5, 55]]]}))
    db.execute("CREATE INDEX ON cities USING spatial (geometry)")
    db.link_meta("notes/a", "notes/b", "cites", '{"w": 1}')
    db.link("notes/b", "notes/c", "cites")
    db.compact()
    db.put("notes/d", doc("notes", "d", body="after the compaction", year=2000))
    db.link("notes/d", "notes/a", "cites")
    db.close()


def paged(path):
    db = DB(path)
    db.put_many([(f"n/k{i}", doc("n", f"k{i}", v=i, t="x" * (i % 5))) for i in range(24)])
    db.link_many([(f"n/k{i}", f"n/k{(i * 7) % 24}", "a") for i in range(24)])
    db.link_meta("n/k1", "n/k2", "b", '{"w": [1, 2.5, "z"]}')
    db.compact()
    db.close()


def logs(path, fmt):
    db = DB(path)
    db.execute(f"SET WAL_FORMAT = '{fmt}'")
    db.compact()
    db.execute("CREATE TABLE t (_key TEXT PRIMARY KEY, a INTEGER, s TEXT)")
    db.execute("INSERT INTO t (_key, a, s) VALUES ('x', 1, 'one'), ('y', 2, 'two')")
    db.execute("UPDATE t SET a = 5, s = 'five' WHERE a > 1")
    db.execute("ALTER TABLE t ADD COLUMN b TEXT")
    db.execute("CREATE INDEX ON t USING btree (a)")
    db.put("t/z", doc("t", "z", a=9))
    db.put_vector("t/z", "v", [0.25, -1.5, 3e-7])
    db.link("t/x", "t/y", "e")
    db.link_meta("t/y", "t/z", "e", '{"k": 2}')
    db.update_edge("t/y", "t/z", "e", '{"k": 2}', '{"k": 3}')
    db.unlink_where("t/y", "t/z", "e", '{"k": 3}')
    db.unlink("t/x", "t/y", "e")
    db.execute("BEGIN")
    db.execute("DELETE FROM t WHERE _key = 'x'")
    db.execute("COMMIT")
    db.remove("t/y")
    db.close()


def main():
    shutil.rmtree(CORPUS, ignore_errors=True)
    for stmt in SQL:
        put_seed("fuzz_sql", stmt.encode())
    with tempfile.TemporaryDirectory() as tmp:
        makers = [("indexed", indexed), ("paged", paged),
                  ("json_log", lambda p: logs(p, "json")), ("binary_log", lambda p: logs(p, "binary"))]
        for name, make in makers:
            path = os.path.join(tmp, name)
            make(path)
            put_seed("fuzz_directory", pack(path))
            files = {n: open(os.path.join(path, n), "rb").read() for n in os.listdir(path)}
            if "wal.log" in files:
                put_seed("fuzz_wal", files["wal.log"])
                binary, payloads = frames(files["wal.log"])
                for payload in payloads:
                    put_seed("fuzz_wal", payload)
                    if not binary:
                        entry = json.loads(payload)
                        for key, selector in (("schema_json", 3), ("op_json", 4), ("steps_json", 5)):
                            if key in entry:
                                put_seed("fuzz_json", bytes([selector]) + entry[key].encode())
            if "snapshot.json" in files:
                body = files["snapshot.json"]
                if body.startswith(b"QVSNAP\0\0"):
                    body = body[16:]
                put_seed("fuzz_json", b"\x01" + body)
                put_seed("fuzz_json", b"\x00" + body)
                for schema in json.loads(body).get("schemas", []):
                    put_seed("fuzz_json", b"\x03" + json.dumps(schema).encode())
            if "manifest.json" in files:
                put_seed("fuzz_json", b"\x02" + files["manifest.json"])
    # Plan steps and score expressions as the engine writes them.
    for selector, text in ((5, '[{"Collection":"books"},{"Limit":2}]'), (6, '{"Field":"year"}'),
                           (7, '{"Eq":["a",1]}')):
        put_seed("fuzz_json", bytes([selector]) + text.encode())
    # A number beyond the float range reads as an infinity, which has no written form.
    put_seed("fuzz_json", b"\x01" + b'{"version":3,"is_disk_backed":true,"nodes":[],"edges":[],'
             b'"vectors":[{"slug":"v/a","field":"emb","data":[0.5,7.7e43]}]}')
    for text in ('{"a":[1,-2,3.5,1e300,-0.0,18446744073709551615],"b":"\\u00e9\\ud83d\\ude00"}',
                 '[true,false,null,{"":{}}]'):
        put_seed("fuzz_json", b"\x00" + text.encode())
    total = sum(os.path.getsize(os.path.join(d, f)) for d, _, fs in os.walk(CORPUS) for f in fs)
    print(f"corpus from {quvelon.__file__}: {total} bytes in {CORPUS}")


if __name__ == "__main__":
    sys.exit(main())
