"""Damaged database files are refused, never served.

Every file of a compacted directory is damaged in turn (truncated, bits flipped,
bytes overwritten or zeroed, deleted) and the directory opened with DB(path),
DB.open_read_only and DB.open_paged. Each open must either answer exactly as the
undamaged directory does or raise OSError; none may hang or crash. The trials
run in a worker process with a time limit each. QUVELON_DAMAGE_TRIALS=N runs N
trials of each kind per file instead of the few that CI runs, and prints the
counts."""

import json
import os
import random
import select
import shutil
import subprocess
import sys

import pytest

from quvelon import DB

TRIAL_SECONDS = 20
MODES = ("path", "read_only", "paged")
KINDS = ("truncate", "flip", "overwrite", "zero", "delete")


def build_fixture(root):
    """A compacted directory with every file kind, then a few logged writes.

    Returns a copy of the directory after the compaction and after each
    logged write: a damaged log may keep any prefix of its entries, every
    other file none but the last."""
    path = root / "live"
    copies = []
    with DB(str(path)) as db:
        db.execute("CREATE TABLE p (_key TEXT PRIMARY KEY, name TEXT, age INTEGER, bio TEXT)")
        for i in range(24):
            db.execute("INSERT INTO p (_key, name, age, bio) VALUES ($1, $2, $3, $4)",
                       [f"k{i}", f"name {i}", 20 + i * 2, f"likes {['apples', 'pears', 'figs'][i % 3]} and tea"])
        for i in range(6):
            doc = {"_collection": "pl", "_key": f"s{i}", "n": i,
                   "geometry": {"type": "Point", "coordinates": [20 + i * 0.01, 10]}}
            db.put(f"pl/s{i}", json.dumps(doc))
            db.put_vector(f"pl/s{i}", "emb", [1.0, float(i)])
        db.execute("CREATE INDEX ON p USING btree (age)")
        db.execute("CREATE INDEX ON p USING gin (name)")
        db.execute("CREATE INDEX ON p USING search (bio)")
        db.execute("CREATE INDEX ib ON p USING bm25 (bio)")
        db.execute("CREATE INDEX ON pl USING hnsw (emb)")
        for i in range(0, 24, 3):
            db.link(f"p/k{i}", f"p/k{(i + 1) % 24}", "knows")
            db.link_meta(f"p/k{i}", f"pl/s{i % 6}", "visited", json.dumps({"when": 2000 + i}))
        db.compact()
        writes = [lambda: None]
        for step in range(2):
            writes.append(lambda step=step: db.put(
                f"p/w{step}", json.dumps({"_collection": "p", "_key": f"w{step}", "age": 50 + step})))
            writes.append(lambda step=step: db.link(f"p/w{step}", "p/k0", "knows"))
        for i, write in enumerate(writes):
            write()
            copies.append(root / f"prefix{i}")
            shutil.copytree(path, copies[-1], ignore=shutil.ignore_patterns("db.lock"))
    return copies


def answers(db):
    """Everything a caller can read from the fixture, in a stable order."""
    def rows(sql):
        return sorted(h.payload for h in db.query(sql))

    slugs = sorted(db.all_slugs())
    return repr((
        [(s, db.get(s)) for s in slugs],
        [(s, sorted((h.to_slug, h.edge_type, h.meta_json) for h in db.edges_from(s))) for s in slugs],
        [(s, sorted((h.from_slug, h.edge_type) for h in db.edges_to(s))) for s in slugs],
        [(s, db.get_vector(s, "emb")) for s in slugs],
        rows("SELECT _key FROM p WHERE age >= 40"),
        rows("SELECT _key FROM p WHERE name LIKE '%me 1%'"),
        rows("SELECT _key FROM p WHERE SEARCH('pears')"),
        db.bm25_search("bio", "figs tea", 30),
        [h.slug for h in db.query("SELECT n FROM pl ORDER BY emb <-> [1.0, 2.2] LIMIT 3")],
        rows("SELECT n FROM pl WHERE ST_DWITHIN(geometry, POINT(20 10), 2500)"),
        rows("SELECT COUNT(*) AS c FROM p"),
    ))


def open_mode(path, mode):
    if mode == "paged":
        return DB.open_paged(path)
    if mode == "read_only":
        return DB.open_read_only(path)
    return DB(path)


def worker():
    """Reads one trial per line ([path, mode]) and answers each with one line."""
    for line in sys.stdin:
        path, mode = json.loads(line)
        try:
            with open_mode(path, mode) as db:
                out = {"answers": answers(db)}
        except OSError as e:
            out = {"refused": str(e)}
        except BaseException as e:  # noqa: BLE001 - every other outcome is reported
            out = {"other": f"{type(e).__name__}: {e}"}
        sys.stdout.write(json.dumps(out) + "\n")
        sys.stdout.flush()


class Worker:
    """One long-lived worker process; restarted after a hang or a crash."""

    def __init__(self):
        self.proc = None

    def start(self):
        code = "import sys; sys.path.insert(0, sys.argv[1]); import test_damage_trials as t; t.worker()"
        self.proc = subprocess.Popen(
            [sys.executable, "-c", code, os.path.dirname(os.path.abspath(__file__))],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)

    def run(self, path, mode):
        if self.proc is None or self.proc.poll() is not None:
            self.start()
        self.proc.stdin.write(json.dumps([path, mode]) + "\n")
        self.proc.stdin.flush()
        ready, _, _ = select.select([self.proc.stdout], [], [], TRIAL_SECONDS)
        if not ready:
            self.stop()
            return {"hang": True}
        line = self.proc.stdout.readline()
        if not line:
            self.stop()
            return {"other": "worker died"}
        return json.loads(line)

    def stop(self):
        if self.proc is not None:
            self.proc.kill()
            self.proc.wait()
            self.proc = None


def damage(path, kind, rng):
    size = os.path.getsize(path)
    if kind == "delete":
        os.remove(path)
        return "delete"
    if size == 0:
        return None
    with open(path, "r+b") as f:
        if kind == "truncate":
            at = rng.choice([0, size - 1, rng.randrange(size)])
            f.truncate(at)
            return f"truncate {at}"
        at = rng.randrange(size)
        if kind == "flip":
            f.seek(at)
            byte = f.read(1)[0] ^ (1 << rng.randrange(8))
            f.seek(at)
            f.write(bytes([byte]))
            return f"flip at {at}"
        n = min(size - at, rng.randint(1, 32))
        f.seek(at)
        if kind == "zero":
            f.write(b"\0" * n)
            return f"zero {n} at {at}"
        f.write(bytes(rng.randrange(256) for _ in range(n)))
        return f"overwrite {n} at {at}"


@pytest.fixture(scope="module")
def fixture_dirs(tmp_path_factory):
    return build_fixture(tmp_path_factory.mktemp("damage"))


def test_every_damaged_file_is_refused_or_read_exactly(fixture_dirs, tmp_path):
    base = fixture_dirs[-1]
    per_kind = int(os.environ.get("QUVELON_DAMAGE_TRIALS", "0"))
    rng = random.Random(int(os.environ.get("QUVELON_DAMAGE_SEED", "22")))
    files = sorted(os.listdir(base))
    assert {"payloads.bin", "snapshot.json", "manifest.json", "wal.log", "gin.bin", "search.bin",
            "nodes.bin", "edgemeta.bin", "spatial.bin", "bm25.bin",
            "spatialgrid.bin"} <= set(files)
    assert any(n.startswith("fieldidx_") for n in files)

    worker_proc = Worker()
    # The undamaged answers of each mode, after each prefix of the log.
    states = {}
    for mode in MODES:
        states[mode] = []
        for d in fixture_dirs:
            trial = tmp_path / "undamaged"
            shutil.copytree(d, trial)
            got = worker_proc.run(str(trial), mode)
            shutil.rmtree(trial)
            assert "answers" in got, (mode, got)
            states[mode].append(got["answers"])
    counts = {"equal": 0, "refused": 0, "silent": 0, "hang": 0, "other": 0, "prefix": 0}
    failures = []
    # CI: one trial of each kind per file, and a second bit flip.
    trials = [("delete", 0)] + [(k, i) for k in KINDS[:-1] for i in range(per_kind or 1)]
    if not per_kind:
        trials.append(("flip", 1))
    try:
        for name in files:
            for kind, i in trials:
                damaged = tmp_path / f"d_{name}_{kind}_{i}"
                shutil.copytree(base, damaged)
                what = damage(damaged / name, kind, rng)
                for mode in MODES if what else ():
                    trial = tmp_path / f"t_{mode}"
                    shutil.copytree(damaged, trial)
                    got = worker_proc.run(str(trial), mode)
                    shutil.rmtree(trial, ignore_errors=True)
                    if "refused" in got:
                        counts["refused"] += 1
                    elif "hang" in got:
                        counts["hang"] += 1
                        failures.append((name, what, mode, "hang"))
                    elif "other" in got:
                        counts["other"] += 1
                        failures.append((name, what, mode, got["other"]))
                    elif got["answers"] == states[mode][-1]:
                        counts["equal"] += 1
                    elif name == "wal.log" and got["answers"] in states[mode]:
                        counts["prefix"] += 1  # the entries before the damage
                    else:
                        counts["silent"] += 1
                        failures.append((name, what, mode, "opened with other answers"))
                shutil.rmtree(damaged, ignore_errors=True)
    finally:
        worker_proc.stop()
    if per_kind:
        print(f"\ndamage trials: {sum(counts.values())} opens: {counts}")
    assert not failures, failures[:20]


# Other damage beside a deleted manifest.json: without the manifest none of it
# could be told from data, so the open must refuse before reading any of it.
BESIDE_MISSING_MANIFEST = [
    None,
    ("payloads.bin", "halve"),
    ("nodes.bin", "flip"),
    ("snapshot.json", "zero"),
    ("edgemeta.bin", "delete"),
    ("gin.bin", "overwrite"),
]


def test_a_compacted_directory_without_its_manifest_is_refused_in_every_mode(fixture_dirs, tmp_path):
    rng = random.Random(5)
    worker_proc = Worker()
    failures = []
    try:
        for case in BESIDE_MISSING_MANIFEST:
            damaged = tmp_path / "damaged"
            shutil.copytree(fixture_dirs[-1], damaged)
            os.remove(damaged / "manifest.json")
            if case is not None:
                name, kind = case
                if kind == "halve":
                    os.truncate(damaged / name, os.path.getsize(damaged / name) // 2)
                else:
                    damage(damaged / name, kind, rng)
            for mode in MODES:
                trial = tmp_path / f"t_{mode}"
                shutil.copytree(damaged, trial)
                got = worker_proc.run(str(trial), mode)
                shutil.rmtree(trial)
                want = f"quvelon: damaged file `{trial / 'manifest.json'}`: missing, though the directory holds snapshot.json"
                if got.get("refused") != want:
                    failures.append((case, mode, got.get("refused", "opened" if "answers" in got else got)))
            shutil.rmtree(damaged)
    finally:
        worker_proc.stop()
    assert not failures, failures
