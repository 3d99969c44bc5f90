#!/usr/bin/env python3
"""Speed cliffs: each fast query timed beside a close variant of it, answers checked.

A close variant of a fast query (one more condition, another item over the same walk, an
arithmetic sort key, the other direction) should cost about what the fast form costs. The
table prints, for each pair, the fast form's time per query, the variant's, and their ratio
(variant / fast; the target is 3x or less). Every variant's answer is checked against one
computed another way: from every row of the collection through Python, or from adjacency
sets for the graph queries. The script exits with 1 only when an answer disagrees.

Data, all in memory:
  documents  N documents (default 100,000) in collection d: a text body over a Zipf
             vocabulary (as text_bench makes it) under a BM25 and a search index, and a
             number n in 0..99 (missing from every 17th document)
  graph      G nodes (default 50,000) in collection n with a number v in 0..9 (missing from
             every 13th node) and E distinct directed edges (default 500,000; 80% of type a)

    python3 bench/cliff_bench.py [--docs N] [--nodes G] [--edges E] [--queries Q]
                                 [--starts S] [--repeat R] [--seed S] [--part all|docs|graph]
"""

import argparse
import json
import random
import sys

import quvelon

from _common import Checks, fmt_time, timed
from graph_bench import Truth, make_graph
from text_bench import make_corpus


def payloads(hits):
    return [json.loads(h.payload) for h in hits]


# ---- documents -------------------------------------------------------------------------

TOP_BM25 = ("SELECT _key, BM25(body, $1) AS s FROM d WHERE BM25(body, $1) > 0 "
            "ORDER BY s DESC LIMIT 10")
TOP_BM25_N = ("SELECT _key, BM25(body, $1) AS s FROM d WHERE BM25(body, $1) > 0 AND n < 50 "
              "ORDER BY s DESC LIMIT 10")
TOP_BM25_ALL = "SELECT _key, BM25(body, $1) AS s FROM d ORDER BY s DESC LIMIT 10"
TOP_BM25_TIMES2 = "SELECT _key, BM25(body, $1) AS s FROM d ORDER BY BM25(body, $1) * 2 DESC LIMIT 10"
TOP_SEARCH = "SELECT _key, SEARCH_SCORE($1) AS s FROM d WHERE SEARCH($1) ORDER BY s DESC LIMIT 5"
TOP_SEARCH_ALL = "SELECT _key, SEARCH_SCORE($1) AS s FROM d ORDER BY s DESC LIMIT 5"
TOP_SEARCH_N = "SELECT _key, SEARCH_SCORE($1) AS s FROM d WHERE n < 50 ORDER BY s DESC LIMIT 5"
EVERY_BM25 = "SELECT _key, n, BM25(body, $1) AS s FROM d"
EVERY_SEARCH = "SELECT _key, n, SEARCH_SCORE($1) AS s FROM d"


def load_documents(n_docs, n_queries, seed):
    docs, queries, _ = make_corpus(n_docs, n_queries, 0, seed)
    db = quvelon.DB()
    db.execute("CREATE TABLE d (body TEXT)")
    rows = []
    for i, body in enumerate(docs):
        doc = {"_collection": "d", "_key": f"k{i}", "body": body}
        if i % 17:
            doc["n"] = i % 100
        rows.append((f"d/k{i}", json.dumps(doc)))
    db.put_many(rows)
    db.execute("CREATE INDEX ON d USING bm25 (body)")
    db.execute("CREATE INDEX ON d USING search (body)")
    return db, queries


def top_of(every, keep, k, positive=False):
    """The first k of the collection's rows that `keep` accepts, stably sorted by score."""
    rows = [r for r in every if keep(r) and (not positive or r["s"] > 0)]
    rows.sort(key=lambda r: -r["s"])
    return [{"_key": r["_key"], "s": r["s"]} for r in rows[:k]]


def below_50(r):
    return isinstance(r.get("n"), int) and r["n"] < 50


def document_pairs(db, queries):
    every_bm25 = {q: payloads(db.query(EVERY_BM25, [q])) for q in queries}
    every_search = {q: payloads(db.query(EVERY_SEARCH, [q])) for q in queries}
    anything = lambda r: True  # noqa: E731
    return [
        ("BM25 top 10 + WHERE n < 50", TOP_BM25, TOP_BM25_N,
         {q: top_of(every_bm25[q], below_50, 10, positive=True) for q in queries}),
        ("BM25 top 10: ORDER BY BM25 * 2", TOP_BM25_ALL, TOP_BM25_TIMES2,
         {q: top_of(every_bm25[q], anything, 10) for q in queries}),
        ("SEARCH_SCORE top 5: no SEARCH filter", TOP_SEARCH, TOP_SEARCH_ALL,
         {q: top_of(every_search[q], anything, 5) for q in queries}),
        ("SEARCH_SCORE top 5: WHERE n < 50", TOP_SEARCH, TOP_SEARCH_N,
         {q: top_of(every_search[q], below_50, 5) for q in queries}),
    ]


# ---- graph -----------------------------------------------------------------------------

def slug(i):
    return f"n/k{i}"


REACH = "SELECT COUNT(DISTINCT y) AS n FROM MATCH (x:n)-[:a*1..3]->(y:n) WHERE x._key = $1"
REACH_V = ("SELECT COUNT(DISTINCT y) AS n FROM MATCH (x:n)-[:a*1..3]->(y:n) "
           "WHERE x._key = $1 AND y.v > 4")
REACH_NOT = ("SELECT COUNT(DISTINCT y) AS n FROM MATCH (x:n)-[:a*1..3]->(y:n) "
             "WHERE x._key = $1 AND y._key <> $2")
REACH_KEYS = "SELECT DISTINCT y._key AS k FROM MATCH (x:n)-[:a*1..3]->(y:n) WHERE x._key = $1"
REACH_UNDIRECTED = ("SELECT COUNT(DISTINCT y) AS n FROM MATCH (x:n)-[:a*1..2]-(y:n) "
                    "WHERE x._key = $1")
TWO = "SELECT COUNT(DISTINCT z) AS n FROM MATCH (x:n)-[:a]->(y:n)-[:a]->(z:n) WHERE x._key = $1"
TWO_KEY = ("SELECT COUNT(DISTINCT z._key) AS n FROM MATCH (x:n)-[:a]->(y:n)-[:a]->(z:n) "
           "WHERE x._key = $1")
TWO_NOT = ("SELECT COUNT(DISTINCT z) AS n FROM MATCH (x:n)-[:a]->(y:n)-[:a]->(z:n) "
           "WHERE x._key = $1 AND z._key <> 'k1'")
TWO_KEYS = ("SELECT DISTINCT z._key AS k FROM MATCH (x:n)-[:a]->(y:n)-[:a]->(z:n) "
            "WHERE x._key = $1")
ONE = "SELECT COUNT(*) AS n FROM MATCH (x:n)-[:a]->(y:n) WHERE x._key = $1"


def load_graph(n, m, rng):
    edges = make_graph(n, m, rng)
    db = quvelon.DB()
    nodes = []
    for i in range(n):
        doc = {"_collection": "n", "_key": f"k{i}"}
        if i % 13:
            doc["v"] = i % 10
        nodes.append((slug(i), json.dumps(doc)))
    db.put_many(nodes)
    db.link_many([(slug(u), slug(v), t) for u, v, t in edges])
    return db, edges


def reach_sets(succ, x, depth):
    frontier, seen = {x}, set()
    for _ in range(depth):
        frontier = set().union(*(succ[y] for y in frontier))
        seen |= frontier
    return seen


def undirected_reach(both, x):
    """Ends of 1..2-hop walks over edges in either direction that never step straight back
    to the node they just left: within two steps x itself is never an end."""
    return reach_sets(both, x, 2) - {x}


def graph_pairs(n, edges, starts):
    truth = Truth(n, edges)
    a = truth.succ["a"]
    both = [set(s) for s in a]
    for u, v, t in edges:
        if t == "a":
            both[v].add(u)
    v_of = lambda i: i % 10 if i % 13 else None  # noqa: E731
    reach = {x: reach_sets(a, x, 3) for x in starts}
    two = {x: set().union(*(a[y] for y in a[x])) for x in starts}
    # The key left out: a node the walk reaches when there is one.
    other = {x: min(reach[x]) if reach[x] else x for x in starts}
    keys = lambda ids: sorted(f"k{i}" for i in ids)  # noqa: E731
    count = lambda c: [{"n": c}]  # noqa: E731
    return [
        ("1..3 COUNT(DISTINCT y): AND y.v > 4", REACH, REACH_V, [
            ([f"k{x}"], count(sum(1 for y in reach[x] if (v_of(y) or 0) > 4))) for x in starts]),
        ("1..3 COUNT(DISTINCT y): AND y._key <> $2", REACH, REACH_NOT, [
            ([f"k{x}", f"k{other[x]}"], count(len(reach[x] - {other[x]}))) for x in starts]),
        ("1..3 COUNT(DISTINCT y): DISTINCT y._key", REACH, REACH_KEYS, [
            ([f"k{x}"], keys(reach[x])) for x in starts]),
        ("1..3 directed: 1..2 undirected", REACH, REACH_UNDIRECTED, [
            ([f"k{x}"], count(len(undirected_reach(both, x)))) for x in starts]),
        ("2-hop COUNT(DISTINCT z): z._key", TWO, TWO_KEY, [
            ([f"k{x}"], count(len(two[x]))) for x in starts]),
        ("2-hop COUNT(DISTINCT z): AND z._key <> 'k1'", TWO, TWO_NOT, [
            ([f"k{x}"], count(len(two[x] - {1}))) for x in starts]),
        ("2-hop COUNT(DISTINCT z): DISTINCT z._key", TWO, TWO_KEYS, [
            ([f"k{x}"], keys(two[x])) for x in starts]),
    ]


def answer_of(sql, hits):
    rows = payloads(hits)
    if sql.startswith("SELECT DISTINCT"):
        keys = [r["k"] for r in rows]
        # DISTINCT: each key once; the order is the walk's, compared as a set.
        return sorted(keys) if len(set(keys)) == len(keys) else keys
    return rows


# ---- table -----------------------------------------------------------------------------

def per_query(fn, count, repeat):
    t, out = timed(fn, repeat)
    return t / max(1, count), out


def document_rows(args, checks, table):
    db, queries = load_documents(args.docs, args.queries, args.seed)
    for name, fast, variant, want in document_pairs(db, queries):
        sf, pv = db.prepare(fast), db.prepare(variant)
        tf, _ = per_query(lambda: [db.query_prepared(sf, [q]) for q in queries], len(queries),
                          args.repeat)
        tv, got = per_query(lambda: [db.query_prepared(pv, [q]) for q in queries], len(queries),
                            args.repeat)
        for q, hits in zip(queries, got):
            checks.agree(f"{name} [{q}]", want[q], payloads(hits))
        table.append((name, tf, tv))
    db.close()


def graph_rows(args, rng, checks, table):
    n = args.nodes
    gdb, edges = load_graph(n, args.edges, rng)
    starts = [rng.randrange(n) for _ in range(args.starts)]
    for name, fast, variant, cases in graph_pairs(n, edges, starts):
        sf, pv = gdb.prepare(fast), gdb.prepare(variant)
        tf, _ = per_query(lambda: [gdb.query_prepared(sf, p[:1]) for p, _ in cases], len(cases),
                          args.repeat)
        tv, got = per_query(lambda: [gdb.query_prepared(pv, p) for p, _ in cases], len(cases),
                            args.repeat)
        for (params, want), hits in zip(cases, got):
            checks.agree(f"{name} {params}", want, answer_of(variant, hits))
        table.append((name, tf, tv))

    one = gdb.prepare(ONE)
    params = [[f"k{x}"] for x in starts] * 20
    tf, fast_rows = per_query(lambda: [gdb.query_prepared(one, p) for p in params], len(params),
                              args.repeat)
    tv, rows = per_query(lambda: [gdb.query(ONE, p) for p in params], len(params), args.repeat)
    checks.agree("db.query", [payloads(h) for h in fast_rows], [payloads(h) for h in rows])
    table.append(("1-hop count: db.query (vs query_prepared)", tf, tv))
    gdb.close()


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--docs", type=int, default=100_000)
    ap.add_argument("--nodes", type=int, default=50_000)
    ap.add_argument("--edges", type=int, default=500_000)
    ap.add_argument("--queries", type=int, default=20)
    ap.add_argument("--starts", type=int, default=50)
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--seed", type=int, default=31)
    ap.add_argument("--part", choices=("all", "docs", "graph"), default="all")
    args = ap.parse_args()
    rng = random.Random(args.seed)
    checks = Checks()
    table = []

    if args.part != "graph":
        document_rows(args, checks, table)
    if args.part != "docs":
        graph_rows(args, rng, checks, table)

    w = max(len(r[0]) for r in table) + 2
    print(f"\n{'pair (fast form: close variant)':<{w}}{'fast':>12}{'variant':>12}{'ratio':>9}"
          "   (per query; target <= 3x)")
    for name, tf, tv in table:
        mark = "" if tv <= 3 * tf else "  cliff"
        print(f"{name:<{w}}{fmt_time(tf):>12}{fmt_time(tv):>12}{tv / tf:>8.1f}x{mark}")
    return checks.summary()


if __name__ == "__main__":
    sys.exit(main())
