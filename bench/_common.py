"""Timing, peer loading, answer checks and the ratio table shared by the side-by-side
benchmarks (text_bench, graph_bench, vector_bench, durable_bench, query_bench).

A ratio is always the peer's time divided by quvelon's: above 1 means quvelon is faster.
Nothing here asserts a time; a script's exit status is 1 only when answers disagree.
"""

import gc
import importlib
import sys
import time

CLOCK = time.perf_counter


def timed(fn, repeat=1):
    """Run fn `repeat` times with the collector off; return (best seconds, last result)."""
    best = float("inf")
    out = None
    for _ in range(max(1, repeat)):
        gc.collect()
        gc.disable()
        try:
            t = CLOCK()
            out = fn()
            best = min(best, CLOCK() - t)
        finally:
            gc.enable()
    return best, out


def peer(module_name, pip_name=None):
    """Import an optional peer library, or return None with a note on how to install it."""
    try:
        return importlib.import_module(module_name)
    except ImportError:
        print(f"[{pip_name or module_name} not installed: its column is skipped; "
              f"pip install -r bench/requirements.txt]", file=sys.stderr)
        return None


def fmt_time(seconds):
    if seconds is None:
        return "-"
    if seconds >= 1.0:
        return f"{seconds:.2f} s"
    if seconds >= 1e-3:
        return f"{seconds * 1e3:.1f} ms"
    return f"{seconds * 1e6:.1f} us"


class Checks:
    """Answer cross-checks: each failure is printed at once and counted for the exit status."""

    def __init__(self):
        self.failed = []

    def agree(self, what, expected, got, peer_name="quvelon"):
        if expected == got:
            return True
        self.failed.append(what)
        exp, g = repr(expected), repr(got)
        print(f"  MISMATCH {what}: expected {exp[:300]}, {peer_name} gave {g[:300]}",
              file=sys.stderr)
        return False

    def summary(self):
        if self.failed:
            print(f"\n{len(self.failed)} answer check(s) FAILED: {', '.join(self.failed)}")
            return 1
        print("\nall answer checks agree")
        return 0


class RatioTable:
    """Rows of (operation, quvelon time, peer times); printed with peer/quvelon ratios.

    `unit` names what a time is per (e.g. "per query"); targets maps a peer name to the
    minimum ratio the issue sets, shown beside each ratio for reading, never enforced.
    """

    def __init__(self, peers, targets=None, unit=""):
        self.peers = list(peers)
        self.targets = targets or {}
        self.unit = unit
        self.rows = []

    def add(self, op, quvelon_seconds, **peer_seconds):
        self.rows.append((op, quvelon_seconds, peer_seconds))

    def print(self, title=""):
        if title:
            print(f"\n{title}")
        w = max([len("operation")] + [len(r[0]) for r in self.rows]) + 2
        head = f"{'operation':<{w}}{'quvelon':>12}"
        for p in self.peers:
            head += f"{p:>12}{'ratio':>8}"
        print(head + (f"   ({self.unit})" if self.unit else ""))
        for op, tq, ps in self.rows:
            line = f"{op:<{w}}{fmt_time(tq):>12}"
            for p in self.peers:
                tp = ps.get(p)
                if tp is None or not tq:
                    line += f"{'-':>12}{'-':>8}"
                else:
                    line += f"{fmt_time(tp):>12}{tp / tq:>7.2f}x"
            print(line)
        if self.targets:
            print("targets (peer/quvelon): " +
                  ", ".join(f"{p} >= {t}x" for p, t in self.targets.items()))


CITIES = ["Lisbon", "Porto", "Oslo", "Bergen", "Turin", "Lyon", "Graz", "Ghent", "Cork", "Brno"]


def make_docs(n, rng, start=0):
    """(slug, JSON text) pairs of about 200 bytes in collection users, keys u{start}...."""
    pairs = []
    for i in range(start, start + n):
        pairs.append((
            f"users/u{i:07d}",
            '{"_collection":"users","_key":"u%07d","name":"User Number %d",'
            '"email":"user%d@example.com","age":%d,"city":"%s","score":%.3f,"bio":"%s"}'
            % (i, i, i, 18 + rng.randrange(60), rng.choice(CITIES), rng.random() * 100,
               "x" * (40 + rng.randrange(20)))))
    return pairs
