"""Kill a writing process, at random moments or at chosen file operations:
every acknowledged write is there after the reopen, in every open mode, and
no transaction is there in part.

The child (crash_worker.py) announces each operation before it starts and
acknowledges it when the call returns. The parent keeps the expected state
of the acknowledged operations; the one in flight when the kill came may be
there or not (a transaction whole or not at all, a batch outside a
transaction item by item). Trials run one after the other on the same
directory, so recovery after recovery is exercised. QUVELON_CRASH_TRIALS
sets the number of trials of each test (a handful by default, for CI), and
QUVELON_CRASH_SEED the seed."""
import json
import os
import random
import shutil
import signal
import subprocess
import sys
import time

import quvelon

WORKER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "crash_worker.py")


class State:
    """What a directory holds: documents of "c" (key to value), edge counts
    from sources in "e" to "e/hub", and vectors of the nodes of "v"."""

    def __init__(self, docs=None, edges=None, vecs=None):
        self.docs, self.edges, self.vecs = docs or {}, edges or {}, vecs or {}

    def copy(self):
        return State(dict(self.docs), dict(self.edges), dict(self.vecs))

    def apply(self, op):
        for key, v in op.get("set", {}).items():
            if v is None:
                self.docs.pop(key, None)
            else:
                self.docs[key] = v
        self.edges.update(op.get("edges", {}))
        self.vecs.update(op.get("vec", {}))

    def parts(self):
        return {"set": self.docs, "edges": self.edges, "vec": self.vecs}


def read_state(db, sources):
    """The directory's state as `db` answers it; also checks that the queries
    an index may answer agree with the documents."""
    docs, vecs = {}, {}
    for slug in db.all_slugs():
        if slug.startswith("c/"):
            docs[slug[2:]] = json.loads(db.get(slug))["v"]
        elif slug.startswith("v/"):
            vecs[slug] = db.get_vector(slug, "emb")
    edges = {s: len(db.edges_from(s)) for s in sources}
    found = sorted(json.loads(h.payload)["_key"] for h in db.query("SELECT _key FROM c WHERE v >= 500000"))
    assert found == sorted(k for k, v in docs.items() if v >= 500000), "the query disagrees with the documents"
    near = [h.slug for h in db.query("SELECT _key FROM v ORDER BY emb <-> [60.0, 3.0, 1.0] LIMIT 3")]
    assert len(near) == min(3, len(vecs))
    return State(docs, edges, vecs)


def parse_run(out):
    """The acknowledged operations of a child's output and the one in flight."""
    acked, pending = [], None
    for line in out.decode().splitlines():
        if line.startswith("S "):
            pending = json.loads(line[2:])
        elif line == "A":
            acked.append(pending)
            pending = None
    return acked, pending


def resolve(actual, expected, pending):
    """Compares the reopened state with the expected one (the acknowledged
    operations applied); the pending operation may be there or not, a
    transaction wholly. Returns the state to expect from now on."""
    pend = pending or {}
    for part, want in expected.parts().items():
        got = actual.parts()[part]
        in_flight = pend.get(part, {})
        for key in set(want) | set(got):
            if key not in in_flight:
                assert got.get(key) == want.get(key), f"{part} {key}: {got.get(key)} != {want.get(key)}"
    changed = []
    for part in ("set", "edges", "vec"):
        want, got = expected.parts()[part], actual.parts()[part]
        for key, after in pend.get(part, {}).items():
            before = want.get(key, 0 if part == "edges" else None)
            now = got.get(key, 0 if part == "edges" else None)
            assert now in (before, after), f"{part} {key}: {now} is neither {before} nor {after}"
            if before != after:  # keys whose value did not change tell nothing
                changed.append(now == after)
    if pend.get("atomic"):
        assert all(changed) or not any(changed), f"transaction partly applied: {pending}"
    return actual


def run_trial(path, seed, trial, expected, rng):
    proc = subprocess.Popen(
        [sys.executable, WORKER, path, str(seed), f"t{trial}_"],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        bufsize=0,  # unbuffered: communicate() must see every byte after the first line
    )
    # Wait until the child has opened the directory, then let it write for
    # a random while.
    first = proc.stdout.readline()
    if first != b"R\n":
        proc.kill()
        _, err = proc.communicate()
        raise AssertionError(f"the writer failed to open: {err.decode(errors='replace')}")
    time.sleep(rng.uniform(0.0, 0.25))
    proc.send_signal(signal.SIGKILL)
    out, err = proc.communicate()
    assert b"Traceback" not in err, err.decode(errors="replace")
    acked, pending = parse_run(out)
    for op in acked:
        expected.apply(op)
    return acked, pending


def test_killed_writers_lose_no_acknowledged_write(tmp_path):
    trials = int(os.environ.get("QUVELON_CRASH_TRIALS", "8"))
    seed = int(os.environ.get("QUVELON_CRASH_SEED", str(random.randrange(1 << 30))))
    rng = random.Random(seed)
    path = str(tmp_path / "db")
    expected = State()
    total_acked = 0
    for trial in range(trials):
        # A fresh directory now and then, so that early states recur.
        if trial % 50 == 49:
            path = str(tmp_path / f"db{trial}")
            expected = State()
        acked, pending = run_trial(path, rng.randrange(1 << 30), trial, expected, rng)
        total_acked += len(acked)
        sources = list(expected.edges) + list((pending or {}).get("edges", {}))
        with quvelon.DB(path) as db:  # a failed open fails the test
            try:
                expected = resolve(read_state(db, sources), expected, pending)
            except AssertionError as e:
                raise AssertionError(f"seed {seed}, trial {trial}: {e}") from None
    print(f"crash trials: {trials}, acknowledged operations: {total_acked}, lost: 0, failed opens: 0")


# The ways a crashed directory is opened, read-only first: it changes no file,
# so it sees the directory as the crash left it.
OPEN_MODES = {
    "read_only": quvelon.DB.open_read_only,
    "paged": quvelon.DB.open_paged,
    "read_write": quvelon.DB,
}


def traced_run(path, seed, prefix, ops):
    """Runs the worker to its end with every file operation traced: the road
    (the operation's kind, "open" before the first, "close" after the last)
    and the number of each operation."""
    env = dict(os.environ, QUVELON_IO_TRACE="1")
    out = subprocess.run([sys.executable, WORKER, path, str(seed), prefix, str(ops)],
                         env=env, capture_output=True, check=True).stdout
    points, road, offset = [], "open", 0
    for line in out.decode().splitlines():
        if line.startswith("S "):
            road, offset = json.loads(line[2:])["kind"], 0
        elif line == "A":
            road, offset = "close", 0
        elif line.startswith("io "):
            _, n, what = line.split()
            points.append((road, offset, what, int(n)))
            offset += 1
    return points


def choose_kills(points, tried, killed, count, rng):
    """Up to `count` operation numbers to kill at: each on the road of this
    run killed on least so far for its number of places (a compaction has
    dozens of file operations, a put two), at a (road, place in the
    operation, file operation) not yet killed at where there is one."""
    by_road = {}
    for road, offset, what, n in points:
        by_road.setdefault(road, []).append(((road, offset, what), n))
    places = {r: len({o[0] for o in options}) for r, options in by_road.items()}
    chosen = []
    for _ in range(count):
        road = min(by_road, key=lambda r: (killed.get(r, 0) / places[r], rng.random()))
        options = by_road[road]
        fresh = [o for o in options if o[0] not in tried]
        place, n = rng.choice(fresh or options)
        tried.add(place)
        killed[road] = killed.get(road, 0) + 1
        chosen.append(n)
    return chosen


def test_kills_at_chosen_file_operations_keep_every_road_whole(tmp_path):
    """The writer is killed just before one chosen file operation (a write,
    a sync, a rename or a deletion) on every write road, compaction and the
    recovery of an open among them; every open mode then reads exactly the
    acknowledged writes, the same in each."""
    trials = int(os.environ.get("QUVELON_CRASH_TRIALS", "48"))
    seed = int(os.environ.get("QUVELON_CRASH_SEED", str(random.randrange(1 << 30))))
    rng = random.Random(seed)
    base = str(tmp_path / "base")
    expected = State()
    tried, killed = set(), {}
    counts = {"trials": 0, "acknowledged": 0, "lost": 0, "half transactions": 0, "refused opens": 0}
    trial = 0
    while trial < trials:
        run_seed = rng.randrange(1 << 30)
        prefix = f"r{trial}_"
        dry = str(tmp_path / "dry")
        if os.path.exists(base):
            shutil.copytree(base, dry)
        points = traced_run(dry, run_seed, prefix, 24)
        shutil.rmtree(dry, ignore_errors=True)
        kills = choose_kills(points, tried, killed, min(8, trials - trial), rng)
        for kill_at in kills:
            path = str(tmp_path / f"k{trial}")
            if os.path.exists(base):
                shutil.copytree(base, path)
            env = dict(os.environ, QUVELON_IO_KILL_AT=str(kill_at))
            proc = subprocess.run([sys.executable, WORKER, path, str(run_seed), prefix, "24"],
                                  env=env, capture_output=True)
            where = f"seed {seed}, trial {trial}, kill at {kill_at}"
            assert proc.returncode == -signal.SIGKILL, (where, proc.stderr.decode(errors="replace"))
            acked, pending = parse_run(proc.stdout)
            road = next(p for p in points if p[3] == kill_at)
            assert (pending or {}).get("kind", road[0]) == road[0], (where, "the run went another way", road)
            want = expected.copy()
            for op in acked:
                want.apply(op)
            sources = list(want.edges) + list((pending or {}).get("edges", {}))
            states = {}
            for mode, opener in OPEN_MODES.items():
                try:
                    with opener(path) as db:
                        states[mode] = read_state(db, sources)
                except OSError as e:
                    counts["refused opens"] += 1
                    raise AssertionError(f"{where}: {mode} open refused: {e}") from None
            try:
                for mode, state in states.items():
                    resolve(state, want, pending)
                    assert state.parts() == states["read_only"].parts(), f"{mode} differs from read_only"
            except AssertionError as e:
                counts["half transactions" if "partly" in str(e) else "lost"] += 1
                raise AssertionError(f"{where} ({road}): {e}") from None
            counts["trials"] += 1
            counts["acknowledged"] += len(acked)
            trial += 1
            last = (path, states["read_write"])
        # The next round starts from the last crashed directory, as recovered.
        shutil.rmtree(base, ignore_errors=True)
        os.rename(last[0], base)
        expected = last[1]
        for k in range(trial - len(kills), trial - 1):
            shutil.rmtree(str(tmp_path / f"k{k}"), ignore_errors=True)
    print(f"\nchosen-kill crash trials: {counts}, kills by road: {killed}, places: {len(tried)}")


SINGLE_PUTS = """
import os, sys, quvelon
db = quvelon.DB(sys.argv[1])
start = int(sys.argv[2])
os.write(1, b"R\\n")
i = start
while True:
    db.put(f"s/{i}", '{"_collection":"s","v":%d,"pad":"%s"}' % (i, "x" * (i % 97)))
    os.write(1, b"%d\\n" % i)
    i += 1
"""


def test_killed_single_puts_reopen_to_their_last_frame_without_a_warning(tmp_path, capfd):
    """A writer killed between single durable puts leaves its log with zeros
    behind the frames; the reopen finds every acknowledged put, warns of
    nothing, and the log closes to exactly its frames: the file the kill left
    with its trailing zeros cut."""
    rng = random.Random(int(os.environ.get("QUVELON_CRASH_SEED", "7")))
    path = str(tmp_path / "db")
    log = os.path.join(path, "wal.log")
    acked = []
    zero_tails = 0
    start = 0
    for trial in range(4):
        proc = subprocess.Popen([sys.executable, "-c", SINGLE_PUTS, path, str(start)],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, bufsize=0)
        assert proc.stdout.readline() == b"R\n", proc.communicate()[1]
        time.sleep(rng.uniform(0.05, 0.3))
        proc.send_signal(signal.SIGKILL)
        out, err = proc.communicate()
        assert b"Traceback" not in err, err.decode(errors="replace")
        now = [int(x) for x in out.split()]
        assert now == list(range(start, start + len(now)))
        acked += now
        in_flight = f"s/{start + len(now)}"
        with open(log, "rb") as f:
            left = f.read()
        capfd.readouterr()
        with quvelon.DB(path) as db:
            warnings = capfd.readouterr().err
            docs = {s: json.loads(db.get(s))["v"] for s in db.all_slugs()}
        with open(log, "rb") as f:
            closed = f.read()
        tail = left[len(closed):]
        assert left.startswith(closed), f"trial {trial}: the reopen changed the frames"
        # Only a frame torn by the kill (a write cut between pages) is damage.
        assert ("corrupted frame" in warnings) == (tail.strip(b"\0") != b""), (trial, warnings, len(tail))
        zero_tails += tail != b"" and tail.strip(b"\0") == b""
        expected = {f"s/{i}": i for i in acked}
        extra = set(docs) - set(expected)
        assert extra <= {in_flight}, extra  # whole or not at all
        if extra:
            acked.append(start + len(now))
        assert {s: v for s, v in docs.items() if s in expected} == expected
        start += len(now) + 1
    assert zero_tails > 0
