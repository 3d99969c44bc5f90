#!/usr/bin/env python3
"""HNSW build time and bytes per vector against hnswlib, faiss-cpu and usearch, in one process.

The data are vector_bench.py's: N clustered 128-d unit vectors (default 100,000), cosine
(inner product over unit vectors), M 16, ef_construction 200 on every side. Each round
builds every index once, the systems taking turns in a rotating order, and times the build
by the wall clock and by the process's CPU time (all threads); the report gives the
medians over the rounds and the ratios peer / quvelon (above 1: quvelon faster). quvelon's
build is `CREATE INDEX ... USING hnsw` over vectors already stored with put_vector.

Threads: `--threads T` pins the whole process to T cores before any pool starts (oneTBB,
OpenMP and the peers' own threads then see T cores) and asks every library for T threads:
the comparison at equal threads. `--threads 0` (the default) leaves every library to its
own default on all cores: quvelon and faiss take the cores the process may use, hnswlib's
`num_threads=-1` and usearch's `threads=0` take the machine's cores.

Every built index answers the same Q queries (one at a time, one thread) at search width
64; its recall@10 against exact numpy search is printed beside its times, so a faster
build that makes a worse graph shows. Bytes per vector: quvelon's from memory_report
(graph and vector store), faiss's from its serialized index, hnswlib's from its saved
file, usearch's from its serialized index (graph and vectors each time).

    python3 bench/hnsw_build_bench.py [--n N] [--dim D] [--threads T] [--rounds R]
                                      [--queries Q] [--only quvelon,faiss,...]
"""

import argparse
import os
import statistics
import sys
import tempfile
import time

import numpy as np

import quvelon

from _common import Checks, RatioTable, peer
from vector_bench import K, M, EF_CONSTRUCTION, exact_top, make_data, recall

hnswlib = peer("hnswlib")
faiss = peer("faiss", "faiss-cpu")
usearch = peer("usearch")

EF_CHECK = 64
RECALL_FLOOR = 0.9  # every side is far above this at ef 64 on this data


class Quvelon:
    name = "quvelon"

    def __init__(self, x, threads):
        self.n = len(x)
        self.db = quvelon.DB()
        self.db.put_many([(f"v/k{i}", '{"_collection":"v","_key":"k%d"}' % i)
                          for i in range(len(x))])
        for i, row in enumerate(x):
            self.db.put_vector(f"v/k{i}", "emb", row.tolist())

    def build(self):
        # A second CREATE INDEX builds the graph anew from the stored vectors.
        self.db.execute("CREATE INDEX ON v USING hnsw (emb)")

    def search_all(self, queries):
        self.db.set_hnsw_ef_search(EF_CHECK)
        stmt = self.db.prepare(f"SELECT _key FROM v WHERE VECTOR_NEAR(emb, $1, {K})")
        return [[int(h.slug[3:]) for h in self.db.query_prepared(stmt, [q.tolist()])]
                for q in queries]

    def bytes_per_vector(self):
        rep = self.db.memory_report()
        return sum(v for k, v in rep.items()
                   if k.startswith("hnsw_graph") or k.startswith("vector_store")) / self.n


class HnswLib:
    name = "hnswlib"

    def __init__(self, x, threads):
        self.x, self.threads = x, threads or -1

    def build(self):
        self.index = hnswlib.Index(space="cosine", dim=self.x.shape[1])
        self.index.init_index(max_elements=len(self.x), M=M, ef_construction=EF_CONSTRUCTION)
        self.index.add_items(self.x, np.arange(len(self.x)), num_threads=self.threads)

    def search_all(self, queries):
        self.index.set_num_threads(1)
        self.index.set_ef(EF_CHECK)
        return [self.index.knn_query(q[None, :], k=K)[0][0].tolist() for q in queries]

    def bytes_per_vector(self):
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "h.bin")
            self.index.save_index(path)
            return os.path.getsize(path) / len(self.x)


class Faiss:
    name = "faiss"

    def __init__(self, x, threads):
        self.x, self.threads = x, threads or (len(os.sched_getaffinity(0)))

    def build(self):
        faiss.omp_set_num_threads(self.threads)
        self.index = faiss.IndexHNSWFlat(self.x.shape[1], M, faiss.METRIC_INNER_PRODUCT)
        self.index.hnsw.efConstruction = EF_CONSTRUCTION
        self.index.add(self.x)

    def search_all(self, queries):
        faiss.omp_set_num_threads(1)
        self.index.hnsw.efSearch = EF_CHECK
        return [self.index.search(q[None, :], K)[1][0].tolist() for q in queries]

    def bytes_per_vector(self):
        return len(faiss.serialize_index(self.index)) / len(self.x)


class USearch:
    name = "usearch"

    def __init__(self, x, threads):
        self.x, self.threads = x, threads

    def build(self):
        from usearch.index import Index
        self.index = Index(ndim=self.x.shape[1], metric="cos", dtype="f32", connectivity=M,
                           expansion_add=EF_CONSTRUCTION, expansion_search=EF_CHECK)
        self.index.add(np.arange(len(self.x), dtype=np.uint64), self.x, threads=self.threads)

    def search_all(self, queries):
        return [self.index.search(q, K, threads=1).keys.tolist() for q in queries]

    def bytes_per_vector(self):
        return len(self.index.save()) / len(self.x)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--n", type=int, default=100_000)
    ap.add_argument("--dim", type=int, default=128)
    ap.add_argument("--threads", type=int, default=0)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--queries", type=int, default=300)
    ap.add_argument("--only", default="")
    args = ap.parse_args()
    if args.threads:
        cores = sorted(os.sched_getaffinity(0))[:args.threads]
        os.sched_setaffinity(0, cores)

    x, queries = make_data(args.n, args.dim, args.queries)
    truth = exact_top(x, queries)
    kinds = [(True, Quvelon), (hnswlib, HnswLib), (faiss, Faiss), (usearch, USearch)]
    only = set(filter(None, args.only.split(",")))
    systems = [cls(x, args.threads) for mod, cls in kinds
               if mod and (not only or cls.name in only)]
    print(f"{args.n:,} unit vectors x {args.dim}, M {M}, ef_construction {EF_CONSTRUCTION}, "
          f"threads {args.threads or 'each default'} ({os.cpu_count()} cores, "
          f"{len(os.sched_getaffinity(0))} usable), {args.rounds} rounds")

    wall = {s.name: [] for s in systems}
    cpu = {s.name: [] for s in systems}
    checks = Checks()
    for r in range(args.rounds):
        order = systems[r % len(systems):] + systems[:r % len(systems)]
        for s in order:
            c0, t0 = time.process_time(), time.perf_counter()
            s.build()
            wall[s.name].append(time.perf_counter() - t0)
            cpu[s.name].append(time.process_time() - c0)
        print(f"round {r + 1}: " + ", ".join(
            f"{s.name} {wall[s.name][-1]:.2f} s ({cpu[s.name][-1]:.1f} s cpu)" for s in systems),
            flush=True)

    print(f"\n{'system':<10}{'wall':>9}{'cpu':>9}{'recall@10':>11}{'bytes/vec':>11}")
    for s in systems:
        r = recall(s.search_all(queries), truth)
        if r < RECALL_FLOOR:
            checks.agree(f"{s.name} recall@{K} at ef {EF_CHECK} >= {RECALL_FLOOR}", True, r,
                         s.name)
        print(f"{s.name:<10}{statistics.median(wall[s.name]):>8.2f}s"
              f"{statistics.median(cpu[s.name]):>8.1f}s{r:>11.4f}{s.bytes_per_vector():>11.0f}")
    if systems and systems[0].name == "quvelon":
        peers = [s.name for s in systems[1:]]
        table = RatioTable(peers, {p: 1.0 for p in peers}, unit="median build")
        table.add("build, wall clock", statistics.median(wall["quvelon"]),
                  **{p: statistics.median(wall[p]) for p in peers})
        table.add("build, CPU time", statistics.median(cpu["quvelon"]),
                  **{p: statistics.median(cpu[p]) for p in peers})
        table.print("times (ratio = peer / quvelon)")
    return checks.summary()


if __name__ == "__main__":
    sys.exit(main())
