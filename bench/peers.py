#!/usr/bin/env python3
"""The peer table: quvelon against the strongest specialist library of each area.

One command prints, for each area, quvelon's time, each peer's time and their ratio (peer
time / quvelon time; above 1: quvelon faster), with every answer checked across systems.
  durable       batches of 1,000 documents, each synced before the next (quvelon put_many
                into a directory; rocksdict write with sync=True; lmdb one write
                transaction each), taking turns batch by batch so that all meet the same
                disk load
  memory put    single puts into an in-memory quvelon and into rocksdict with the
                write-ahead log off
  get / contains  at --docs documents (default one million): quvelon in memory against
                lmdb (one read transaction for the whole run); contains probes half misses
  graph load    put_many + link_many against kuzu (COPY from CSV files written beforehand)
                and rustworkx (add_nodes_from + add_edges_from_no_data)
  graph queries 2-hop distinct, 1..3-hop reach with an end filter (y.v > 4), shortest path
                over one edge type: quvelon prepared queries against rustworkx and igraph
Vector search and SELECT against DuckDB have their own scripts (vector_bench.py,
query_bench.py). A peer that is not installed is left out of its table.

    PYTHONPATH=build/dev python3 bench/peers.py [--quick] [--docs N] [--dir D]
"""

import argparse
import json
import os
import random
import shutil
import sys
import tempfile

import quvelon

from _common import Checks, RatioTable, make_docs, peer, timed
from graph_bench import IGraph, Kuzu, Truth, make_graph, slug

rocksdict = peer("rocksdict")
lmdb = peer("lmdb")
rx = peer("rustworkx")
kuzu = peer("kuzu")
igraph = peer("igraph")

STAMPS = ("_id", "_created_unix", "_updated_unix")  # fields quvelon adds to what was put


def fields(text):
    if text is None:
        return None
    if isinstance(text, bytes):
        text = text.decode()
    return {k: v for k, v in json.loads(text).items() if k not in STAMPS}


def encoded(pairs):
    return [(k.encode(), j.encode()) for k, j in pairs]


# ---- key-value areas --------------------------------------------------------------------

def durable_batches(args, root, rng, checks, table):
    batches = [make_docs(1000, rng, start=1000 * b) for b in range(args.batches)]
    raw = [encoded(b) for b in batches]
    db = quvelon.DB(os.path.join(root, "q"))
    others = {}
    if rocksdict:
        opts = rocksdict.Options(raw_mode=True)
        rd = rocksdict.Rdict(os.path.join(root, "rocks"), opts)
        sync = rocksdict.WriteOptions()
        sync.sync = True

        def rocks_batch(pairs):
            wb = rocksdict.WriteBatch(raw_mode=True)
            for k, v in pairs:
                wb.put(k, v)
            rd.write(wb, sync)
        others["rocksdict"] = (rocks_batch, rd)
    if lmdb:
        env = lmdb.open(os.path.join(root, "lmdb"), map_size=1 << 34, sync=True)

        def lmdb_batch(pairs):
            with env.begin(write=True) as txn:
                for k, v in pairs:
                    txn.put(k, v)
        others["lmdb"] = (lmdb_batch, env)
    totals = {"quvelon": 0.0, **{p: 0.0 for p in others}}
    for b, r in zip(batches, raw):
        totals["quvelon"] += timed(lambda: db.put_many(b))[0]
        for name, (fn, _) in others.items():
            totals[name] += timed(lambda: fn(r))[0]
    n = len(batches)
    table.add(f"durable batch of 1,000 ({n})", totals["quvelon"] / n,
              **{p: t / n for p, t in totals.items() if p != "quvelon"})
    for key, text in (batches[0][0], batches[-1][-1], batches[n // 2][500]):
        want = fields(text)
        checks.agree(f"durable get {key}", want, fields(db.get(key)))
        if "rocksdict" in others:
            checks.agree(f"durable get {key}", want, fields(rd.get(key.encode())), "rocksdict")
        if "lmdb" in others:
            with env.begin() as txn:
                checks.agree(f"durable get {key}", want, fields(txn.get(key.encode())), "lmdb")
    db.close()
    if "rocksdict" in others:
        rd.close()
    if "lmdb" in others:
        env.close()


def memory_puts(args, root, rng, checks, table):
    docs = make_docs(args.puts, rng)
    raw = encoded(docs)
    db = quvelon.DB()
    put = db.put
    tq, _ = timed(lambda: [put(k, j) for k, j in docs])
    peers = {}
    if rocksdict:
        rd = rocksdict.Rdict(os.path.join(root, "rocks_nowal"), rocksdict.Options(raw_mode=True))
        nowal = rocksdict.WriteOptions()
        nowal.disable_wal = True
        rput = rd.put
        peers["rocksdict"], _ = timed(lambda: [rput(k, v, nowal) for k, v in raw])
        key, text = docs[len(docs) // 2]
        checks.agree("memory put", fields(text), fields(rd.get(key.encode())), "rocksdict")
        rd.close()
    key, text = docs[len(docs) // 2]
    checks.agree("memory put", fields(text), fields(db.get(key)))
    table.add(f"single put in memory ({args.puts:,})", tq / len(docs),
              **{p: t / len(docs) for p, t in peers.items()})
    db.close()


def lookups(args, root, rng, checks, table):
    docs = make_docs(args.docs, rng)
    hits = [docs[rng.randrange(len(docs))][0] for _ in range(args.lookups)]
    probes = [k if i % 2 else f"users/missing{i}" for i, k in enumerate(hits)]
    db = quvelon.DB()
    db.put_many(docs)
    get, contains = db.get, db.contains
    tg, got = timed(lambda: [get(k) for k in hits])
    tc, has = timed(lambda: [contains(k) for k in probes])
    peers_get, peers_has = {}, {}
    if lmdb:
        env = lmdb.open(os.path.join(root, "lmdb_get"), map_size=1 << 34, sync=False,
                        writemap=True)
        with env.begin(write=True) as txn:
            for k, v in encoded(docs):
                txn.put(k, v)
        bhits = [k.encode() for k in hits]
        bprobes = [k.encode() for k in probes]
        with env.begin() as txn:
            lget = txn.get
            peers_get["lmdb"], lgot = timed(lambda: [lget(k) for k in bhits])
            peers_has["lmdb"], lhas = timed(lambda: [lget(k) is not None for k in bprobes])
        checks.agree("get", [fields(t) for t in got[:200]], [fields(t) for t in lgot[:200]], "lmdb")
        checks.agree("contains", has, lhas, "lmdb")
        env.close()
    want = dict(docs)
    checks.agree("get", [fields(want[k]) for k in hits[:200]], [fields(t) for t in got[:200]])
    checks.agree("contains", [k in want for k in probes], has)
    n = len(hits)
    table.add(f"get at {args.docs:,}", tg / n, **{p: t / n for p, t in peers_get.items()})
    table.add(f"contains at {args.docs:,}", tc / n, **{p: t / n for p, t in peers_has.items()})
    db.close()


# ---- graph ------------------------------------------------------------------------------

def v_of(i):
    return i % 10 if i % 13 else None


Q_TWO = "SELECT COUNT(DISTINCT z) AS n FROM MATCH (x:n)-[:a]->(y:n)-[:a]->(z:n) WHERE x._key = $1"
Q_REACH_V = ("SELECT COUNT(DISTINCT y) AS n FROM MATCH (x:n)-[:a*1..3]->(y:n) "
             "WHERE x._key = $1 AND y.v > 4")
Q_SHORT = ("SELECT NODES(p) AS nodes FROM MATCH SHORTEST (x:n)-[p:a*]->(y:n) "
           "WHERE x._key = $1 AND y._key = $2")


def reach_v(ends):
    return sum(1 for y in ends if (v_of(y) or 0) > 4)


class Quvelon:
    name = "quvelon"

    def load(self, n, edges):
        nodes = []
        for i in range(n):
            doc = {"_collection": "n", "_key": f"k{i}"}
            if v_of(i) is not None:
                doc["v"] = v_of(i)
            nodes.append((slug(i), json.dumps(doc)))
        links = [(slug(u), slug(v), t) for u, v, t in edges]

        def go():
            self.db = quvelon.DB()
            self.db.put_many(nodes)
            self.db.link_many(links)
        return go

    def prepare(self):
        p = self.db.prepare
        self.two, self.rch, self.sp = p(Q_TWO), p(Q_REACH_V), p(Q_SHORT)

    def _count(self, stmt, x):
        hits = self.db.query_prepared(stmt, [f"k{x}"])
        return json.loads(hits[0].payload)["n"] if hits else 0

    def two_hop(self, x):
        return self._count(self.two, x)

    def reach_v(self, x):
        return self._count(self.rch, x)

    def shortest(self, x, y):
        hits = self.db.query_prepared(self.sp, [f"k{x}", f"k{y}"])
        return len(json.loads(hits[0].payload)["nodes"]) - 1 if hits else None


class RustworkX:
    name = "rustworkx"

    def load(self, n, edges):
        pairs = {t: [(u, v) for u, v, et in edges if et == t] for t in ("a", "b")}

        def go():
            self.g = rx.PyDiGraph()
            self.g.add_nodes_from(range(n))
            self.g.add_edges_from_no_data(pairs["a"])
            self.g.add_edges_from_no_data(pairs["b"])
            self.ga = rx.PyDiGraph()
            self.ga.add_nodes_from(range(n))
            self.ga.add_edges_from_no_data(pairs["a"])
        return go

    def prepare(self):
        pass

    def two_hop(self, x):
        s = self.ga.successor_indices
        return len({z for y in s(x) for z in s(y)})

    def reach_v(self, x):
        s, frontier, seen = self.ga.successor_indices, {x}, set()
        for _ in range(3):
            frontier = {z for y in frontier for z in s(y)}
            seen |= frontier
        return reach_v(seen)

    def shortest(self, x, y):
        if x == y:
            return 0
        paths = rx.digraph_dijkstra_shortest_paths(self.ga, x, target=y, default_weight=1.0)
        return len(paths[y]) - 1 if y in paths else None


class IGraphPeer(IGraph):
    def reach_v(self, x):
        g = self.g["a"]
        ring = set(g.neighborhood(x, order=3, mode="out", mindist=1))
        near = set(g.neighborhood(x, order=2, mode="out", mindist=1))
        if any(p in near for p in g.predecessors(x)):
            ring.add(x)
        return reach_v(ring)

    def shortest(self, x, y):
        return IGraph.shortest(self, x, y, "a")


def graph_tables(args, rng, checks, load_table, query_table):
    n = args.nodes
    edges = make_graph(n, args.edges, rng)
    truth = Truth(n, edges)
    two = [rng.randrange(n) for _ in range(args.two_hop)]
    reach = [rng.randrange(n) for _ in range(args.reach)]
    pairs = [(rng.randrange(n), rng.randrange(n)) for _ in range(args.pairs)]

    def reach_truth(x):
        s, frontier, seen = truth.succ["a"], {x}, set()
        for _ in range(3):
            frontier = set().union(*(s[y] for y in frontier))
            seen |= frontier
        return reach_v(seen)

    want = {"2-hop distinct": [truth.two_hop(x) for x in two],
            "1..3 reach, y.v > 4": [reach_truth(x) for x in reach],
            "shortest path (a)": [truth.shortest(x, y, "a") for x, y in pairs]}
    systems = [Quvelon()]
    for mod, cls in ((kuzu, Kuzu), (rx, RustworkX), (igraph, IGraphPeer)):
        if mod:
            systems.append(cls())
    loads, times = {}, {}
    for s in systems:
        loads[s.name], _ = timed(s.load(n, edges))
        if isinstance(s, Kuzu):
            s.__dict__.clear()
            continue
        s.prepare()
        runs = {"2-hop distinct": lambda: [s.two_hop(x) for x in two],
                "1..3 reach, y.v > 4": lambda: [s.reach_v(x) for x in reach],
                "shortest path (a)": lambda: [s.shortest(x, y) for x, y in pairs]}
        times[s.name] = {}
        for op, fn in runs.items():
            t, got = timed(fn)
            times[s.name][op] = t / max(1, len(got))
            checks.agree(f"{op} ({s.name})", want[op], got, s.name)
        s.__dict__.clear()
    load_table.add(f"put_many + link_many ({n:,} nodes, {len(edges):,} edges)", loads["quvelon"],
                   **{p: t for p, t in loads.items() if p != "quvelon"})
    for op in want:
        query_table.add(op, times["quvelon"][op],
                        **{p: ts[op] for p, ts in times.items() if p != "quvelon"})


# ---- run --------------------------------------------------------------------------------

def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--quick", action="store_true", help="small sizes for a trial run")
    ap.add_argument("--docs", type=int, default=None)
    ap.add_argument("--dir", default=".", help="where the durable stores go (a temporary "
                    "directory is made and removed there)")
    ap.add_argument("--seed", type=int, default=29)
    args = ap.parse_args()
    q = args.quick
    args.docs = args.docs or (50_000 if q else 1_000_000)
    args.lookups = 20_000 if q else 200_000
    args.batches = 10 if q else 50
    args.puts = 20_000 if q else 100_000
    args.nodes, args.edges = (10_000, 100_000) if q else (100_000, 1_000_000)
    args.two_hop, args.reach, args.pairs = (50, 20, 50) if q else (200, 50, 200)

    rng = random.Random(args.seed)
    checks = Checks()
    root = tempfile.mkdtemp(prefix="peers_", dir=args.dir)
    try:
        kv = RatioTable([p for p, m in (("rocksdict", rocksdict), ("lmdb", lmdb)) if m],
                        unit="per batch, put or lookup")
        durable_batches(args, root, rng, checks, kv)
        memory_puts(args, root, rng, checks, kv)
        lookups(args, root, rng, checks, kv)
        kv.print("key-value (ratio = peer / quvelon)")
    finally:
        shutil.rmtree(root, ignore_errors=True)
    load = RatioTable([p for p, m in (("kuzu", kuzu), ("rustworkx", rx), ("igraph", igraph)) if m],
                      unit="whole load")
    queries = RatioTable([p for p, m in (("rustworkx", rx), ("igraph", igraph)) if m],
                         unit="per query")
    graph_tables(args, rng, checks, load, queries)
    load.print("graph load (ratio = peer / quvelon)")
    queries.print("graph queries (ratio = peer / quvelon)")
    return checks.summary()


if __name__ == "__main__":
    sys.exit(main())
