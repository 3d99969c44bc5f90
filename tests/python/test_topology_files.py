"""Compaction keeps nodes and edges in the topology files; DB(path) loads them and
DB.open_paged serves them in place, with later writes on top."""

import json

import pytest

from quvelon import DB
from manifest_relist import relist
from test_parallel_twin import opened

TOPOLOGY = ["nodes.bin", "adj_fwd.bin", "adj_rev.bin", "idx.bin", "slugs.bin", "dict.bin",
            "spatial.bin", "edgemeta.bin", "collections.bin"]


def fill(db):
    for i in range(5):
        doc = {"_collection": "pl", "_key": f"k{i}", "n": i,
               "geometry": {"type": "Point", "coordinates": [20 + i * 0.01, 10]}}
        db.put(f"pl/k{i}", json.dumps(doc))
    db.put("p/ann", '{"_collection":"p","_key":"ann","name":"Ann"}')
    db.put("p/bob", '{"_collection":"p","_key":"bob","name":"Bob"}')
    db.put("solo", '{"_collection":"s","_key":"solo"}')
    db.link("p/ann", "pl/k1", "visited")
    db.link("p/ann", "pl/k1", "visited")  # a plain link twice is two edges
    db.link_meta("p/ann", "pl/k2", "visited", '{"when":"2020","stars":4}')
    db.link_meta("p/bob", "p/ann", "knows", '{"_key":"b-a","since":1999}')
    db.link_meta("p/bob", "pl/k3", "knows", '{"_key":"b-a","since":2001}')  # same key: rewritten


def state(db):
    nodes = {s: db.get(s) for s in sorted(db.all_slugs())}
    edges = {s: sorted((h.to_slug, h.edge_type, h.meta_json) for h in db.edges_from(s))
             for s in nodes}
    into = {s: sorted((h.from_slug, h.edge_type) for h in db.edges_to(s)) for s in nodes}
    near = sorted(json.loads(h.payload)["n"] for h in db.query(
        "SELECT n FROM pl WHERE ST_DWITHIN(geometry, POINT(20 10), 2500)"))
    people = sorted(h.slug for h in db.query("SELECT * FROM p"))
    return nodes, edges, into, near, people, db.edge_count() if not paged_view(db) else None


def paged_view(db):
    return getattr(db, "_paged", False)


@pytest.mark.parametrize("opener", ["plain", "paged"])
def test_compacted_directory_reopens_with_everything(tmp_path, opener):
    path = tmp_path / "db"
    with DB(str(path)) as db:
        fill(db)
        expected = state(db)
        db.compact()
        assert state(db) == expected
    for name in TOPOLOGY:
        assert (path / name).exists(), name
    snap = (path / "snapshot.json").read_bytes()[16:]
    assert b'"topology_in_files":true' in snap and b'"nodes":[]' in snap
    open_ = DB if opener == "plain" else DB.open_paged
    with open_(str(path)) as db:
        assert state(db)[:5] == expected[:5]


def test_writes_on_a_paged_database_survive_reopen_and_compaction(tmp_path):
    path = tmp_path / "db"
    with DB(str(path)) as db:
        fill(db)
        db.compact()
    with DB.open_paged(str(path)) as db:
        db.put("p/cy", '{"_collection":"p","_key":"cy","name":"Cy"}')
        db.put("p/ann", '{"_collection":"p","_key":"ann","name":"Ann B"}')
        db.remove("solo")
        db.link("p/cy", "p/ann", "knows")
        db.link("p/ann", "p/cy", "knows")
        expected = state(db)
        assert "solo" not in expected[0] and "p/cy" in expected[4]
    with DB.open_paged(str(path)) as db:
        assert state(db)[:5] == expected[:5]
        db.compact()
        assert state(db)[:5] == expected[:5]
    with DB(str(path)) as db:
        assert state(db)[:5] == expected[:5]
    with DB.open_paged(str(path)) as db:
        assert state(db)[:5] == expected[:5]


@pytest.mark.parametrize("name, damage, message", [
    ("nodes.bin", b"QVXXXX\0\0\2\0\0\0\0\0\0\0", "topology: bad or missing magic"),
    ("adj_fwd.bin", b"QVADJF\0\0\3\0\0\0\0\0\0\0", "topology: version 3 newer than supported 2"),
    ("dict.bin", b"QVDICT\0\0", "topology: bad or missing magic"),
    ("collections.bin", b"QVCOLL\0\0\7\0\0\0\0\0\0\0", "topology: version 7 newer than supported 2"),
])
def test_damaged_topology_files_refuse_the_open(tmp_path, name, damage, message):
    path = tmp_path / "db"
    with DB(str(path)) as db:
        fill(db)
        db.compact()
    (path / name).write_bytes(damage)
    relist(str(path), name)  # the header checks on their own
    openers = [DB.open_paged] if name == "collections.bin" else [DB, DB.open_paged, DB.open_read_only]
    for open_ in openers:
        with pytest.raises(IOError) as err:
            open_(str(path))
        # Each failed open released the lock: the next one meets the damage.
        assert err.value.args[0] == message


def test_reopens_after_compaction_and_writes_leave_payloads_bin_as_it_was(tmp_path):
    # The writes after a compaction append to payloads.bin and the log; each
    # reopen replays the log over those bytes and leaves the file unchanged.
    path = tmp_path / "db"
    with DB(str(path)) as db:
        for i in range(3000):
            db.put(f"n/k{i}", json.dumps({"_collection": "n", "_key": f"k{i}", "v": "x" * (i % 50)}))
        db.compact()
        for i in range(0, 3000, 7):
            db.put(f"n/k{i}", json.dumps({"_collection": "n", "_key": f"k{i}", "again": i}))
        db.put("m/new", json.dumps({"_collection": "m", "_key": "new"}))
        db.remove("n/k5")
    before = (path / "payloads.bin").read_bytes()
    for threads, parallel_min in (("1", None), ("8", "1"), ("8", None)):
        with opened(threads, parallel_min, lambda: DB(str(path))) as db:
            assert json.loads(db.get("n/k14"))["again"] == 14 and db.get("n/k5") is None
            assert db.node_count() == 3000
        assert (path / "payloads.bin").read_bytes() == before


def test_the_first_damaged_edge_list_is_reported_on_any_thread_count(tmp_path):
    # Edge lists are read in runs side by side; of two damaged ones, in
    # different runs, the open reports the first in the file, as one thread does.
    path = tmp_path / "db"
    with DB(str(path)) as db:
        for i in range(3000):
            db.put(f"n/k{i}", json.dumps({"_collection": "n", "_key": f"k{i}"}))
        for i in range(0, 2990, 3):
            db.link(f"n/k{i}", f"n/k{i + 7}", "to")
        db.compact()
    image = bytearray((path / "adj_fwd.bin").read_bytes())
    for record in (2500, 1400):
        start = int.from_bytes(image[32 + 8 * record:40 + 8 * record], "little")
        image[start] = 0x7F  # an entry count past the record's end
    (path / "adj_fwd.bin").write_bytes(bytes(image))
    relist(str(path), "adj_fwd.bin")  # the records' own checks
    for threads, parallel_min in (("1", None), ("8", "1"), ("8", "100")):
        with pytest.raises(IOError) as err:
            opened(threads, parallel_min, lambda: DB(str(path)))
        assert err.value.args[0] == "topology: adj_fwd.bin is damaged: record 1400 cannot be decoded"


@pytest.mark.parametrize("listed", [True, False])
def test_a_missing_topology_file_fails_every_open(tmp_path, listed):
    path = tmp_path / "db"
    with DB(str(path)) as db:
        fill(db)
        db.compact()
    keep = tmp_path / "keep"
    for name in TOPOLOGY:
        (path / name).rename(keep)
        if not listed:
            relist(str(path), name)  # the snapshot alone requires it
        for open_ in (DB, DB.open_paged, DB.open_read_only):
            with pytest.raises(IOError) as err:
                open_(str(path))
            assert err.value.args[0].endswith(f"{name}`: missing"), (name, open_)
        keep.rename(path / name)
        if not listed:
            relist(str(path), name)
    with DB.open_paged(str(path)) as db:
        assert len(db.all_slugs()) == 8


def out_edges(db, slug):
    return sorted((h.to_slug, h.edge_type, json.loads(h.meta_json) if h.meta_json else None)
                  for h in db.edges_from(slug))


# Each write changes edges that the paged files hold; `after` is what p/ann's or
# p/bob's out-edges must be from then on.
PAGED_EDGE_WRITES = {
    "unlink": (lambda db: db.unlink("p/ann", "pl/k1", "visited"), "p/ann",
               [("pl/k2", "visited", {"stars": 4, "when": "2020"})]),
    "delete_statement": (lambda db: db.execute("DELETE ('p/ann')-[:visited]->('pl/k2')"), "p/ann",
                         [("pl/k1", "visited", None), ("pl/k1", "visited", None)]),
    "unlink_where": (lambda db: db.unlink_where("p/ann", "pl/k2", "visited", '{"stars":4}'),
                     "p/ann", [("pl/k1", "visited", None), ("pl/k1", "visited", None)]),
    "update_edge": (lambda db: db.update_edge("p/ann", "pl/k2", "visited", "{}", '{"stars":5}'),
                    "p/ann", [("pl/k1", "visited", None), ("pl/k1", "visited", None),
                              ("pl/k2", "visited", {"stars": 5, "when": "2020"})]),
    "keyed_upsert": (lambda db: db.link_meta("p/bob", "pl/k4", "knows", '{"_key":"b-a","since":7}'),
                     "p/bob", [("p/ann", "knows", {"_key": "b-a", "since": 7})]),
}


@pytest.mark.parametrize("write", PAGED_EDGE_WRITES)
def test_edge_writes_on_paged_edges_hold_through_reopen_and_compaction(tmp_path, write):
    path = tmp_path / "db"
    with DB(str(path)) as db:
        fill(db)
        db.compact()
    apply, slug, after = PAGED_EDGE_WRITES[write]
    with DB.open_paged(str(path)) as db:
        apply(db)
        assert out_edges(db, slug) == after
        expected = state(db)[:5]
    with DB.open_paged(str(path)) as db:  # from the log, over the paged files
        assert state(db)[:5] == expected
        db.compact()
        assert state(db)[:5] == expected
    for open_ in (DB, DB.open_paged):
        with open_(str(path)) as db:
            assert out_edges(db, slug) == after
            assert state(db)[:5] == expected


def test_paged_edge_updates_copy_only_the_edges_they_change(tmp_path):
    path = str(tmp_path / "db")
    with DB(path) as db:
        db.put_many([(f"h/{i}", json.dumps({"_collection": "h"})) for i in range(400)])
        db.link_many([("h/0", f"h/{i}", "spoke") for i in range(1, 400)])
        db.link_many([(f"h/{i}", "h/0", "back") for i in range(1, 400)])
        db.link_meta("h/0", "h/1", "spoke", '{"_key":"one","w":1}')
        db.compact()
    with DB.open_paged(path) as db:
        before = db.memory_report()["edge_adjacency"]
        db.link_meta("h/0", "h/1", "spoke", '{"_key":"one","w":2}')
        assert db.update_edge("h/0", "h/1", "spoke", "{}", '{"seen":true}') == 1
        # The hub's 800 paged edges stay in the files.
        assert db.memory_report()["edge_adjacency"] == before
        assert [json.loads(e.meta_json) for e in db.edges_from("h/0") if e.meta_json] == \
            [{"_key": "one", "w": 2, "seen": True}]
        assert db.edge_count() == 799


def test_edges_and_vectors_of_unstored_nodes_survive_compaction(tmp_path):
    path = tmp_path / "db"
    with DB(str(path)) as db:
        db.put("p/ann", '{"_collection":"p","_key":"ann"}')
        db.link("p/ann", "p/later", "knows")              # target not stored yet
        db.link_meta("ghost/a", "p/ann", "likes", '{"w":2}')  # source never stored
        db.link("ghost/a", "ghost/b", "x")                # neither end stored
        db.put_vector("p/later", "emb", [1.0, 2.0])
        db.put_vector("ghost/v", "emb", [3.0])

    def check(db, later_stored=False):
        # A listing names an end that is no stored node as None.
        assert [(h.to_slug, h.edge_type) for h in db.edges_from("p/ann")] == \
            [("p/later" if later_stored else None, "knows")]
        assert [(h.from_slug, h.edge_type) for h in db.edges_to("p/later")] == [("p/ann", "knows")]
        assert sorted((h.to_slug or "", h.edge_type, h.meta_json) for h in db.edges_from("ghost/a")) \
            == [("", "x", None), ("p/ann", "likes", '{"w":2}')]
        assert db.get_vector("p/later", "emb") == [1.0, 2.0]
        assert db.get_vector("ghost/v", "emb") == [3.0]

    with DB(str(path)) as db:
        check(db)
        db.compact()
        check(db)
    for open_ in (DB, DB.open_paged):
        with open_(str(path)) as db:
            check(db)
    with DB(str(path)) as db:
        # The target arrives: its edge is then one between stored nodes.
        db.put("p/later", '{"_collection":"p","_key":"later"}')
        db.compact()
    with DB.open_paged(str(path)) as db:
        check(db, later_stored=True)
        db.compact()
    with DB(str(path)) as db:
        check(db, later_stored=True)
