#!/usr/bin/env python3
"""Read queries through DB.query against sqlite3 and DuckDB holding the same documents as JSON text.

One process, one data set of N documents (default 1,000,000) of about 200 bytes. SQLite
and DuckDB keep each document as JSON text in one column and read fields with their JSON
extraction (json_extract; ->> with a cast), the same work quvelon does; neither has an
expression index, as quvelon has no field index here. DuckDB runs on its default number
of threads unless --duckdb-threads says otherwise. Each query runs a few times on every
system and the best time counts; the report gives the times and each peer's time divided
by quvelon's (above 1 means quvelon is faster), against targets of 2x for SQLite and 0.5x
for DuckDB. Row counts and the GROUP BY answers are checked to agree.

    python3 bench/query_bench.py [--docs N] [--repeat R] [--duckdb-threads T]
"""

import argparse
import csv
import json
import os
import random
import sqlite3
import sys
import tempfile

import quvelon

from _common import Checks, RatioTable, make_docs, peer, timed

duckdb = peer("duckdb")

TARGETS = {"sqlite3": 2.0, "duckdb": 0.5}

# (name, quvelon SQL, sqlite SQL, DuckDB SQL)
QUERIES = [
    ("filtered scan + LIMIT",
     "SELECT name, age FROM users WHERE city = 'Graz' AND age > 70 LIMIT 100",
     "SELECT json_extract(body, '$.name'), json_extract(body, '$.age') FROM users "
     "WHERE json_extract(body, '$.city') = 'Graz' AND json_extract(body, '$.age') > 70 "
     "LIMIT 100",
     "SELECT body->>'$.name', (body->>'$.age')::INTEGER FROM users "
     "WHERE body->>'$.city' = 'Graz' AND (body->>'$.age')::INTEGER > 70 LIMIT 100"),
    ("COUNT with filter",
     "SELECT COUNT(*) FROM users WHERE age > 60",
     "SELECT COUNT(*) FROM users WHERE json_extract(body, '$.age') > 60",
     "SELECT COUNT(*) FROM users WHERE (body->>'$.age')::INTEGER > 60"),
    ("GROUP BY + COUNT, AVG",
     "SELECT city, COUNT(*), AVG(score) FROM users GROUP BY city",
     "SELECT json_extract(body, '$.city') AS c, COUNT(*), AVG(json_extract(body, '$.score')) "
     "FROM users GROUP BY c",
     "SELECT body->>'$.city' AS c, COUNT(*), AVG((body->>'$.score')::DOUBLE) "
     "FROM users GROUP BY c"),
    ("ORDER BY ... LIMIT 10",
     "SELECT name, score FROM users ORDER BY score DESC LIMIT 10",
     "SELECT json_extract(body, '$.name'), json_extract(body, '$.score') AS s FROM users "
     "ORDER BY s DESC LIMIT 10",
     "SELECT body->>'$.name', (body->>'$.score')::DOUBLE AS s FROM users "
     "ORDER BY s DESC LIMIT 10"),
]


def duckdb_load(pairs, threads):
    con = duckdb.connect(":memory:")
    if threads:
        con.execute(f"SET threads = {int(threads)}")
    with tempfile.TemporaryDirectory(prefix="query_bench_") as d:
        path = os.path.join(d, "users.csv")
        with open(path, "w", newline="") as f:
            csv.writer(f).writerows(pairs)
        con.execute("CREATE TABLE users AS SELECT * FROM read_csv(?, header = false, "
                    "columns = {'slug': 'VARCHAR', 'body': 'VARCHAR'}, quote = '\"', "
                    "escape = '\"')", [path])
    return con


def group_answer(rows):
    return sorted((c, n) for c, n, _ in rows)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--docs", type=int, default=1_000_000)
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--duckdb-threads", type=int, default=0,
                    help="cap DuckDB's threads (default: its own default, all cores)")
    args = ap.parse_args()
    rng = random.Random(7)
    pairs = make_docs(args.docs, rng)

    db = quvelon.DB()
    db.put_many(pairs)
    con = sqlite3.connect(":memory:")
    con.execute("CREATE TABLE users (slug TEXT PRIMARY KEY, body TEXT NOT NULL)")
    con.executemany("INSERT INTO users VALUES (?, ?)", pairs)
    con.commit()
    duck = duckdb_load(pairs, args.duckdb_threads) if duckdb else None
    del pairs

    threads = duck.execute("SELECT current_setting('threads')").fetchone()[0] if duck else None
    print(f"{args.docs:,} documents; best of {args.repeat}"
          + (f"; DuckDB on {threads} threads" if duck else ""))
    peers = ["sqlite3"] + (["duckdb"] if duck else [])
    table = RatioTable(peers, {p: TARGETS[p] for p in peers})
    checks = Checks()
    for name, qsql, ssql, dsql in QUERIES:
        tq, hits = timed(lambda: db.query(qsql), args.repeat)
        ts, srows = timed(lambda: con.execute(ssql).fetchall(), args.repeat)
        td, drows = timed(lambda: duck.execute(dsql).fetchall(), args.repeat) if duck \
            else (None, None)
        checks.agree(f"{name}: sqlite3 vs quvelon row count", len(srows), len(hits))
        if duck:
            checks.agree(f"{name}: sqlite3 vs duckdb row count", len(srows), len(drows), "duckdb")
        if name.startswith("GROUP"):
            got = group_answer((r["city"], r["count"], None)
                               for r in map(json.loads, (h.payload for h in hits)))
            checks.agree("GROUP BY answer", group_answer(srows), got)
            if duck:
                checks.agree("GROUP BY answer", group_answer(srows), group_answer(drows), "duckdb")
        table.add(name, tq, sqlite3=ts, duckdb=td)
    table.print("times (ratio = peer / quvelon)")
    return checks.summary()


if __name__ == "__main__":
    sys.exit(main())
