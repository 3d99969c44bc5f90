"""Stored payloads that do not decode, and binary payloads with a repeated field.

A directory may hold payloads in the binary form (written by another program, read here
through field_table.bin). A payload that does not decode (a field id past the table, a
NaN, an unknown tag, a checksum that differs) is no row: every road (count shortcuts,
aggregates, grouping, filters, index answers, LIMIT, MATCH walks, get) answers
as if the node were not there, in memory, reopened, read-only, paged, split into morsels
and after a compaction. Of repeated field ids the last entry wins, as in a JSON object,
everywhere."""

import json
import os
import struct
import zlib

import pytest

from quvelon import DB
from test_parallel_twin import opened

NAMES = ["_collection", "_key", "x", "g", "t"]
FID = {n: i for i, n in enumerate(NAMES)}


def varint(n):
    out = bytearray()
    while True:
        b = n & 0x7F
        n >>= 7
        if n:
            out.append(b | 0x80)
        else:
            out.append(b)
            return bytes(out)


def value(v):
    if isinstance(v, bool):
        return bytes([2 if v else 1])
    if isinstance(v, int):
        return bytes([5]) + varint(v)
    if isinstance(v, float):
        return bytes([4]) + struct.pack("<d", v)
    if isinstance(v, str):
        b = v.encode()
        return bytes([6]) + varint(len(b)) + b
    raise TypeError(v)


def entries(pairs):
    """An object from (field id, encoded value) pairs, repeats and all."""
    return bytes([8]) + varint(len(pairs)) + b"".join(varint(f) + v for f, v in pairs)


def payload(body, length, crc_fault=False):
    """The binary form of `body`, padded after the document to `length` bytes."""
    assert len(body) + 5 <= length
    body = body + bytes(length - 5 - len(body))
    crc = zlib.crc32(body) ^ (1 if crc_fault else 0)
    return bytes([2]) + struct.pack("<I", crc) + body


def base_pairs(i):
    return [(FID["_collection"], value("c")), (FID["_key"], value(f"k{i:02d}")),
            (FID["g"], value(i % 2)), (FID["t"], value(f"word {i}"))]


# Nine ways a stored binary payload fails to decode.
FAULTS = {
    5: lambda i: entries(base_pairs(i) + [(99, value(i))]),                    # id past the table
    6: lambda i: entries(base_pairs(i) + [(FID["x"], bytes([4]) + struct.pack("<d", float("nan")))]),
    7: lambda i: entries(base_pairs(i) + [(FID["x"], bytes([9]))]),           # unknown tag
    8: lambda i: entries(base_pairs(i) + [(FID["x"], bytes([6, 1, 0xFF]))]),  # not UTF-8
    9: lambda i: entries(base_pairs(i) + [(FID["x"], value(i))]),              # checksum (below)
    10: lambda i: entries(base_pairs(i) + [(FID["x"], bytes([6]) + varint(500))]),  # text past the end
    11: lambda i: entries(base_pairs(i) + [(FID["x"], bytes([7]) + varint(500))]),  # items past the end
    12: lambda i: entries([(FID["x"], value(i))] + base_pairs(i) + [(77, value(1))]),
    13: lambda i: entries(base_pairs(i) + [(FID["x"], bytes([4]) + struct.pack("<d", float("inf")))]),
}


def build(path):
    """14 nodes of c (x = i, g = i % 2, t = "word i"), compacted, then rewritten in place:
    k01 in the binary form, k02 in the binary form with x given twice (100, then 2), and
    k05 to k13 as binary payloads that do not decode."""
    with DB(path) as db:
        for i in range(14):
            db.put(f"c/k{i:02d}", json.dumps({"_collection": "c", "_key": f"k{i:02d}", "x": i,
                                              "g": i % 2, "t": f"word {i}"}, separators=(",", ":")))
        db.put("p/hub", json.dumps({"_collection": "p", "_key": "hub"}))
        for i in range(0, 14, 2):
            db.link("p/hub", f"c/k{i:02d}", "has")
            db.link(f"c/k{i:02d}", f"c/k{i + 1:02d}", "next")
        db.compact()
    data = bytearray(open(os.path.join(path, "payloads.bin"), "rb").read())
    for i in range(14):
        marker = f'"_key":"k{i:02d}"'.encode()
        at = data.index(marker)
        start, end = data.rindex(b"{", 0, at), data.index(b"}", at) + 1
        if i == 1:
            body = entries(base_pairs(i) + [(FID["x"], value(1))])
        elif i == 2:
            body = entries([(FID["x"], value(100))] + base_pairs(i) + [(FID["x"], value(2))])
        elif i in FAULTS:
            body = FAULTS[i](i)
        else:
            continue
        data[start:end] = payload(body, end - start, crc_fault=(i == 9))
    open(os.path.join(path, "payloads.bin"), "wb").write(bytes(data))
    table = b"".join(varint(len(n)) + n.encode() for n in NAMES)
    table = varint(len(NAMES)) + table
    with open(os.path.join(path, "field_table.bin"), "wb") as f:
        f.write(b"QVFT" + bytes([1]) + struct.pack("<I", zlib.crc32(table)) + table)
    manifest_path = os.path.join(path, "manifest.json")
    m = json.loads(open(manifest_path, "rb").read())
    for seg in m["segments"]:
        if seg["name"] == "payloads.bin":
            seg["size"], seg["crc32"] = len(data), zlib.crc32(bytes(data))
    # These payloads are no compaction's: the manifest must not say one read them all.
    assert m.pop("payloads_checked") is True
    with open(manifest_path, "w") as f:
        f.write(json.dumps(m, separators=(",", ":")))


# The five nodes that decode: k00 to k04, with x 0 to 4 (k02's x is its later entry, 2).
QUERIES = {
    "SELECT COUNT(*) FROM c": [{"count": 5}],
    "SELECT COUNT(*) AS n, SUM(x) AS s FROM c": [{"n": 5, "s": 10.0}],
    "SELECT COUNT(x) AS n, MIN(x) AS lo, MAX(x) AS hi FROM c": [{"hi": 4.0, "lo": 0.0, "n": 5}],
    "SELECT g, COUNT(*) AS n FROM c GROUP BY g": [{"g": 0, "n": 3}, {"g": 1, "n": 2}],
    "SELECT COUNT(*) FROM c WHERE g = 1": [{"count": 2}],
    "SELECT _key FROM c": ["k00", "k01", "k02", "k03", "k04"],
    "SELECT _key, x FROM c WHERE x IS NULL": [],
    "SELECT _key FROM c WHERE x != 3": ["k00", "k01", "k02", "k04"],
    "SELECT _key FROM c WHERE NOT x = 3": ["k00", "k01", "k02", "k04"],
    "SELECT _key FROM c WHERE x = 100": [],
    "SELECT _key, x FROM c WHERE x = 2": [{"_key": "k02", "x": 2}],
    "SELECT _key FROM c WHERE x >= 2": ["k02", "k03", "k04"],
    "SELECT _key FROM c WHERE t LIKE 'word 1%'": ["k01"],
    "SELECT _key FROM c WHERE x IN (1, 2, 7, 100)": ["k01", "k02"],
    "SELECT _key FROM c LIMIT 3 OFFSET 1": ["k01", "k02", "k03"],
    "SELECT _key FROM c ORDER BY x DESC LIMIT 2": ["k04", "k03"],
    "SELECT _key FROM c WHERE x <> 3 ORDER BY BM25(t, 'word') DESC LIMIT 4": ["k00", "k01", "k02", "k04"],
    "SELECT _key FROM c WHERE x <> 3 ORDER BY SEARCH_SCORE('word') DESC LIMIT 4": ["k00", "k01", "k02", "k04"],
    "SELECT _key, x FROM c ORDER BY x LIMIT 3": [{"_key": "k00", "x": 0}, {"_key": "k01", "x": 1},
                                                 {"_key": "k02", "x": 2}],
    "SELECT DISTINCT g FROM c": [{"g": 0}, {"g": 1}],
    "SELECT x FROM c WHERE _key = 'k02'": [{"x": 2}],
    "SELECT COUNT(*) FROM MATCH (b:c)": [{"count": 5}],
    "SELECT b._key FROM MATCH (a:p)-[:has]->(b:c)": [{"b._key": "k00"}, {"b._key": "k02"},
                                                     {"b._key": "k04"}],
    "SELECT COUNT(*) FROM MATCH (a:p)-[:has]->(b:c)": [{"count": 3}],
    "SELECT COUNT(*) FROM MATCH (a:p)-[:has]->(b)-[:next]->(c)": [{"count": 2}],
    "SELECT c._key FROM MATCH (a:p)-[*1..2]->(c:c)": [
        {"c._key": "k00"}, {"c._key": "k02"}, {"c._key": "k04"}, {"c._key": "k01"}, {"c._key": "k03"}],
    "SELECT COUNT(*) FROM MATCH (a:c)-[:next]->(b:c)": [{"count": 2}],
    "SELECT COUNT(DISTINCT c) AS n FROM MATCH (a:p)-[*1..2]->(c:c) WHERE c.x >= 2": [{"n": 3}],
    "SELECT COUNT(DISTINCT c) AS n FROM MATCH (a:p)-[*1..2]->(c:c) WHERE c.x = 100": [{"n": 0}],
}


def answers(db):
    out = {}
    for sql in QUERIES:
        rows = [json.loads(h.payload) for h in db.query(sql)]
        if rows and all(set(r) == {"_key"} for r in rows) and "MATCH" not in sql:
            rows = [r["_key"] for r in rows]
        out[sql] = rows
    out["get"] = {k: (json.loads(db.get(f"c/{k}"))["x"] if db.get(f"c/{k}") else None)
                  for k in ("k00", "k02", "k05", "k09", "k13")}
    out["scored"] = sorted(h.slug for h in db.query("SELECT * FROM c"))
    return out


EXPECTED = dict(QUERIES, get={"k00": 0, "k02": 2, "k05": None, "k09": None, "k13": None},
                scored=[f"c/k{i:02d}" for i in range(5)])


def assert_answers(db, what):
    got = answers(db)
    for key, want in EXPECTED.items():
        assert got[key] == want, (what, key)


OPENERS = {"read-write": DB, "read-only": DB.open_read_only, "paged": DB.open_paged,
           "split": lambda p: opened("8", "1", lambda: DB(p))}
INDEXES = ["btree (x)", "hash (x)", "btree (g)", "gin (t)", "bm25 (t)", "search (t)"]


@pytest.mark.parametrize("mode", list(OPENERS))
def test_undecodable_payloads_are_no_rows_on_every_road(tmp_path, mode):
    path = str(tmp_path / "db")
    build(path)
    with OPENERS[mode](path) as db:
        assert_answers(db, (mode, "scan"))
    if mode == "read-only":
        return
    # The same answers from the field and text indexes, over a reopen and a compaction.
    with OPENERS[mode](path) as db:
        for ix in INDEXES:
            db.execute(f"CREATE INDEX ON c USING {ix}")
        assert_answers(db, (mode, "indexed"))
    for opener in (OPENERS[mode], DB.open_read_only):
        with opener(path) as db:
            assert_answers(db, (mode, "indexed, reopened", opener))
    with OPENERS[mode](path) as db:
        db.compact()
        assert_answers(db, (mode, "compacted"))
    for opener in (DB, DB.open_read_only, DB.open_paged):
        with opener(path) as db:
            assert_answers(db, (mode, "compacted, reopened", opener))


def test_a_node_put_over_an_undecodable_payload_is_a_row_again(tmp_path):
    path = str(tmp_path / "db")
    build(path)
    with DB(path) as db:
        assert db.query("SELECT COUNT(*) FROM c")[0].payload == '{"count":5}'
        db.put("c/k07", json.dumps({"_collection": "c", "_key": "k07", "x": 7, "g": 1}))
        db.remove("c/k00")
        assert [json.loads(h.payload)["_key"] for h in db.query("SELECT _key FROM c WHERE x > 2")] == [
            "k03", "k04", "k07"]
        assert db.query("SELECT COUNT(*) FROM c")[0].payload == '{"count":5}'
        assert json.loads(db.get("c/k07"))["x"] == 7 and db.get("c/k00") is None
    with DB.open_paged(path) as db:
        assert db.query("SELECT COUNT(*) FROM c")[0].payload == '{"count":5}'
