#!/usr/bin/env python3
"""HNSW vector search against hnswlib and faiss-cpu, on the same vectors in one process.

The data: N clustered 128-d unit vectors (default 100,000 in 100 clusters) and Q queries
(default 1,000) from the same clusters; the truth is the exact 10 nearest by cosine
(numpy, a dot product of unit vectors). Every index is HNSW with M 16 and ef_construction
200 under the cosine (inner product) metric:
  quvelon   vectors stored with put_vector, a declared index (CREATE INDEX ... USING hnsw),
            queries through a prepared SELECT ... WHERE VECTOR_NEAR(emb, $1, 10), the
            search width set with set_hnsw_ef_search
  hnswlib   Index('cosine'), add_items on all cores, knn_query
  faiss     IndexHNSWFlat with METRIC_INNER_PRODUCT, add, search
Queries run one at a time on one thread. For each ef of --ef the report gives recall@10 and
queries per second; then the build time and the QPS at the first ef where each system
reaches recall 0.95, as ratios peer time / quvelon time (above 1: quvelon faster), and
quvelon's bytes per vector from memory_report.

    python3 bench/vector_bench.py [--n N] [--dim D] [--queries Q] [--ef 10,16,...]
"""

import argparse
import os
import sys
import tempfile

import numpy as np

import quvelon

from _common import Checks, RatioTable, peer, timed, fmt_time

hnswlib = peer("hnswlib")
faiss = peer("faiss", "faiss-cpu")

M, EF_CONSTRUCTION, K, RECALL_GOAL = 16, 200, 10, 0.95


def make_data(n, dim, n_queries, clusters=100, seed=26):
    rng = np.random.default_rng(seed)
    centres = rng.standard_normal((clusters, dim)).astype(np.float32)

    def draw(count):
        x = centres[rng.integers(0, clusters, count)] + 0.35 * rng.standard_normal((count, dim))
        x = x.astype(np.float32)
        return x / np.linalg.norm(x, axis=1, keepdims=True)
    return draw(n), draw(n_queries)


def exact_top(x, q, k=K, block=256):
    out = np.empty((len(q), k), dtype=np.int64)
    for s in range(0, len(q), block):
        sims = q[s:s + block] @ x.T
        part = np.argpartition(-sims, k, axis=1)[:, :k]
        order = np.argsort(-np.take_along_axis(sims, part, axis=1), axis=1)
        out[s:s + block] = np.take_along_axis(part, order, axis=1)
    return out


def recall(found, truth):
    return float(np.mean([len(set(f) & set(t)) / K for f, t in zip(found, truth)]))


class Quvelon:
    name = "quvelon"

    def __init__(self, x):
        self.db = quvelon.DB()
        self.db.put_many([(f"v/k{i}", '{"_collection":"v","_key":"k%d"}' % i)
                          for i in range(len(x))])
        for i, row in enumerate(x):
            self.db.put_vector(f"v/k{i}", "emb", row.tolist())

    def build(self):
        self.db.execute("CREATE INDEX ON v USING hnsw (emb)")
        self.stmt = self.db.prepare(f"SELECT _key FROM v WHERE VECTOR_NEAR(emb, $1, {K})")

    def set_ef(self, ef):
        self.db.set_hnsw_ef_search(ef)

    def search(self, q):
        # A hit carries its slug "v/k<i>": the id is read from it, as the peers
        # hand back ids, without decoding the row's JSON.
        return [int(h.slug[3:]) for h in self.db.query_prepared(self.stmt, [q.tolist()])]

    def bytes_per_vector(self, n):
        rep = self.db.memory_report()
        index = sum(v for k, v in rep.items() if k.startswith("hnsw_graph"))
        vectors = sum(v for k, v in rep.items() if k.startswith("vector_store"))
        return index / n, vectors / n


class HnswLib:
    name = "hnswlib"

    def __init__(self, x):
        self.x = x

    def build(self):
        self.index = hnswlib.Index(space="cosine", dim=self.x.shape[1])
        self.index.init_index(max_elements=len(self.x), M=M, ef_construction=EF_CONSTRUCTION)
        self.index.add_items(self.x, np.arange(len(self.x)), num_threads=-1)
        self.index.set_num_threads(1)

    def set_ef(self, ef):
        self.index.set_ef(ef)

    def search(self, q):
        return self.index.knn_query(q[None, :], k=K)[0][0].tolist()

    def file_bytes_per_vector(self, n):
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "h.bin")
            self.index.save_index(path)
            return os.path.getsize(path) / n


class Faiss:
    name = "faiss"

    def __init__(self, x):
        self.x = x

    def build(self):
        faiss.omp_set_num_threads(os.cpu_count() or 1)
        self.index = faiss.IndexHNSWFlat(self.x.shape[1], M, faiss.METRIC_INNER_PRODUCT)
        self.index.hnsw.efConstruction = EF_CONSTRUCTION
        self.index.add(self.x)
        faiss.omp_set_num_threads(1)

    def set_ef(self, ef):
        self.index.hnsw.efSearch = ef

    def search(self, q):
        return self.index.search(q[None, :], K)[1][0].tolist()


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--n", type=int, default=100_000)
    ap.add_argument("--dim", type=int, default=128)
    ap.add_argument("--queries", type=int, default=1000)
    ap.add_argument("--ef", default="10,16,32,64,128,256,512")
    args = ap.parse_args()
    efs = [int(e) for e in args.ef.split(",")]

    x, queries = make_data(args.n, args.dim, args.queries)
    truth = exact_top(x, queries)
    print(f"{args.n:,} unit vectors x {args.dim}, {args.queries} queries, "
          f"M {M}, ef_construction {EF_CONSTRUCTION}, recall@{K}")

    systems = [Quvelon(x)]
    systems += [cls(x) for mod, cls in ((hnswlib, HnswLib), (faiss, Faiss)) if mod]
    checks = Checks()
    build, at_goal = {}, {}
    print(f"\n{'ef':>5}" + "".join(f"{s.name + ' recall':>16}{'QPS':>9}" for s in systems))
    for s in systems:
        build[s.name], _ = timed(s.build)
    for ef in efs:
        line = f"{ef:>5}"
        for s in systems:
            s.set_ef(ef)
            t, found = timed(lambda: [s.search(q) for q in queries])
            if s.name == "quvelon" and any(len(set(f)) != K for f in found):
                checks.agree(f"quvelon returns {K} distinct neighbours at ef {ef}",
                             K, min(len(set(f)) for f in found))
            r = recall(found, truth)
            per_query = t / len(queries)
            if r >= RECALL_GOAL and s.name not in at_goal:
                at_goal[s.name] = (ef, r, per_query)
            line += f"{r:>16.4f}{1 / per_query:>9.0f}"
        print(line)

    for s in systems:
        ef, r, t = at_goal.get(s.name, (None, None, None))
        print(f"{s.name}: " + (f"recall {r:.4f} first at ef {ef}, {fmt_time(t)} per query"
                               if ef else f"never reaches recall {RECALL_GOAL}"))
    peers = [s.name for s in systems[1:]]
    table = RatioTable(peers, {"hnswlib": 1.0}, unit="build whole; search per query")
    table.add("build (all cores)", build["quvelon"], **{p: build[p] for p in peers})
    goal = lambda name: at_goal.get(name, (0, 0, None))[2]  # noqa: E731
    table.add(f"search at recall >= {RECALL_GOAL}", goal("quvelon"), **{p: goal(p) for p in peers})
    table.print("times (ratio = peer / quvelon)")

    index_b, vectors_b = systems[0].bytes_per_vector(args.n)
    print(f"\nquvelon bytes per vector: HNSW graph {index_b:.0f}, vector store {vectors_b:.0f} "
          f"(the data itself: {4 * args.dim})")
    for s in systems:
        if isinstance(s, HnswLib):
            print(f"hnswlib saved index: {s.file_bytes_per_vector(args.n):.0f} bytes per vector "
                  "(graph and vectors)")
    return checks.summary()


if __name__ == "__main__":
    sys.exit(main())
