#!/usr/bin/env python3
"""Graph queries against kuzu, igraph and networkx, on one random graph in one process.

The graph: N nodes (default 100,000) and M distinct directed edges (default 1,000,000;
no self-loops, at most one edge per ordered pair), 80% of type "a" and 20% of type "b".
Everything lives in memory. Operations, each over the same start nodes for every system:
  load          quvelon put_many + link_many; kuzu COPY from CSV files written beforehand;
                igraph Graph(); networkx DiGraph.add_edges_from
  1-hop count   out-edges of type a (--one-hop starts, default 1,000)
  1-hop call    the same count without decoding quvelon's JSON answer (decoded after the
                clock stops, for the check); the peers' times are their 1-hop counts again
  2-hop distinct  distinct ends of a-a paths (--two-hop starts, default 200)
  1..3 reach    distinct ends of a*1..3 walks (--reach starts, default 50)
  shortest a / shortest any
                length of a shortest directed path over type a only and over any type
                (--pairs, default 200)
quvelon runs every query through prepare / query_prepared with parameters; kuzu through its
prepared statements; igraph and networkx through their Python API. Times are per query; the
ratio is peer time / quvelon time (above 1: quvelon faster). Every answer is checked against
one computed here with plain sets, and every path quvelon returns is checked to be a real
path of the stated length.

    python3 bench/graph_bench.py [--nodes N] [--edges M] [--one-hop K] [--two-hop K]
                                 [--reach K] [--pairs P] [--seed S]
"""

import argparse
import csv
import json
import os
import random
import sys
import tempfile

import quvelon

from _common import Checks, RatioTable, peer, timed

kuzu = peer("kuzu")
igraph = peer("igraph")
nx = peer("networkx")

TARGETS = {"kuzu": 1.0, "igraph": 0.5, "networkx": 1.0}
TYPES = ("a", "b")


def make_graph(n, m, rng):
    if m > n * (n - 1):
        sys.exit("too many edges for the number of nodes")
    seen, edges = set(), []
    while len(edges) < m:
        u, v = rng.randrange(n), rng.randrange(n)
        if u != v and (u, v) not in seen:
            seen.add((u, v))
            edges.append((u, v, "a" if rng.random() < 0.8 else "b"))
    return edges


class Truth:
    """Answers computed from adjacency sets, the reference for every system."""

    def __init__(self, n, edges):
        self.succ = {t: [set() for _ in range(n)] for t in TYPES + ("*",)}
        for u, v, t in edges:
            self.succ[t][u].add(v)
            self.succ["*"][u].add(v)

    def one_hop(self, x):
        return len(self.succ["a"][x])

    def two_hop(self, x):
        s = self.succ["a"]
        return len(set().union(*(s[y] for y in s[x])))

    def reach(self, x, depth=3):
        s, frontier, seen = self.succ["a"], {x}, set()
        for _ in range(depth):
            frontier = set().union(*(s[y] for y in frontier))
            seen |= frontier
        return len(seen)

    def shortest(self, x, y, t):
        s, frontier, seen, d = self.succ[t], {x}, {x}, 0
        while frontier:
            d += 1
            frontier = set().union(*(s[u] for u in frontier)) - seen
            if y in frontier:
                return d
            seen |= frontier
        return None

    def is_path(self, nodes, t):
        return all(b in self.succ[t][a] for a, b in zip(nodes, nodes[1:]))


# ---- quvelon ----------------------------------------------------------------------------

def slug(i):
    return f"n/k{i}"


Q_ONE = "SELECT COUNT(*) AS n FROM MATCH (x:n)-[:a]->(y:n) WHERE x._key = $1"
Q_TWO = "SELECT COUNT(DISTINCT z) AS n FROM MATCH (x:n)-[:a]->(y:n)-[:a]->(z:n) WHERE x._key = $1"
Q_REACH = "SELECT COUNT(DISTINCT y) AS n FROM MATCH (x:n)-[:a*1..3]->(y:n) WHERE x._key = $1"
Q_SHORT = {
    "a": "SELECT NODES(p) AS nodes FROM MATCH SHORTEST (x:n)-[p:a*]->(y:n) "
         "WHERE x._key = $1 AND y._key = $2",
    "*": "SELECT NODES(p) AS nodes FROM MATCH SHORTEST (x:n)-[p*]->(y:n) "
         "WHERE x._key = $1 AND y._key = $2",
}


class Quvelon:
    name = "quvelon"

    def load(self, n, edges):
        nodes = [(slug(i), '{"_collection":"n","_key":"k%d"}' % i) for i in range(n)]
        links = [(slug(u), slug(v), t) for u, v, t in edges]

        def go():
            self.db = quvelon.DB()
            self.db.put_many(nodes)
            self.db.link_many(links)
        return go

    def prepare(self):
        p = self.db.prepare
        self.one, self.two, self.rch = p(Q_ONE), p(Q_TWO), p(Q_REACH)
        self.short = {t: p(q) for t, q in Q_SHORT.items()}

    def _count(self, stmt, x):
        return self.decode_count(self.db.query_prepared(stmt, [f"k{x}"]))

    @staticmethod
    def decode_count(hits):
        return json.loads(hits[0].payload)["n"] if hits else 0

    def one_hop(self, x):
        return self._count(self.one, x)

    def one_hop_call(self, x):
        return self.db.query_prepared(self.one, [f"k{x}"])

    def two_hop(self, x):
        return self._count(self.two, x)

    def reach(self, x):
        return self._count(self.rch, x)

    def path(self, x, y, t):
        hits = self.db.query_prepared(self.short[t], [f"k{x}", f"k{y}"])
        if not hits:
            return None
        return [int(s.rsplit("/k", 1)[1]) for s in json.loads(hits[0].payload)["nodes"]]

    def shortest(self, x, y, t):
        p = self.path(x, y, t)
        return None if p is None else len(p) - 1


# ---- kuzu -------------------------------------------------------------------------------

class Kuzu:
    name = "kuzu"

    def load(self, n, edges):
        self.tmp = tempfile.TemporaryDirectory(prefix="graph_bench_")
        files = {"N": os.path.join(self.tmp.name, "nodes.csv")}
        with open(files["N"], "w", newline="") as f:
            csv.writer(f).writerows([i] for i in range(n))
        for t in TYPES:
            files[t] = os.path.join(self.tmp.name, f"edges_{t}.csv")
            with open(files[t], "w", newline="") as f:
                csv.writer(f).writerows((u, v) for u, v, et in edges if et == t)

        def go():
            self.db = kuzu.Database(":memory:")
            self.con = kuzu.Connection(self.db)
            self.con.execute("CREATE NODE TABLE N(id INT64, PRIMARY KEY(id))")
            for t in TYPES:
                self.con.execute(f"CREATE REL TABLE {t.upper()}(FROM N TO N)")
            self.con.execute(f"COPY N FROM '{files['N']}' (HEADER=false)")
            for t in TYPES:
                self.con.execute(f"COPY {t.upper()} FROM '{files[t]}' (HEADER=false)")
        return go

    def prepare(self):
        p = str  # kuzu caches the plans of query texts run with parameters
        self.one = p("MATCH (x:N)-[:A]->(y:N) WHERE x.id = $s RETURN count(*)")
        self.two = p("MATCH (x:N)-[:A]->(:N)-[:A]->(z:N) WHERE x.id = $s RETURN count(DISTINCT z.id)")
        self.rch = p("MATCH (x:N)-[:A*1..3]->(y:N) WHERE x.id = $s RETURN count(DISTINCT y.id)")
        self.short = {
            "a": p("MATCH p = (x:N)-[:A* SHORTEST 1..30]->(y:N) WHERE x.id = $s AND y.id = $t "
                   "RETURN length(p)"),
            "*": p("MATCH p = (x:N)-[* SHORTEST 1..30]->(y:N) WHERE x.id = $s AND y.id = $t "
                   "RETURN length(p)"),
        }

    def _one(self, stmt, **params):
        res = self.con.execute(stmt, params)
        return res.get_next()[0] if res.has_next() else None

    def one_hop(self, x):
        return self._one(self.one, s=x)

    def two_hop(self, x):
        return self._one(self.two, s=x)

    def reach(self, x):
        return self._one(self.rch, s=x)

    def shortest(self, x, y, t):
        return self._one(self.short[t], s=x, t=y)


# ---- igraph -----------------------------------------------------------------------------

class IGraph:
    name = "igraph"

    def load(self, n, edges):
        pairs = {t: [(u, v) for u, v, et in edges if et == t] for t in TYPES}

        def go():
            self.g = {"a": igraph.Graph(n=n, edges=pairs["a"], directed=True),
                      "*": igraph.Graph(n=n, edges=pairs["a"] + pairs["b"], directed=True)}
        return go

    def prepare(self):
        pass

    def one_hop(self, x):
        return self.g["a"].outdegree(x)

    def two_hop(self, x):
        g = self.g["a"]
        return len(set().union(*g.neighborhood(g.successors(x), order=1, mode="out", mindist=1)))

    def reach(self, x):
        # Ends of walks of 1..3 steps: every node 1..3 steps away, and the start itself
        # when one of its predecessors lies within two steps of it (a cycle of <= 3).
        g = self.g["a"]
        ring = g.neighborhood(x, order=3, mode="out", mindist=1)
        near = set(g.neighborhood(x, order=2, mode="out", mindist=1))
        back = any(p in near for p in g.predecessors(x))
        return len(ring) + back

    def shortest(self, x, y, t):
        d = self.g[t].distances(x, y, mode="out")[0][0]
        return None if d == float("inf") else int(d)


# ---- networkx ---------------------------------------------------------------------------

class NetworkX:
    name = "networkx"

    def load(self, n, edges):
        def go():
            self.g = {"a": nx.DiGraph(), "*": nx.DiGraph()}
            for g in self.g.values():
                g.add_nodes_from(range(n))
            self.g["a"].add_edges_from((u, v) for u, v, t in edges if t == "a")
            self.g["*"].add_edges_from((u, v) for u, v, _ in edges)
        return go

    def prepare(self):
        pass

    def one_hop(self, x):
        return self.g["a"].out_degree(x)

    def two_hop(self, x):
        s = self.g["a"].succ
        return len(set().union(*(s[y] for y in s[x])))

    def reach(self, x):
        g = self.g["a"]
        dist = nx.single_source_shortest_path_length(g, x, cutoff=3)
        back = any(dist.get(p, 9) <= 2 for p in g.predecessors(x))
        return len(dist) - 1 + back

    def shortest(self, x, y, t):
        try:
            return nx.shortest_path_length(self.g[t], x, y)
        except nx.NetworkXNoPath:
            return None


# ---- run --------------------------------------------------------------------------------

def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--nodes", type=int, default=100_000)
    ap.add_argument("--edges", type=int, default=1_000_000)
    ap.add_argument("--one-hop", type=int, default=1000)
    ap.add_argument("--two-hop", type=int, default=200)
    ap.add_argument("--reach", type=int, default=50)
    ap.add_argument("--pairs", type=int, default=200)
    ap.add_argument("--seed", type=int, default=25)
    args = ap.parse_args()

    rng = random.Random(args.seed)
    n = args.nodes
    edges = make_graph(n, args.edges, rng)
    truth = Truth(n, edges)
    starts = {"one": [rng.randrange(n) for _ in range(args.one_hop)],
              "two": [rng.randrange(n) for _ in range(args.two_hop)],
              "reach": [rng.randrange(n) for _ in range(args.reach)]}
    pairs = [(rng.randrange(n), rng.randrange(n)) for _ in range(args.pairs)]
    print(f"{n:,} nodes, {len(edges):,} edges (types a 80%, b 20%)")

    systems = [Quvelon()] + [cls() for mod, cls in ((kuzu, Kuzu), (igraph, IGraph), (nx, NetworkX))
                             if mod]
    checks = Checks()
    times = {}
    want = {
        "1-hop count": [truth.one_hop(x) for x in starts["one"]],
        "1-hop call": [truth.one_hop(x) for x in starts["one"]],
        "2-hop distinct": [truth.two_hop(x) for x in starts["two"]],
        "1..3-hop reach": [truth.reach(x) for x in starts["reach"]],
        "shortest a": [truth.shortest(x, y, "a") for x, y in pairs],
        "shortest any": [truth.shortest(x, y, "*") for x, y in pairs],
    }
    for s in systems:
        load = s.load(n, edges)
        t_load, _ = timed(load)
        s.prepare()
        runs = {
            "1-hop count": lambda: [s.one_hop(x) for x in starts["one"]],
            "1-hop call": lambda: [(s.one_hop_call if isinstance(s, Quvelon) else s.one_hop)(x)
                                   for x in starts["one"]],
            "2-hop distinct": lambda: [s.two_hop(x) for x in starts["two"]],
            "1..3-hop reach": lambda: [s.reach(x) for x in starts["reach"]],
            "shortest a": lambda: [s.shortest(x, y, "a") for x, y in pairs],
            "shortest any": lambda: [s.shortest(x, y, "*") for x, y in pairs],
        }
        times[s.name] = {"load": t_load}
        for op, fn in runs.items():
            t, got = timed(fn)
            times[s.name][op] = t / max(1, len(got))
            if op == "1-hop call" and isinstance(s, Quvelon):
                got = [s.decode_count(hits) for hits in got]
            checks.agree(f"{op} ({s.name})", want[op], got, s.name)
        if isinstance(s, Quvelon):
            for t in ("a", "*"):
                for x, y in pairs:
                    p = s.path(x, y, t)
                    if p is not None and not (p[0] == x and p[-1] == y and truth.is_path(p, t)):
                        checks.agree(f"shortest {t} path {x}->{y} is a path", True, False)
                        break
        s.__dict__.clear()  # free its copy of the graph before the next system loads

    peers = [s.name for s in systems[1:]]
    table = RatioTable(peers, {p: TARGETS[p] for p in peers}, unit="load whole; queries per query")
    for op in ["load"] + list(want):
        table.add(op, times["quvelon"][op], **{p: times[p][op] for p in peers})
    table.print("times (ratio = peer / quvelon)")
    return checks.summary()


if __name__ == "__main__":
    sys.exit(main())
