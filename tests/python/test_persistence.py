"""Database directories: open, close and reopen, crash recovery, the directory
lock, read-only opens and compaction."""
import json
import os
import subprocess
import sys
import textwrap

import pytest

import quvelon
from manifest_relist import relist
from test_parallel_twin import opened


def fill(db):
    db.put("people/ann", '{"_collection":"people","_key":"ann","age":31}')
    db.put("people/bob", '{"_collection":"people","_key":"bob","age":27}')
    db.put("cities/oslo", '{"_collection":"cities","_key":"oslo"}')
    db.link("people/ann", "people/bob", "knows")
    db.link_meta("people/bob", "cities/oslo", "visited", '{"_key":"v1","times":3}')
    db.put_vector("people/ann", "emb", [1.0, 0.5])
    db.remove("people/gone")


def state(db):
    docs = {}
    for slug in db.all_slugs():
        doc = json.loads(db.get(slug))
        docs[slug] = {k: v for k, v in doc.items()}
    edges = sorted(
        (e.from_slug, e.to_slug, e.edge_type, e.meta_json)
        for slug in docs
        for e in db.edges_from(slug)
    )
    return docs, edges, db.get_vector("people/ann", "emb")


def test_write_close_reopen_gives_the_same_data(tmp_path):
    path = str(tmp_path / "db")
    with quvelon.DB(path) as db:
        fill(db)
        before = state(db)
    assert sorted(os.listdir(path)) == ["db.lock", "gin.bin", "payloads.bin", "wal.log"]
    with open(os.path.join(path, "wal.log"), "rb") as f:
        assert f.read(4) == b"QVWB"
    with quvelon.DB(path) as db:
        assert state(db) == before
        db.compact()
        assert state(db) == before
    assert not os.path.exists(os.path.join(path, "wal.old"))
    with open(os.path.join(path, "snapshot.json"), "rb") as f:
        assert f.read(8) == b"QVSNAP\0\0"
    # After compaction the log holds only its header.
    assert os.path.getsize(os.path.join(path, "wal.log")) == 8
    with quvelon.DB(path) as db:
        assert state(db) == before
        db.put("people/cid", '{"_collection":"people","_key":"cid"}')
    with quvelon.DB(path) as db:
        assert db.contains("people/cid")
        assert state(db)[0].keys() == before[0].keys() | {"people/cid"}


def test_acknowledged_writes_survive_a_killed_process(tmp_path):
    path = str(tmp_path / "db")
    script = textwrap.dedent(
        f"""
        import os, quvelon
        db = quvelon.DB({path!r})
        for i in range(50):
            db.put("n/%d" % i, '{{"_collection":"n","_key":"%d","i":%d}}' % (i, i))
        db.link("n/1", "n/2", "next")
        db.compact()
        db.put("n/late", '{{"_collection":"n","_key":"late"}}')
        db.remove("n/3")
        db.put_vector("n/1", "emb", [0.25])
        os._exit(0)
        """
    )
    env = dict(os.environ)
    subprocess.run([sys.executable, "-c", script], check=True, env=env)
    with quvelon.DB(path) as db:
        assert db.node_count() == 50
        assert db.contains("n/late") and not db.contains("n/3")
        assert json.loads(db.get("n/7"))["i"] == 7
        assert [(e.to_slug, e.edge_type) for e in db.edges_from("n/1")] == [("n/2", "next")]
        assert db.get_vector("n/1", "emb") == [0.25]


def test_a_second_opener_of_a_locked_directory_is_refused(tmp_path):
    path = str(tmp_path / "db")
    first = quvelon.DB(path)
    first.put("a/x", '{"_collection":"a","_key":"x"}')
    for opener in (quvelon.DB, quvelon.DB.open_paged):
        with pytest.raises(IOError) as err:
            opener(path)
        assert err.value.args == ("database is locked by another process",)
    # A reader needs no lock, sees the acknowledged write, refuses writes and
    # logs nothing.
    size = os.path.getsize(os.path.join(path, "wal.log"))
    ro = quvelon.DB.open_read_only(path)
    assert ro.contains("a/x")
    with pytest.raises(OSError) as err:
        ro.put("a/y", '{"_collection":"a","_key":"y"}')
    assert err.value.args == ("quvelon: cannot write to a database opened read-only",)
    assert not ro.contains("a/y")
    ro.compact()
    assert os.path.getsize(os.path.join(path, "wal.log")) == size
    assert not os.path.exists(os.path.join(path, "snapshot.json"))
    ro.close()
    first.close()
    second = quvelon.DB(path)
    assert not second.contains("a/y")
    # Released without close: the lock goes with the object.
    del second
    quvelon.DB(path).close()


@pytest.mark.parametrize("kind", ["flock", "lockf"])
def test_a_process_holding_either_kind_of_lock_keeps_a_writer_out(tmp_path, kind):
    path = tmp_path / "db"
    quvelon.DB(str(path)).close()
    holder = subprocess.Popen(
        [
            sys.executable,
            "-c",
            textwrap.dedent(
                f"""
                import fcntl, sys
                f = open({str(path / "db.lock")!r}, "a")
                fcntl.{kind}(f, fcntl.LOCK_EX | fcntl.LOCK_NB)
                print("held", flush=True)
                sys.stdin.read()
                """
            ),
        ],
        stdin=subprocess.PIPE,
        stdout=subprocess.PIPE,
        text=True,
    )
    try:
        assert holder.stdout.readline() == "held\n"
        for opener in (quvelon.DB, quvelon.DB.open_paged):
            with pytest.raises(IOError) as err:
                opener(str(path))
            assert err.value.args == ("database is locked by another process",)
        quvelon.DB.open_read_only(str(path)).close()
    finally:
        holder.communicate("")
    # The lock went with the process.
    quvelon.DB(str(path)).close()


def test_a_file_size_limit_below_the_logs_spare_refuses_no_write(tmp_path):
    # The log keeps about 1 MiB of zeros ahead of its frames; under a limit
    # on the size of a file that leaves no room for them, puts that fit are
    # written all the same (the zeros that fitted are not kept to fill the
    # room), and survive a reopen under the same limit.
    path = str(tmp_path / "db")
    script = textwrap.dedent(
        f"""
        import os, resource, signal, quvelon
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (900 * 1024, 900 * 1024))
        for round in range(2):
            db = quvelon.DB({path!r})
            for i in range(20):
                db.put("n/%d-%d" % (round, i), '{{"_collection":"n","v":%d}}' % i)
            print(os.path.getsize(os.path.join({path!r}, "wal.log")) < 64 * 1024)
            db.close()
        db = quvelon.DB({path!r})
        print(db.node_count())
        """
    )
    out = subprocess.run([sys.executable, "-c", script], check=True, capture_output=True, text=True)
    assert out.stdout.split() == ["True", "True", "40"]
    assert os.path.getsize(os.path.join(path, "wal.log")) < 900 * 1024


def test_opening_refusals(tmp_path):
    regular = tmp_path / "file"
    regular.write_text("x")
    with pytest.raises(IOError):
        quvelon.DB(str(regular))
    newer = tmp_path / "newer"
    newer.mkdir()
    (newer / "snapshot.json").write_bytes(
        b"QVSNAP\0\0" + (4).to_bytes(8, "little") + b'{"version":3,"nodes":[],"edges":[]}'
    )
    with pytest.raises(IOError) as err:
        quvelon.DB(str(newer))
    assert err.value.args[0].endswith("manifest.json`: missing, though the directory holds snapshot.json")
    relist(str(newer), "snapshot.json")
    with pytest.raises(IOError) as err:
        quvelon.DB(str(newer))
    assert "snapshot format v4; this build supports up to v3" in err.value.args[0]
    # The failed open released the lock.
    (newer / "snapshot.json").write_bytes(b"{}")
    relist(str(newer), "snapshot.json")
    with pytest.raises(IOError) as err:
        quvelon.DB(str(newer))
    assert err.value.args[0].startswith("missing field `version`")
    with pytest.raises(TypeError):
        quvelon.DB.open_read_only(5)


def test_in_memory_and_missing_directories(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    db = quvelon.DB()
    db.put("a/x", '{"_collection":"a","_key":"x"}')
    db.compact()
    db.close()
    assert os.listdir(tmp_path) == []
    # A read-only open writes nothing, so a missing directory is an error.
    with pytest.raises(IOError, match="read-only: no such directory"):
        quvelon.DB.open_read_only(str(tmp_path / "new" / "deep"))
    assert os.listdir(tmp_path) == []
    class Sub(quvelon.DB):
        pass
    paged = Sub.open_paged(str(tmp_path / "p"))
    assert type(paged) is quvelon.DB
    paged.close()


def _fill(db):
    db.put("a/x", '{"_collection":"a","_key":"x","n":1}')
    db.put("a/y", '{"_collection":"a","_key":"y","n":2}')
    db.link("a/x", "a/y", "self")
    db.link_meta("a/x", "a/y", "w", '{"k":1}')


def _state(db):
    return (
        db.node_count(),
        db.edge_count(),
        db.get("a/x"),
        sorted((h.to_slug, h.edge_type, h.meta_json) for h in db.edges_from("a/x")),
    )


def _interrupted_compaction(tmp_path):
    """A directory as a compaction leaves it when it stops just after its
    commit (the log moved to wal.old, nothing renamed yet), and the state the
    compaction would have produced."""
    import shutil

    path = tmp_path / "db"
    with quvelon.DB(str(path)) as db:
        _fill(db)
        db.compact()  # the old generation has topology files too
        # a node stored again: the payload rewrite drops its old bytes, so payloads.bin
        # differs between the generations (appends alone would leave it as it is)
        db.put("a/x", '{"_collection":"a","_key":"x","n":3}')
        db.put("a/z", '{"_collection":"a","_key":"z"}')
        db.link("a/y", "a/z", "self")
        expected = _state(db)
    before = tmp_path / "before"
    shutil.copytree(path, before)
    with quvelon.DB(str(path)) as db:
        db.compact()
    for f in path.iterdir():
        if f.name in ("wal.log", "db.lock"):
            continue
        if not (before / f.name).exists() or (before / f.name).read_bytes() != f.read_bytes():
            shutil.copy(f, before / (f.name + ".tmp"))
    (before / "wal.log").rename(before / "wal.old")
    return before, expected


def test_an_interrupted_compaction_neither_loses_nor_repeats_entries(tmp_path):
    committed, expected = _interrupted_compaction(tmp_path)
    staged = sorted(f.name for f in committed.iterdir() if f.name.endswith(".tmp"))
    assert "nodes.bin.tmp" in staged and "payloads.bin.tmp" in staged

    # Past the commit: a read-only open reads the staged files and changes nothing.
    with quvelon.DB.open_read_only(str(committed)) as ro:
        assert _state(ro) == expected
    assert sorted(f.name for f in committed.iterdir() if f.name.endswith(".tmp")) == staged

    # Stopped part way through the renames: the open finishes them.
    (committed / "nodes.bin.tmp").rename(committed / "nodes.bin")
    (committed / "payloads.bin.tmp").rename(committed / "payloads.bin")
    with quvelon.DB(str(committed)) as db:
        assert _state(db) == expected
    names = sorted(f.name for f in committed.iterdir())
    assert "wal.old" not in names and not any(n.endswith(".tmp") for n in names)
    with quvelon.DB(str(committed)) as db:
        assert _state(db) == expected

    # Stopped after every rename, before the new log: wal.old is already
    # folded into the files and must not be replayed again.
    log = committed / "wal.log"
    log.rename(committed / "wal.old")
    with quvelon.DB(str(committed)) as db:
        assert _state(db) == expected
    assert not (committed / "wal.old").exists()


def test_a_compaction_stopped_before_its_commit_leaves_the_old_files(tmp_path):
    path = tmp_path / "db"
    with quvelon.DB(str(path)) as db:
        _fill(db)
        db.compact()
        db.put("a/z", '{"_collection":"a","_key":"z"}')
        expected = _state(db)
    # Staged files half written; the log never moved.
    for name in ("snapshot.json.tmp", "nodes.bin.tmp", "payloads.bin.tmp", "slugs.bin.tmp"):
        (path / name).write_bytes(b"QVSNAP\0\0" + b"\3" + b"\0" * 7 + b"{garbage")
    (path / "notes.tmp").write_bytes(b"not ours")
    with quvelon.DB.open_read_only(str(path)) as ro:
        assert _state(ro) == expected
    with quvelon.DB(str(path)) as db:
        assert _state(db) == expected
    names = sorted(f.name for f in path.iterdir() if f.name.endswith(".tmp"))
    assert names == ["notes.tmp"]


def test_compact_statement_and_wal_format(tmp_path):
    path = tmp_path / "db"
    with quvelon.DB(str(path)) as db:
        db.put("a/x", '{"_collection":"a","_key":"x"}')
        db.execute("SET WAL_FORMAT = json")
        assert (path / "wal.log").read_bytes()[:4] == b"QVWJ"
        db.put("a/y", '{"_collection":"a","_key":"y"}')
        db.execute("COMPACT")
        assert (path / "snapshot.json").exists()
    with quvelon.DB(str(path)) as db:
        assert db.node_count() == 2
        assert (path / "wal.log").read_bytes()[:4] == b"QVWJ"


@pytest.mark.parametrize("mode", ["logical", "physical"])
def test_transactions_across_reopen(tmp_path, mode):
    path = str(tmp_path / "db")
    with quvelon.DB(path) as db:
        db.execute(f"SET WAL_MODE = {mode}")
        db.execute("INSERT INTO p (_key, age) VALUES ('a', 1), ('b', 2)")
        db.execute("BEGIN")
        db.execute("CREATE INDEX ON p USING btree (age)")
        db.execute("UPDATE p SET age = 10 WHERE _key = 'a'")
        db.execute("DELETE FROM p WHERE _key = 'b'")
        db.execute("INSERT INTO p (_key, age) VALUES ('c', 3)")
        assert db.execute("COMMIT") == 4

        db.execute("BEGIN")
        db.execute("INSERT INTO p (_key, age) VALUES ('rolled', 4)")
        db.execute("UPDATE p SET age = 99 WHERE _key = 'a'")
        db.execute("ROLLBACK")

        # Left open at close: its statements never ran.
        db.execute("BEGIN")
        db.execute("INSERT INTO p (_key, age) VALUES ('open', 5)")

    with quvelon.DB(path) as db:
        assert sorted(db.all_slugs()) == ["p/a", "p/c"]
        assert json.loads(db.get("p/a"))["age"] == 10
        # The index declared inside the transaction is there too.
        assert db.execute("DROP INDEX IF EXISTS ON p USING btree (age)") == 1
        # A new transaction after the reopen commits as usual.
        db.execute("BEGIN")
        db.execute("INSERT INTO p (_key, age) VALUES ('d', 6)")
        db.execute("COMMIT")
    with quvelon.DB(path) as db:
        assert sorted(db.all_slugs()) == ["p/a", "p/c", "p/d"]


def test_files_the_data_lives_in_are_never_recreated_empty(tmp_path):
    path = tmp_path / "db"
    with quvelon.DB(str(path)) as db:
        fill(db)
        db.compact()
    payloads = (path / "payloads.bin").read_bytes()
    (path / "payloads.bin").unlink()
    relist(str(path), "payloads.bin")  # the snapshot alone points into the file
    for open_ in (quvelon.DB, quvelon.DB.open_paged, quvelon.DB.open_read_only):
        with pytest.raises(IOError, match=r"payloads\.bin`: missing"):
            open_(str(path))
    assert not (path / "payloads.bin").exists()
    # Cut short, it is refused by the nodes that point past its end.
    (path / "payloads.bin").write_bytes(payloads[: len(payloads) // 2])
    relist(str(path), "payloads.bin")
    with pytest.raises(IOError, match=r"nodes\.bin is damaged: .*past the end of payloads\.bin"):
        quvelon.DB(str(path))
    # Topology files without a snapshot that do not load fail the open, rather
    # than opening empty for a compaction to replace them.
    (path / "payloads.bin").write_bytes(payloads)
    (path / "snapshot.json").unlink()
    (path / "slugs.bin").write_bytes(b"QVSLUG\0\0\2\0\0\0\0\0\0\0")
    relist(str(path), "payloads.bin", "snapshot.json", "slugs.bin")
    with pytest.raises(IOError, match="slugs.bin is damaged"):
        quvelon.DB(str(path))
    assert (path / "nodes.bin").stat().st_size > 24


def test_manifest_refuses_files_that_differ_from_it(tmp_path):
    path = tmp_path / "db"
    with quvelon.DB(str(path)) as db:
        fill(db)
        db.compact()
        want = state(db)
    snap = bytearray((path / "snapshot.json").read_bytes())
    i = snap.index(b'"version":3')
    snap[i + 10:i + 11] = b"2"  # still a snapshot the reader accepts
    (path / "snapshot.json").write_bytes(bytes(snap))
    for open_ in (quvelon.DB, quvelon.DB.open_paged, quvelon.DB.open_read_only):
        with pytest.raises(IOError) as err:
            open_(str(path))
        assert err.value.args[0] == (f"quvelon: damaged file `{path / 'snapshot.json'}`: "
                                     "CRC-32 differs from manifest.json")
    snap[i + 10:i + 11] = b"3"
    (path / "snapshot.json").write_bytes(bytes(snap))
    # payloads.bin grows after a compaction: longer than listed is fine.
    with quvelon.DB(str(path)) as db:
        db.put("people/cy", '{"_collection":"people","_key":"cy"}')
        want[0]["people/cy"] = json.loads(db.get("people/cy"))
    for open_ in (quvelon.DB, quvelon.DB.open_paged, quvelon.DB.open_read_only):
        with open_(str(path)) as db:
            assert state(db) == want
    (path / "manifest.json").write_bytes(b'{"version":1')
    with pytest.raises(IOError, match=r"damaged file `.*manifest\.json`"):
        quvelon.DB(str(path))


def test_an_empty_log_frame_is_cut_like_any_damaged_frame(tmp_path):
    import zlib

    path = tmp_path / "db"
    with quvelon.DB(str(path)) as db:
        db.put("a/x", '{"_collection":"a","_key":"x"}')
    log = path / "wal.log"
    good = log.read_bytes()
    empty_len = (0).to_bytes(4, "little")
    log.write_bytes(good + zlib.crc32(empty_len).to_bytes(4, "little") + empty_len)
    with quvelon.DB(str(path)) as db:
        assert db.node_count() == 1
    assert log.read_bytes() == good


def test_a_name_too_long_for_the_topology_files_fails_compaction_and_loses_nothing(tmp_path):
    long_name = "c" * 70000
    db = quvelon.DB(str(tmp_path))
    db.put("k", json.dumps({"_collection": long_name, "_key": "k", "v": 1}))
    with pytest.raises(OSError, match="name of 70000 bytes .* use a shorter name"):
        db.compact()
    assert json.loads(db.get("k"))["v"] == 1
    db.close()
    db = quvelon.DB(str(tmp_path))
    assert json.loads(db.get("k"))["v"] == 1
    db.close()


def test_replay_on_many_threads_answers_as_one_thread(tmp_path):
    # A log of many runs of frames: puts, re-puts, removes, edges, statements,
    # a committed transaction across runs, one left open at the end. Copies of
    # it reopened with one thread and with the whole pool hold the same nodes
    # in the same order and leave the same file bytes.
    path = tmp_path / "db"
    with quvelon.DB(str(path)) as db:
        for i in range(3000):
            db.put(f"d/k{i}", json.dumps({"_collection": "d", "_key": f"k{i}", "n": i, "t": "x" * (i % 97)}))
        db.put_many([(f"d/k{i}", json.dumps({"_collection": "d", "_key": f"k{i}", "n": -i})) for i in range(0, 3000, 7)])
        for i in range(0, 3000, 11):
            db.remove(f"d/k{i}")
        for i in range(1, 800):
            db.link(f"d/k{i}", f"d/k{i + 1}", "next")
        db.execute("UPDATE d SET m = 1 WHERE n > 2900")
        db.execute("BEGIN")
        db.execute("INSERT INTO e (_key, v) VALUES " + ", ".join(f"('e{i}', {i})" for i in range(700)))
        db.execute("DELETE FROM d WHERE n < 5")
        db.execute("COMMIT")
        db.execute("BEGIN")
        db.execute("INSERT INTO e (_key, v) VALUES ('open', 1)")
    twins = []
    for threads in ("1", "0"):
        copy = tmp_path / f"db{threads}"
        os.mkdir(copy)
        for name in os.listdir(path):
            if name != "db.lock":
                (copy / name).write_bytes((path / name).read_bytes())
        old = os.environ.get("QUVELON_THREADS")
        os.environ["QUVELON_THREADS"] = threads
        try:
            db = quvelon.DB(str(copy))
        finally:
            if old is None:
                os.environ.pop("QUVELON_THREADS", None)
            else:
                os.environ["QUVELON_THREADS"] = old
        with db:
            rows = [(h.slug, h.payload) for h in db.query("SELECT * FROM d")]
            rows += [(h.slug, h.payload) for h in db.query("SELECT * FROM e")]
            edges = [(e.from_slug, e.to_slug) for i in range(800) for e in db.edges_from(f"d/k{i}")]
        files = {name: (copy / name).read_bytes() for name in ("payloads.bin", "wal.log")}
        twins.append((rows, edges, files))
    assert twins[0] == twins[1]
    docs = {slug: json.loads(text) for slug, text in twins[0][0]}
    assert docs["e/e699"]["v"] == 699 and "e/open" not in docs and "d/k0" not in docs
    assert "d/k7" not in docs and docs["d/k2999"]["m"] == 1 and docs["d/k8"]["n"] == 8 and "m" not in docs["d/k8"]


def test_open_after_compact_on_many_threads_answers_as_one_thread(tmp_path):
    # Collections first used in an order unlike their names, interleaved, a node
    # in none, slugs of many lengths (one longer than a slug chunk), re-puts that
    # move members to the end of their lists. Copies of the compacted directory
    # opened on one thread and split into runs of one node hold the same nodes,
    # slugs and members in the same order, go on the same way after writes, and
    # compact into the same bytes.
    path = tmp_path / "db"
    colls = ["zeta", "alpha", "mid", "beta"]
    want = {"loose"}
    with quvelon.DB(str(path)) as db:
        for i in range(4000):
            c = colls[(i * 7 // 5) % 4] if i >= 3 else colls[i]
            key = f"k{i}" + ("x" * (i % 37)) + ("\u00fc" if i % 9 == 0 else "")
            if i == 1234:
                key += "y" * 300_000
            db.put(f"{c}/{key}", json.dumps({"_collection": c, "_key": key, "n": i}))
            want.add(f"{c}/{key}")
        db.put("loose", json.dumps({"n": -1}))
        for i in range(0, 4000, 13):
            db.put(f"alpha/k{i}", json.dumps({"_collection": "alpha", "_key": f"k{i}", "again": i}))
            want.add(f"alpha/k{i}")
        for i in range(1, 300):
            db.link(f"alpha/k{i}", f"alpha/k{i + 13}", "next")
        db.compact()
    twins = []
    for threads, parallel_min in (("1", None), ("8", "1")):
        copy = tmp_path / f"db{threads}"
        os.mkdir(copy)
        for name in os.listdir(path):
            if name != "db.lock":
                (copy / name).write_bytes((path / name).read_bytes())
        db = opened(threads, parallel_min, lambda: quvelon.DB(str(copy)))
        with db:
            seen = [db.all_slugs(), db.collection_names(), db.node_count()]
            seen += [[(h.slug, h.payload) for h in db.query(f"SELECT * FROM {c}")] for c in colls]
            seen.append([(e.from_slug, e.to_slug) for i in range(300) for e in db.edges_from(f"alpha/k{i}")])
            seen.append(db.memory_report())
            db.compact()
            files = {name: (copy / name).read_bytes() for name in sorted(os.listdir(copy)) if name != "db.lock"}
            files["manifest.json"] = json.loads(files["manifest.json"])
            del files["manifest.json"]["created_unix"]  # the second it was written
            seen.append(files)
            db.put("alpha/k26", json.dumps({"_collection": "alpha", "_key": "k26", "later": 1}))
            db.put("zeta/new", json.dumps({"_collection": "zeta", "_key": "new"}))
            db.remove("mid/k2")
            seen += [db.all_slugs()] + [[h.slug for h in db.query(f"SELECT * FROM {c}")] for c in colls]
        twins.append(seen)
    assert twins[0] == twins[1]
    # What the reopened state compacts into is what the first compaction wrote.
    files = twins[0][-len(colls) - 2]
    for name in ("nodes.bin", "slugs.bin", "idx.bin", "collections.bin", "adj_fwd.bin", "snapshot.json"):
        assert files[name] == (path / name).read_bytes(), name
    slugs = twins[0][0]
    assert sorted(slugs) == sorted(want) and any(len(s) > 300_000 for s in slugs)
    alpha = [s for s, _ in twins[0][3 + colls.index("alpha")]]
    assert alpha[-1] == "alpha/k3991" and "alpha/k0" in alpha[-308:]
