#!/usr/bin/env python3
"""Read queries through DB.query against sqlite3 holding the same documents as JSON text.

One process, one data set of N documents (default 1,000,000) of about 200 bytes. SQLite
keeps each document as JSON text in one column and reads fields with json_extract; it has
no expression index, as quvelon has no field index here. Each query runs a few times on
both and the best time counts; the report gives both times and SQLite's divided by
quvelon's (above 1 means quvelon is faster), against a target of 2x.

    PYTHONPATH=build/dev python3 bench/query_bench.py [--docs N] [--repeat R]
"""

import argparse
import gc
import json
import random
import sqlite3
import sys
import time

import quvelon

TARGET = 2.0
CITIES = ["Lisbon", "Porto", "Oslo", "Bergen", "Turin", "Lyon", "Graz", "Ghent", "Cork", "Brno"]

# (name, quvelon SQL, sqlite SQL)
QUERIES = [
    ("filtered scan + LIMIT",
     "SELECT name, age FROM users WHERE city = 'Graz' AND age > 70 LIMIT 100",
     "SELECT json_extract(body, '$.name'), json_extract(body, '$.age') FROM users "
     "WHERE json_extract(body, '$.city') = 'Graz' AND json_extract(body, '$.age') > 70 "
     "LIMIT 100"),
    ("COUNT with filter",
     "SELECT COUNT(*) FROM users WHERE age > 60",
     "SELECT COUNT(*) FROM users WHERE json_extract(body, '$.age') > 60"),
    ("GROUP BY + COUNT, AVG",
     "SELECT city, COUNT(*), AVG(score) FROM users GROUP BY city",
     "SELECT json_extract(body, '$.city') AS c, COUNT(*), AVG(json_extract(body, '$.score')) "
     "FROM users GROUP BY c"),
    ("ORDER BY ... LIMIT 10",
     "SELECT name, score FROM users ORDER BY score DESC LIMIT 10",
     "SELECT json_extract(body, '$.name'), json_extract(body, '$.score') AS s FROM users "
     "ORDER BY s DESC LIMIT 10"),
]


def make_docs(n, rng):
    pairs = []
    for i in range(n):
        pairs.append((
            f"users/u{i:07d}",
            '{"_collection":"users","_key":"u%07d","name":"User Number %d",'
            '"email":"user%d@example.com","age":%d,"city":"%s","score":%.3f,"bio":"%s"}'
            % (i, i, i, 18 + rng.randrange(60), rng.choice(CITIES), rng.random() * 100,
               "x" * (40 + rng.randrange(20)))))
    return pairs


def best_of(fn, repeat):
    best = float("inf")
    out = None
    for _ in range(repeat):
        gc.collect()
        gc.disable()
        t = time.perf_counter()
        out = fn()
        best = min(best, time.perf_counter() - t)
        gc.enable()
    return best, out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--docs", type=int, default=1_000_000)
    ap.add_argument("--repeat", type=int, default=3)
    args = ap.parse_args()
    rng = random.Random(7)
    pairs = make_docs(args.docs, rng)

    db = quvelon.DB()
    db.put_many(pairs)
    con = sqlite3.connect(":memory:")
    con.execute("CREATE TABLE users (slug TEXT PRIMARY KEY, body TEXT NOT NULL)")
    con.executemany("INSERT INTO users VALUES (?, ?)", pairs)
    con.commit()
    del pairs

    print(f"{args.docs:,} documents; best of {args.repeat}")
    print(f"{'query':<26}{'quvelon':>12}{'sqlite3':>12}{'ratio':>9}  target")
    missed = 0
    for name, qsql, ssql in QUERIES:
        tq, hits = best_of(lambda: db.query(qsql), args.repeat)
        ts, srows = best_of(lambda: con.execute(ssql).fetchall(), args.repeat)
        if len(hits) != len(srows):
            print(f"  {name}: row counts differ ({len(hits)} vs {len(srows)})", file=sys.stderr)
        ratio = ts / tq
        ok = ratio >= TARGET
        missed += not ok
        print(f"{name:<26}{tq * 1e3:>10.1f}ms{ts * 1e3:>10.1f}ms{ratio:>8.1f}x  "
              f"{'ok' if ok else 'MISSED'} (>= {TARGET:.0f}x)")
        if name.startswith("GROUP"):
            got = sorted((r["city"], r["count"]) for r in map(json.loads, (h.payload for h in hits)))
            want = sorted((c, n) for c, n, _ in srows)
            if got != want:
                print("  GROUP BY results differ", file=sys.stderr)
    return 1 if missed else 0


if __name__ == "__main__":
    sys.exit(main())
