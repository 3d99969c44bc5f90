#!/usr/bin/env python3
"""Node and edge store through the Python binding, against sqlite3 and a dict.

One run, one data set: N documents of about 200 bytes and M edges (defaults
1,000,000 and 3,000,000). Each operation runs against quvelon, Python's
sqlite3 (in memory: a table keyed by slug, an indexed edge table, executemany
for the loads) and, where it makes sense, a plain dict. The report gives the
time per operation and each peer's time divided by quvelon's (above 1 means
quvelon is faster).

    PYTHONPATH=build/dev python3 bench/store_bench.py [--docs N] [--edges M]
"""

import argparse
import gc
import random
import sqlite3
import sys
import time

import quvelon

from _common import make_docs

TARGETS = {  # operation -> minimum speed-up over SQLite
    "get": 5.0,
    "put_many": 2.0,
    "edges_from": 3.0,
}

EDGE_TYPES = ["follows", "likes", "blocks", "knows"]


def make_edges(n_docs, m, rng):
    edges = []
    for j in range(m):
        src = j % n_docs
        dst = rng.randrange(n_docs)
        edges.append((f"users/u{src:07d}", f"users/u{dst:07d}", EDGE_TYPES[j % len(EDGE_TYPES)]))
    rng.shuffle(edges)
    return edges


CLOCK = time.perf_counter  # --clock cpu: time.process_time


def timed(fn):
    gc.collect()
    gc.disable()
    try:
        t0 = CLOCK()
        fn()
        return CLOCK() - t0
    finally:
        gc.enable()


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--docs", type=int, default=1_000_000)
    ap.add_argument("--edges", type=int, default=3_000_000)
    ap.add_argument("--lookups", type=int, default=200_000)
    ap.add_argument("--clock", choices=["wall", "cpu"], default="wall",
                    help="cpu counts only this process's own time (kernel time included), "
                         "which a busy shared machine disturbs less")
    args = ap.parse_args()
    global CLOCK
    CLOCK = time.process_time if args.clock == "cpu" else time.perf_counter

    rng = random.Random(42)
    print(f"building data: {args.docs:,} documents, {args.edges:,} edges ...", flush=True)
    pairs = make_docs(args.docs, rng)
    edges = make_edges(args.docs, args.edges, rng)
    avg = sum(len(j) for _, j in pairs) / len(pairs)
    print(f"average document: {avg:.0f} bytes")
    hit_keys = [pairs[rng.randrange(len(pairs))][0] for _ in range(args.lookups)]
    miss_keys = [f"users/missing{i}" for i in range(args.lookups)]
    probe_keys = [k for pair in zip(hit_keys, miss_keys) for k in pair][: args.lookups]
    src_keys = [edges[rng.randrange(len(edges))][0] for _ in range(args.lookups)]

    results = {}  # op -> {peer: seconds per op}

    def record(op, peer, seconds, count):
        results.setdefault(op, {})[peer] = seconds / count

    # ---- quvelon -------------------------------------------------------------
    db = quvelon.DB()
    record("put_many", "quvelon", timed(lambda: db.put_many(pairs)), len(pairs))
    record("link_many", "quvelon", timed(lambda: db.link_many(edges)), len(edges))
    assert db.node_count() == len(pairs) and db.edge_count() == len(edges)
    get = db.get
    record("get", "quvelon", timed(lambda: [get(k) for k in hit_keys]), len(hit_keys))
    contains = db.contains
    record("contains", "quvelon", timed(lambda: [contains(k) for k in probe_keys]),
           len(probe_keys))
    edges_from = db.edges_from
    n_listed = sum(len(edges_from(k)) for k in src_keys[:1000])
    record("edges_from", "quvelon", timed(lambda: [edges_from(k) for k in src_keys]),
           len(src_keys))

    # ---- sqlite3 -------------------------------------------------------------
    con = sqlite3.connect(":memory:")
    con.execute("CREATE TABLE nodes (slug TEXT PRIMARY KEY, json TEXT NOT NULL) WITHOUT ROWID")
    con.execute("CREATE TABLE edges (src TEXT NOT NULL, dst TEXT NOT NULL, type TEXT NOT NULL)")
    con.execute("CREATE INDEX edges_src ON edges (src)")

    def sql_put_many():
        with con:
            con.executemany("INSERT OR REPLACE INTO nodes VALUES (?, ?)", pairs)

    def sql_link_many():
        with con:
            con.executemany("INSERT INTO edges VALUES (?, ?, ?)", edges)

    record("put_many", "sqlite3", timed(sql_put_many), len(pairs))
    record("link_many", "sqlite3", timed(sql_link_many), len(edges))
    cur = con.cursor()
    q_get = "SELECT json FROM nodes WHERE slug = ?"
    record("get", "sqlite3",
           timed(lambda: [cur.execute(q_get, (k,)).fetchone() for k in hit_keys]), len(hit_keys))
    q_has = "SELECT 1 FROM nodes WHERE slug = ?"
    record("contains", "sqlite3",
           timed(lambda: [cur.execute(q_has, (k,)).fetchone() is not None for k in probe_keys]),
           len(probe_keys))
    q_out = "SELECT src, dst, type FROM edges WHERE src = ?"
    n_sql = sum(len(cur.execute(q_out, (k,)).fetchall()) for k in src_keys[:1000])
    assert n_sql == n_listed, (n_sql, n_listed)
    record("edges_from", "sqlite3",
           timed(lambda: [cur.execute(q_out, (k,)).fetchall() for k in src_keys]), len(src_keys))
    con.close()

    # ---- dict ----------------------------------------------------------------
    d = {}
    record("put_many", "dict", timed(lambda: d.update(pairs)), len(pairs))
    adj = {}

    def dict_link_many():
        for src, dst, typ in edges:
            adj.setdefault(src, []).append((dst, typ))

    record("link_many", "dict", timed(dict_link_many), len(edges))
    dget = d.get
    record("get", "dict", timed(lambda: [dget(k) for k in hit_keys]), len(hit_keys))
    record("contains", "dict", timed(lambda: [k in d for k in probe_keys]), len(probe_keys))
    aget = adj.get
    record("edges_from", "dict", timed(lambda: [aget(k, ()) for k in src_keys]), len(src_keys))

    # ---- report --------------------------------------------------------------
    print()
    print(f"{'operation':<12}{'quvelon':>12}{'sqlite3':>12}{'dict':>12}"
          f"{'vs sqlite3':>12}{'vs dict':>10}  target")
    missed = []
    for op in ["put_many", "get", "contains", "link_many", "edges_from"]:
        r = results[op]
        q = r["quvelon"]
        vs_sql = r["sqlite3"] / q
        vs_dict = r["dict"] / q
        target = TARGETS.get(op)
        verdict = ""
        if target is not None:
            verdict = f">= {target:.1f}x " + ("met" if vs_sql >= target else "MISSED")
            if vs_sql < target:
                missed.append(op)
        print(f"{op:<12}{q * 1e9:>10.0f}ns{r['sqlite3'] * 1e9:>10.0f}ns{r['dict'] * 1e9:>10.0f}ns"
              f"{vs_sql:>11.2f}x{vs_dict:>9.2f}x  {verdict}")
    print("\n(times are per item for put_many/link_many, per call otherwise;"
          f" edges_from lists {n_listed / 1000:.1f} edges per call)")
    db.close()
    return 1 if missed else 0


if __name__ == "__main__":
    sys.exit(main())
