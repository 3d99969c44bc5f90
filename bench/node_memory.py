"""Memory per node: quvelon's node store beside sqlite3, same documents, same run.

    python3 bench/node_memory.py [N] [--bench PATH]

Each side runs in a fresh child process that loads N documents of about 200
bytes (slug "docs/k{i}") and reports the growth of its resident set. quvelon
is measured through the C++ benchmark `node_memory_bench` (build it with
-DQUVELON_BUILD_BENCH=ON); sqlite3 holds the same documents in an in-memory
table keyed by slug. "stored" counts the payload bytes quvelon keeps (the
caller's text plus the stamps it writes into every document); "overhead" is
what the engine spends beyond them.
"""

import argparse
import os
import subprocess
import sys


def document(i: int) -> str:
    # Keep in step with document() in bench/node_memory_bench.cpp.
    n = str(i)
    d = ('{"_collection":"docs","name":"user-' + n + '","email":"user' + n +
         '@example.com","age":' + str(18 + i % 60) + ',"score":' + str(i % 1000) +
         '.5,"city":"city-' + str((i * 7) % 1000).zfill(3) + '","tags":["t' + str(i % 10) +
         '","t' + str(i % 7) + '"],"bio":"')
    while len(d) < 196:
        d += "lorem ipsum "
    return d[:196] + '"}'


def rss_kib() -> int:
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def stamped(i: int) -> str:
    # The text quvelon stores for document(i): the same bytes as its stamps.
    return (document(i)[:-1] + ',"_updated_unix":1765870000123,"_created_unix":1765870000123,'
            '"_id":"docs/k' + str(i) + '","_key":"k' + str(i) + '"}')


def sqlite_child(n: int, with_stamps: bool) -> None:
    import sqlite3

    make = stamped if with_stamps else document

    before = rss_kib()
    db = sqlite3.connect(":memory:")
    db.execute("CREATE TABLE nodes (slug TEXT PRIMARY KEY, payload TEXT NOT NULL)")
    batch = []
    for i in range(n):
        batch.append(("docs/k" + str(i), make(i)))
        if len(batch) == 10000:
            db.executemany("INSERT INTO nodes VALUES (?, ?)", batch)
            batch.clear()
    db.executemany("INSERT INTO nodes VALUES (?, ?)", batch)
    db.commit()
    batch = None
    after = rss_kib()
    print(f"rss_per_node={(after - before) * 1024 / n:.1f}")


def parse(line: str) -> dict:
    return {k: float(v) for k, v in (kv.split("=") for kv in line.split())}


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("n", nargs="?", type=int, default=1_000_000)
    ap.add_argument("--bench", default="build/bench/node_memory_bench")
    ap.add_argument("--sqlite-child", choices=["plain", "stamped"], help=argparse.SUPPRESS)
    a = ap.parse_args()
    if a.sqlite_child:
        sqlite_child(a.n, a.sqlite_child == "stamped")
        return
    if not os.path.exists(a.bench):
        sys.exit(f"build {a.bench} first (cmake -DQUVELON_BUILD_BENCH=ON)")
    q = parse(subprocess.check_output([a.bench, str(a.n)], text=True))
    s = parse(subprocess.check_output([sys.executable, __file__, str(a.n), "--sqlite-child", "plain"],
                                      text=True))
    st = parse(subprocess.check_output([sys.executable, __file__, str(a.n), "--sqlite-child", "stamped"],
                                       text=True))
    print(f"documents: {a.n}, {q['doc_bytes_per_node']:.0f} bytes each as given, "
          f"{q['stored_bytes_per_node']:.0f} bytes stored by quvelon (with stamps)")
    print(f"quvelon  resident per node: {q['rss_per_node']:.1f} B "
          f"(after trim_memory {q['rss_per_node_trimmed']:.1f} B); "
          f"engine overhead beyond payload: {q['overhead_per_node']:.1f} B "
          f"(trimmed {q['overhead_per_node_trimmed']:.1f} B); {q['puts_per_sec']:.0f} puts/s")
    print(f"sqlite3  resident per node: {s['rss_per_node']:.1f} B with the documents as given, "
          f"{st['rss_per_node']:.1f} B with the stamped text quvelon stores")
    print(f"ratio quvelon/sqlite3: {q['rss_per_node'] / s['rss_per_node']:.2f} (as given), "
          f"{q['rss_per_node'] / st['rss_per_node']:.2f} (same stored text)")


if __name__ == "__main__":
    main()
