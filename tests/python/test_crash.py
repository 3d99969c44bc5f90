"""Kill a writing process at random moments: every acknowledged write is
there after the reopen, and no transaction is there in part.

The child (crash_worker.py) announces each operation before it starts and
acknowledges it when the call returns. The parent keeps the expected state
of the acknowledged operations; the one in flight when the kill came may be
there or not (a transaction whole or not at all, a batch outside a
transaction item by item). Trials run one after the other on the same
directory, so recovery after recovery is exercised. QUVELON_CRASH_TRIALS
sets the number of trials (a handful by default, for CI)."""
import json
import os
import random
import signal
import subprocess
import sys
import time

import quvelon

WORKER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "crash_worker.py")


def read_state(db, sources):
    docs = {}
    for slug in db.all_slugs():
        if slug.startswith("c/"):
            docs[slug[2:]] = json.loads(db.get(slug))["v"]
    edges = {s: len(db.edges_from(s)) for s in sources}
    return docs, edges


def run_trial(path, seed, trial, docs, edges, rng):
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
    acked, pending = [], None
    for line in out.decode().splitlines():
        if line.startswith("S "):
            pending = json.loads(line[2:])
        elif line == "A":
            acked.append(pending)
            pending = None

    for op in acked:
        for key, v in op.get("set", {}).items():
            if v is None:
                docs.pop(key, None)
            else:
                docs[key] = v
        for src in op.get("edges", []):
            edges[src] = 1
    return acked, pending


def check(db, docs, edges, pending):
    """Compares the reopened state with the expected one; returns the state
    to expect from now on (the pending operation resolved)."""
    pend_sets = pending.get("set", {}) if pending else {}
    pend_edges = pending.get("edges", []) if pending else []
    actual_docs, actual_edges = read_state(db, list(edges) + pend_edges)

    for key in set(docs) | set(actual_docs):
        if key in pend_sets:
            continue
        assert actual_docs.get(key) == docs.get(key), f"key {key}: {actual_docs.get(key)} != {docs.get(key)}"
    for src, n in edges.items():
        assert actual_edges[src] == n, f"edge from {src} lost"

    applied = []
    for key, v in pend_sets.items():
        got = actual_docs.get(key)
        assert got in (docs.get(key), v), f"key {key}: {got} is neither before nor after"
        applied.append(got == v and docs.get(key) != v)
    for src in pend_edges:
        assert actual_edges[src] in (0, 1)
        applied.append(actual_edges[src] == 1)
    if pending and pending.get("atomic"):
        # Keys whose value did not change tell nothing; the rest agree.
        changed = [a for key, a in zip(pend_sets, applied) if docs.get(key) != pend_sets[key]]
        changed += applied[len(pend_sets):]
        assert all(changed) or not any(changed), f"transaction partly applied: {pending}"

    new_edges = dict(edges)
    for src in pend_edges:
        if actual_edges[src]:
            new_edges[src] = 1
    return actual_docs, new_edges


def test_killed_writers_lose_no_acknowledged_write(tmp_path):
    trials = int(os.environ.get("QUVELON_CRASH_TRIALS", "8"))
    seed = int(os.environ.get("QUVELON_CRASH_SEED", str(random.randrange(1 << 30))))
    rng = random.Random(seed)
    path = str(tmp_path / "db")
    docs, edges = {}, {}
    total_acked = 0
    for trial in range(trials):
        # A fresh directory now and then, so that early states recur.
        if trial % 50 == 49:
            path = str(tmp_path / f"db{trial}")
            docs, edges = {}, {}
        acked, pending = run_trial(path, rng.randrange(1 << 30), trial, docs, edges, rng)
        total_acked += len(acked)
        with quvelon.DB(path) as db:  # a failed open fails the test
            try:
                docs, edges = check(db, docs, edges, pending)
            except AssertionError as e:
                raise AssertionError(f"seed {seed}, trial {trial}: {e}") from None
    print(f"crash trials: {trials}, acknowledged operations: {total_acked}, lost: 0, failed opens: 0")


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
