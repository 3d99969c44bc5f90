#!/usr/bin/env python3
"""Durable writes and opens on disk against sqlite3 (WAL, synchronous=FULL).

The same documents of about 200 bytes go to a quvelon directory and to a SQLite file (one
table keyed by slug) under --dir (default: a temporary directory in the current one, so on
the disk the project lives on). The two take turns in chunks so that both meet the same
disk load:
  single puts     --single documents, one durable write each (quvelon put; SQLite one
                  INSERT per transaction), in chunks of --chunk
  batches         --batches batches of 1,000 (put_many; executemany + commit), one each turn
  one batch       --big documents in one put_many / one transaction, into new stores
Then, on the stores of the one batch, each followed by a first read of one document:
  reopen          close and open again (quvelon replays its log; SQLite opens its file)
  after COMPACT   quvelon compacts (the time is shown), closes and opens again
  open_paged      quvelon DB.open_paged on the compacted directory
Write ratios are SQLite time / quvelon time (above 1: quvelon faster); opens are shown as
times beside SQLite's open and first read and the issue's targets.

    python3 bench/durable_bench.py [--single N] [--chunk C] [--batches B] [--big N] [--dir D]
"""

import argparse
import json
import os
import random
import shutil
import sqlite3
import sys
import tempfile

import quvelon

from _common import Checks, RatioTable, fmt_time, make_docs, timed

OPEN_TARGETS = {"reopen after close": 1.0, "reopen after COMPACT": 0.150, "open_paged": 0.030}


STAMPS = ("_id", "_created_unix", "_updated_unix")  # fields quvelon adds to what was put


def fields(text):
    return None if text is None else {k: v for k, v in json.loads(text).items() if k not in STAMPS}


def sqlite_open(path):
    con = sqlite3.connect(path, isolation_level=None)
    con.execute("PRAGMA journal_mode=WAL")
    con.execute("PRAGMA synchronous=FULL")
    con.execute("CREATE TABLE IF NOT EXISTS nodes (slug TEXT PRIMARY KEY, json TEXT NOT NULL) "
                "WITHOUT ROWID")
    return con


SQL_PUT = "INSERT OR REPLACE INTO nodes VALUES (?, ?)"
SQL_GET = "SELECT json FROM nodes WHERE slug = ?"


def sqlite_batch(con, pairs):
    con.execute("BEGIN")
    con.executemany(SQL_PUT, pairs)
    con.execute("COMMIT")


def in_turns(work_q, work_s, chunks):
    """Run quvelon's and SQLite's work chunk by chunk, alternating; total seconds of each."""
    tq = ts = 0.0
    for chunk in chunks:
        tq += timed(lambda: work_q(chunk))[0]
        ts += timed(lambda: work_s(chunk))[0]
    return tq, ts


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--single", type=int, default=5000)
    ap.add_argument("--chunk", type=int, default=500)
    ap.add_argument("--batches", type=int, default=100)
    ap.add_argument("--big", type=int, default=1_000_000)
    ap.add_argument("--dir", default=".")
    args = ap.parse_args()

    rng = random.Random(27)
    root = tempfile.mkdtemp(prefix="durable_bench_", dir=args.dir)
    checks = Checks()
    table = RatioTable(["sqlite3"], {"sqlite3": 1.2}, unit="per document")
    try:
        db = quvelon.DB(os.path.join(root, "q1"))
        con = sqlite_open(os.path.join(root, "s1.db"))

        singles = make_docs(args.single, rng)
        chunks = [singles[i:i + args.chunk] for i in range(0, len(singles), args.chunk)]

        def q_single(chunk):
            for k, j in chunk:
                db.put(k, j)

        def s_single(chunk):
            for kj in chunk:
                con.execute(SQL_PUT, kj)
        tq, ts = in_turns(q_single, s_single, chunks)
        table.add(f"single durable put ({args.single:,})", tq / args.single,
                  sqlite3=ts / args.single)

        batches = [make_docs(1000, rng, start=args.single + 1000 * b) for b in range(args.batches)]
        tq, ts = in_turns(db.put_many, lambda b: sqlite_batch(con, b), batches)
        n = 1000 * args.batches
        table.add(f"batches of 1,000 ({args.batches})", tq / n, sqlite3=ts / n)
        probe = batches[-1][-1]
        checks.agree("get after batches", fields(probe[1]), fields(db.get(probe[0])))
        db.close()
        con.close()
        del singles, chunks, batches

        big = make_docs(args.big, rng)
        qdir, sfile = os.path.join(root, "q2"), os.path.join(root, "s2.db")
        db, con = quvelon.DB(qdir), sqlite_open(sfile)
        tq, _ = timed(lambda: db.put_many(big))
        ts, _ = timed(lambda: sqlite_batch(con, big))
        table.add(f"one batch of {args.big:,}", tq / args.big, sqlite3=ts / args.big)
        table.print("writes (ratio = sqlite3 / quvelon)")

        key, want = big[rng.randrange(len(big))]
        want = fields(want)
        big = None
        db.close()
        con.close()

        def q_reopen(opener):
            def go():
                d = opener(qdir)
                return d, fields(d.get(key))
            return go

        def s_reopen():
            c = sqlite3.connect(sfile, isolation_level=None)
            return c, fields(c.execute(SQL_GET, (key,)).fetchone()[0])

        opens = []
        t, (db, got) = timed(q_reopen(quvelon.DB))
        checks.agree("first get after reopen", want, got)
        t_s, (con, got_s) = timed(s_reopen)
        checks.agree("first select after reopen", want, got_s, "sqlite3")
        con.close()
        opens.append(("reopen after close", t))

        t_compact, _ = timed(db.compact)
        db.close()
        t, (db, got) = timed(q_reopen(quvelon.DB))
        checks.agree("first get after COMPACT and reopen", want, got)
        db.close()
        opens.append(("reopen after COMPACT", t))

        t, (db, got) = timed(q_reopen(quvelon.DB.open_paged))
        checks.agree("first get after open_paged", want, got)
        db.close()
        opens.append(("open_paged", t))

        print(f"\nopens of the {args.big:,}-document stores, each with a first read "
              f"(sqlite3 open + first select: {fmt_time(t_s)})")
        for name, t in opens:
            print(f"  {name:<22}{fmt_time(t):>10}   target <= {fmt_time(OPEN_TARGETS[name])}"
                  f"   sqlite3 / quvelon {t_s / t:.2f}x")
        print(f"  COMPACT itself        {fmt_time(t_compact):>10}")
    finally:
        shutil.rmtree(root, ignore_errors=True)
    return checks.summary()


if __name__ == "__main__":
    sys.exit(main())
