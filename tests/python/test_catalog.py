"""Introspection and memory upkeep methods."""

import json
import subprocess
import sys

import pytest

from quvelon import DB

MEMORY_KEYS = {
    "nodes.map (NodeData inline)", "nodes.strings (slug+collection heap)", "collections",
    "vector_store (id index + mmap)", "hnsw_graph (fat)", "int8_codes (fat)",
    "compact_index (disk-first CSR)", "bm25_index (in-RAM postings)", "edge_adjacency",
    "_sizeof NodeData",
}


@pytest.fixture
def db():
    d = DB()
    yield d
    d.close()


@pytest.fixture
def graph(db):
    db.put_many([
        ("people/ann", '{"_collection":"people"}'),
        ("people/bob", '{"_collection":"people"}'),
        ("cities/oslo", '{"_collection":"cities"}'),
        ("loose/1", '{"no_collection":true}'),
        ("Zeta/1", '{"_collection":"Zeta"}'),
    ])
    db.link_many([
        ("people/ann", "people/bob", "knows"),
        ("people/ann", "people/bob", "knows"),
        ("people/bob", "cities/oslo", "lives_in"),
        ("people/ann", "cities/oslo", "lives_in"),
        ("people/ann", "nowhere/x", "wants"),
        ("cities/oslo", "loose/1", "has"),
        ("loose/1", "people/ann", "from_loose"),
    ])
    return db


def test_an_empty_database(db):
    assert db.collection_names() == []
    assert db.edge_schema() == []
    assert db.edge_types_from_collection("people") == []
    assert db.node_count() == 0 and db.edge_count() == 0
    assert db.all_slugs() == []
    report = db.memory_report()
    assert set(report) == MEMORY_KEYS
    assert report["_sizeof NodeData"] == 72
    assert all(type(v) is int and v >= 0 for v in report.values())


def test_listings_over_a_small_graph(graph):
    assert graph.collection_names() == ["Zeta", "cities", "people"]
    # Two equal edges give one triple; edges to a missing node or a node without
    # collection, and from a node without collection, give none.
    assert graph.edge_schema() == [
        ("people", "knows", "people"),
        ("people", "lives_in", "cities"),
    ]
    assert graph.edge_types_from_collection("people") == ["knows", "lives_in", "wants"]
    assert graph.edge_types_from_collection("cities") == ["has"]
    assert graph.edge_types_from_collection("") == []
    assert graph.node_count() == 5
    assert graph.edge_count() == 7
    slugs = graph.all_slugs()
    assert sorted(slugs) == sorted(["people/ann", "people/bob", "cities/oslo", "loose/1", "Zeta/1"])


def test_trim_memory_changes_no_answer(db):
    db.put_many([(f"c/{i}", '{"_collection":"c","i":%d}' % i) for i in range(2000)])
    for i in range(0, 2000, 2):
        db.remove(f"c/{i}")
    db.link("c/1", "c/3", "t")
    before = (sorted(db.all_slugs()), db.collection_names(), db.get("c/7"), db.edge_count())
    assert db.trim_memory() is None
    assert db.trim_memory() is None
    after = (sorted(db.all_slugs()), db.collection_names(), db.get("c/7"), db.edge_count())
    assert before == after
    assert json.loads(db.get("c/1999"))["i"] == 1999
    db.put("c/new", '{"_collection":"c"}')
    assert db.contains("c/new")


COMPACT_IN_MEMORY = r"""
import json, quvelon

def resident():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * 4096

db = quvelon.DB()
for i in range(300_000):
    db.put(f"c/{i % 1000}", json.dumps({"_collection": "c", "i": i, "pad": "x" * 100}))
grown = resident()
db.compact()
print(json.dumps({"grown": grown, "compacted": resident(), "last": json.loads(db.get("c/999"))["i"],
                  "count": db.node_count()}))
"""


def test_compacting_an_in_memory_database_gives_back_overwritten_payloads():
    # A fresh process, so that its resident size is this workload's alone.
    out = subprocess.run([sys.executable, "-c", COMPACT_IN_MEMORY], capture_output=True, text=True,
                         timeout=120, check=True).stdout
    r = json.loads(out)
    assert (r["last"], r["count"]) == (299_999, 1000)
    # About 40 MB of dead payload bytes were written.
    assert r["grown"] - r["compacted"] > 25 << 20, r


def test_memory_report_grows_with_the_data(db):
    empty = db.memory_report()
    db.put_many([(f"c/{i}", '{"_collection":"c"}') for i in range(1000)])
    db.link_many([(f"c/{i}", f"c/{i + 1}", "next") for i in range(999)])
    full = db.memory_report()
    assert set(full) == MEMORY_KEYS
    for key in ("nodes.map (NodeData inline)", "nodes.strings (slug+collection heap)",
                "collections", "edge_adjacency"):
        assert full[key] > empty[key], key
    assert full["vector_store (id index + mmap)"] == 0 and full["bm25_index (in-RAM postings)"] == 0
    for i in range(50):
        db.put_vector(f"c/{i}", "emb", [float(i), 1.0, 2.0])
        db.put(f"d/{i}", '{"_collection":"d","body":"red fox %d"}' % i)
    stored = db.memory_report()
    assert stored["vector_store (id index + mmap)"] >= 50 * 3 * 4
    db.execute("CREATE INDEX ON c USING hnsw (emb)")
    db.execute("CREATE INDEX ON d USING bm25 (body)")
    indexed = db.memory_report()
    # 50 vectors of three floats and their HNSW links in the graph, the postings at least; the
    # graph's copy of each vector is the only one.
    assert indexed["hnsw_graph (fat)"] >= 50 * (3 * 4 + 24)
    assert indexed["vector_store (id index + mmap)"] < stored["vector_store (id index + mmap)"]
    assert indexed["bm25_index (in-RAM postings)"] > 0
