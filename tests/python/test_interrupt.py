"""Ctrl-C (SIGINT) stops a long call with KeyboardInterrupt soon after it arrives, and the
database stays usable: a read leaves nothing behind, a stopped put_many keeps the pairs
before the stop (as a refused pair does), a stopped COMPACT leaves the database as it was."""

import json
import os
import subprocess
import sys
import time

import pytest

from quvelon import DB

# A child process sends SIGINT, as a terminal does on Ctrl-C, and prints when it sent it
# (the monotonic clock is the machine's, the same in both processes).
SENDER = ("import os, signal, sys, time; time.sleep(float(sys.argv[2])); "
          "print(time.monotonic(), flush=True); os.kill(int(sys.argv[1]), signal.SIGINT)")

# The stop is asked for between short units of work; the bound leaves room for a loaded
# machine.
MOST_DELAY = 0.5


def stop_during(call, after=0.4):
    """Runs call() while SIGINT arrives `after` seconds in; answers the seconds from the
    signal to the KeyboardInterrupt that ended the call."""
    sender = subprocess.Popen([sys.executable, "-c", SENDER, str(os.getpid()), str(after)],
                              stdout=subprocess.PIPE, text=True)
    ended = None
    try:
        try:
            call()
        except KeyboardInterrupt:
            ended = time.monotonic()
        sent = float(sender.stdout.read())
        sender.wait(timeout=30)
        if ended is None:
            time.sleep(0.2)  # the signal that came too late lands here
    except KeyboardInterrupt:
        pass
    assert ended is not None, "the call ran to its end"
    return ended - sent


def put_nodes(db, n, prefix="n"):
    db.put_many([(f"{prefix}/{i}", json.dumps({"_collection": prefix, "i": i, "pad": "x" * 40}))
                 for i in range(n)])


@pytest.fixture
def dense_graph():
    def make():
        db = DB()
        put_nodes(db, 40)
        db.link_many([(f"n/{i}", f"n/{j}", "e") for i in range(40) for j in range(40) if i != j])
        return db
    return make


# Every path of three hops over a complete graph of 40 nodes (2.4 million): seconds of work.
LONG_WALK = "SELECT MAX(d.i) AS m FROM MATCH (a:n)-[:e]->(b:n)-[:e]->(c:n)-[:e]->(d:n)"


# On several threads the walk holds more paths when the stop comes, and giving their memory
# back (up to a GiB of small blocks) takes most of the time from the signal to the end.
@pytest.mark.parametrize("threads, most_delay", [("1", MOST_DELAY), ("4", 3 * MOST_DELAY)])
def test_a_long_walk_stops_and_the_database_answers_after(dense_graph, monkeypatch, threads,
                                                          most_delay):
    monkeypatch.setenv("QUVELON_THREADS", threads)
    db = dense_graph()
    assert stop_during(lambda: db.query(LONG_WALK)) < most_delay
    assert db.query("SELECT COUNT(*) AS c FROM n")[0].payload == '{"c":40}'
    assert json.loads(db.query("SELECT MAX(b.i) AS m FROM MATCH (a:n)-[:e]->(b:n)")[0].payload) \
        == {"m": 39}


def test_a_stopped_put_many_keeps_the_pairs_before_the_stop(tmp_path):
    path = str(tmp_path / "db")
    n = 3_000_000
    pairs = [(f"n/{i}", f'{{"_collection": "n", "i": {i}}}') for i in range(n)]
    # The signal comes about a third of the way through the call, however fast this
    # machine is: a tenth of the pairs, put first elsewhere, tells how long the call takes.
    with DB(str(tmp_path / "probe")) as probe:
        began = time.monotonic()
        probe.put_many(pairs[:n // 10])
        tenth = time.monotonic() - began
    # The stop comes within MOST_DELAY, or on a machine so loaded that a tenth of the
    # call takes longer, within that tenth: far sooner than the call's end either way.
    with DB(path) as db:
        assert stop_during(lambda: db.put_many(pairs), after=max(0.3, 3 * tenth)) < max(
            MOST_DELAY, tenth)
        kept = db.node_count()
        assert 0 < kept < n
        # A prefix of the pairs, in order.
        assert db.contains(f"n/{kept - 1}") and not db.contains(f"n/{kept}")
        db.put("n/x", '{"_collection": "n"}')
    with DB(path) as db:
        assert db.node_count() == kept + 1


def test_a_stopped_compaction_leaves_the_database_as_it_was(tmp_path):
    path = str(tmp_path / "db")
    n = 1_500_000
    with DB(path) as db:
        put_nodes(db, n)
        assert stop_during(db.compact, after=0.2) < MOST_DELAY
        assert db.node_count() == n
        db.put("n/extra", '{"_collection": "n", "i": -1}')
        assert db.query("SELECT COUNT(*) AS c FROM n")[0].payload == f'{{"c":{n + 1}}}'
    with DB(path) as db:
        assert db.node_count() == n + 1
        assert json.loads(db.get(f"n/{n - 1}"))["i"] == n - 1
        db.compact()
    with DB(path) as db:
        assert db.node_count() == n + 1
