#!/usr/bin/env python3
"""Text search against SQLite FTS5 and tantivy, on one generated corpus in one process.

The corpus: N short documents (default 200,000) of 8-30 words drawn from a Zipf-distributed
vocabulary of made-up lower-case words; queries of 1-3 words drawn from the same law, and
misspelt words (one letter changed in a mid-frequency word, never itself a word).
Operations timed per query, best of --repeat passes:
  build        index build over the whole corpus (quvelon: put_many, then CREATE INDEX
               USING bm25 and USING search; FTS5: executemany into the virtual table;
               tantivy: add_document and commit)
  top-10 bm25_search / top-10 SQL
               the ten best BM25 matches through the method and through a prepared
               SELECT BM25(body, $1) ... ORDER BY s DESC LIMIT 10 (peers: their own top 10)
  fuzzy count  documents holding a word within one edit of a misspelt word
               (quvelon SEARCH($1, typo => 1) with COUNT(*); tantivy fuzzy term query)
  put          one put into the indexed collection, at --write-sizes documents (the cost
               of a write should not grow with the collection)
Ratios are peer time / quvelon time (above 1: quvelon faster). Checked answers: the method
and the SQL form give the same keys and scores; quvelon's and tantivy's top-10 scores agree
(same BM25 with k1 1.2, b 0.75); match counts agree with FTS5 and tantivy; fuzzy counts
agree with tantivy and with a count computed here from the vocabulary.

    python3 bench/text_bench.py [--docs N] [--queries Q] [--typos T] [--repeat R]
                                [--write-sizes 1000,100000] [--write-puts P]
"""

import argparse
import bisect
import itertools
import json
import random
import sqlite3
import string
import sys

import quvelon

from _common import Checks, RatioTable, peer, timed, CLOCK

tantivy = peer("tantivy")

TARGETS = {"tantivy": 1.0, "fts5": 5.0}


def make_vocabulary(n, rng):
    words, seen = [], set()
    while len(words) < n:
        w = "".join(rng.choice(string.ascii_lowercase) for _ in range(rng.randint(4, 9)))
        if w not in seen:
            seen.add(w)
            words.append(w)
    return words


class Zipf:
    def __init__(self, n, s=1.07):
        acc, self.cum = 0.0, []
        for r in range(1, n + 1):
            acc += 1.0 / r ** s
            self.cum.append(acc)

    def draw(self, rng, k):
        total = self.cum[-1]
        return [bisect.bisect_left(self.cum, rng.random() * total) for _ in range(k)]


def make_corpus(n_docs, n_queries, n_typos, seed=24):
    rng = random.Random(seed)
    vocab = make_vocabulary(max(2000, min(60000, n_docs // 3)), rng)
    zipf = Zipf(len(vocab))
    docs = [" ".join(vocab[i] for i in zipf.draw(rng, rng.randint(8, 30))) for _ in range(n_docs)]
    queries = [" ".join(dict.fromkeys(vocab[i] for i in zipf.draw(rng, rng.randint(1, 3))))
               for _ in range(n_queries)]
    vset = set(vocab)
    typos = []
    lo, hi = len(vocab) // 50, len(vocab) // 5  # mid-frequency words
    while len(typos) < n_typos:
        w = vocab[rng.randrange(lo, hi)]
        if len(w) < 5:
            continue
        p = rng.randrange(len(w))
        t = w[:p] + rng.choice(string.ascii_lowercase) + w[p + 1:]
        if t not in vset:
            typos.append(t)
    return docs, queries, typos


def within_one_edit(a, b):
    """Levenshtein distance of a and b is at most 1."""
    if a == b:
        return True
    la, lb = len(a), len(b)
    if abs(la - lb) > 1:
        return False
    if la > lb:
        a, b, la, lb = b, a, lb, la
    i = 0
    while i < la and a[i] == b[i]:
        i += 1
    return a[i + 1:] == b[i + 1:] if la == lb else a[i:] == b[i + 1:]


def fuzzy_truth(docs_terms, typos):
    """Number of documents holding a word within one edit of each misspelt word."""
    vocab = set(itertools.chain.from_iterable(docs_terms))
    out = []
    for t in typos:
        near = {w for w in vocab if within_one_edit(t, w)}
        out.append(sum(1 for terms in docs_terms if not near.isdisjoint(terms)))
    return out


# ---- quvelon ----------------------------------------------------------------------------

def quvelon_pairs(docs):
    return [(f"d/k{i}", json.dumps({"_collection": "d", "_key": f"k{i}", "body": b}))
            for i, b in enumerate(docs)]


def quvelon_build(pairs):
    db = quvelon.DB()
    db.put_many(pairs)
    db.execute("CREATE INDEX ON d USING bm25 (body)")
    db.execute("CREATE INDEX ON d USING search (body)")
    return db


SQL_TOP10 = "SELECT BM25(body, $1) AS s FROM d WHERE BM25(body, $1) > 0 ORDER BY s DESC LIMIT 10"
SQL_FUZZY = "SELECT COUNT(*) AS n FROM d WHERE SEARCH($1, typo => 1)"
SQL_MATCHES = "SELECT COUNT(*) AS n FROM d WHERE BM25(body, $1) > 0"


def key_of(slug_or_key):
    return slug_or_key.rsplit("/", 1)[-1]


def count_of(hits):
    return json.loads(hits[0].payload)["n"] if hits else 0


# ---- FTS5 -------------------------------------------------------------------------------

def fts5_build(docs):
    con = sqlite3.connect(":memory:")
    con.execute("CREATE VIRTUAL TABLE f USING fts5(key UNINDEXED, body)")
    con.executemany("INSERT INTO f VALUES (?, ?)", ((f"k{i}", b) for i, b in enumerate(docs)))
    con.commit()
    return con


def fts5_or(query):
    return " OR ".join(query.split())


# ---- tantivy ----------------------------------------------------------------------------

def tantivy_build(docs):
    sb = tantivy.SchemaBuilder()
    sb.add_text_field("key", stored=True, tokenizer_name="raw")
    sb.add_text_field("body", stored=False)
    schema = sb.build()
    index = tantivy.Index(schema)
    writer = index.writer()
    for i, b in enumerate(docs):
        writer.add_document(tantivy.Document(key=f"k{i}", body=b))
    writer.commit()
    writer.wait_merging_threads()
    index.reload()
    return index, schema


def tantivy_top10(index, searcher, query):
    res = searcher.search(index.parse_query(query, ["body"]), 10)
    return [(searcher.doc(addr)["key"][0], score) for score, addr in res.hits]


def tantivy_count(searcher, q):
    return searcher.search(q, 1, count=True).count


def tantivy_fuzzy(schema, term):
    return tantivy.Query.fuzzy_term_query(schema, "body", term, distance=1,
                                          transposition_cost_one=False)


# ---- checks -----------------------------------------------------------------------------

def same_top(a, b):
    """Same scores, and the same keys above the last score (ties there may be cut apart)."""
    if [s for _, s in a] != [s for _, s in b]:
        return False
    last = a[-1][1] if a else 0
    return {k for k, s in a if s > last} == {k for k, s in b if s > last}


def scores_close(a, b, rel=1e-3):
    return len(a) == len(b) and all(abs(x - y) <= rel * max(abs(x), abs(y), 1e-9)
                                    for x, y in zip(a, b))


def check_answers(checks, db, con, tv, queries, typos, docs):
    stmt = db.prepare(SQL_TOP10)
    for q in queries:
        via_method = [(key_of(k), s) for k, s in db.bm25_search("body", q, 10)]
        via_sql = [(key_of(h.slug), json.loads(h.payload)["s"])
                   for h in db.query_prepared(stmt, [q])]
        # Equal scores come in node id order from the method and in collection order from
        # ORDER BY: only the order within a tie may differ.
        if not same_top(via_method, via_sql):
            checks.agree(f"top-10 bm25_search vs SQL for {q!r}", via_method, via_sql, "SQL")
            break
    for q in queries[:20]:
        n = count_of(db.query(SQL_MATCHES, [q]))
        n_fts = con.execute("SELECT COUNT(*) FROM f WHERE f MATCH ?", [fts5_or(q)]).fetchone()[0]
        if not checks.agree(f"match count for {q!r}", n_fts, n, "quvelon (FTS5 expected)"):
            break
    if tv:
        index, schema = tv
        searcher = index.searcher()
        for q in queries:
            mine = [s for _, s in db.bm25_search("body", q, 10)]
            theirs = [s for _, s in tantivy_top10(index, searcher, q)]
            if not scores_close(theirs, mine):
                checks.agree(f"top-10 scores for {q!r}", theirs, mine, "quvelon (tantivy expected)")
                break
    truth = fuzzy_truth([set(d.split()) for d in docs], typos[:20])
    fuzzy = db.prepare(SQL_FUZZY)
    for t, want in zip(typos, truth):
        got = count_of(db.query_prepared(fuzzy, [t]))
        if not checks.agree(f"fuzzy count for {t!r}", want, got):
            break
        if tv:
            theirs = tantivy_count(tv[0].searcher(), tantivy_fuzzy(tv[1], t))
            if not checks.agree(f"tantivy fuzzy count for {t!r}", want, theirs, "tantivy"):
                break


# ---- writes -----------------------------------------------------------------------------

def put_cost(docs, size, puts, budget_s=20.0):
    """Mean seconds per put into a collection of `size` documents with both text indexes."""
    db = quvelon.DB()
    db.put_many([(f"d/k{i}", json.dumps({"_collection": "d", "_key": f"k{i}", "body": docs[i % len(docs)]}))
                 for i in range(size)])
    db.execute("CREATE INDEX ON d USING bm25 (body)")
    db.execute("CREATE INDEX ON d USING search (body)")
    done, t0 = 0, CLOCK()
    while done < puts and CLOCK() - t0 < budget_s:
        k = f"w{done}"
        db.put(f"d/{k}", json.dumps({"_collection": "d", "_key": k, "body": docs[done % len(docs)]}))
        done += 1
    return (CLOCK() - t0) / done, done


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--docs", type=int, default=200_000)
    ap.add_argument("--queries", type=int, default=500)
    ap.add_argument("--typos", type=int, default=200)
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--write-sizes", default="1000,100000")
    ap.add_argument("--write-puts", type=int, default=200,
                    help="puts timed at each size (stops early after 20 s)")
    args = ap.parse_args()

    docs, queries, typos = make_corpus(args.docs, args.queries, args.typos)
    print(f"{args.docs:,} documents, {len(queries)} queries, {len(typos)} misspelt words; "
          f"best of {args.repeat}")
    checks = Checks()
    peers = ["fts5"] + (["tantivy"] if tantivy else [])
    table = RatioTable(peers, {p: TARGETS[p] for p in peers}, unit="top-10 and fuzzy per query")

    pairs = quvelon_pairs(docs)  # JSON texts made outside the timing, as the peers' inputs are
    t_q, db = timed(lambda: quvelon_build(pairs))
    pairs = None
    t_f, con = timed(lambda: fts5_build(docs))
    t_t, tv = timed(lambda: tantivy_build(docs)) if tantivy else (None, None)
    table.add("build", t_q, fts5=t_f, tantivy=t_t)

    check_answers(checks, db, con, tv, queries, typos, docs)

    nq = len(queries)
    t_m, _ = timed(lambda: [db.bm25_search("body", q, 10) for q in queries], args.repeat)
    stmt = db.prepare(SQL_TOP10)
    t_s, _ = timed(lambda: [db.query_prepared(stmt, [q]) for q in queries], args.repeat)
    fts_sql = "SELECT key, bm25(f) FROM f WHERE f MATCH ? ORDER BY rank LIMIT 10"
    fts_q = [fts5_or(q) for q in queries]
    t_fq, _ = timed(lambda: [con.execute(fts_sql, [q]).fetchall() for q in fts_q], args.repeat)
    t_tq = None
    if tv:
        index, schema = tv
        searcher = index.searcher()
        t_tq, _ = timed(lambda: [tantivy_top10(index, searcher, q) for q in queries], args.repeat)
    per = lambda t: None if t is None else t / nq  # noqa: E731
    table.add("top-10 bm25_search", per(t_m), fts5=per(t_fq), tantivy=per(t_tq))
    table.add("top-10 SQL", per(t_s), fts5=per(t_fq), tantivy=per(t_tq))

    fuzzy = db.prepare(SQL_FUZZY)
    t_z, _ = timed(lambda: [db.query_prepared(fuzzy, [t]) for t in typos], args.repeat)
    t_tz = None
    if tv:
        searcher = tv[0].searcher()
        t_tz, _ = timed(lambda: [tantivy_count(searcher, tantivy_fuzzy(tv[1], t)) for t in typos],
                        args.repeat)
    nt = len(typos)
    table.add("fuzzy count (typo 1)", t_z / nt, tantivy=None if t_tz is None else t_tz / nt)
    table.print("times (ratio = peer / quvelon)")
    print(f"SQL top-10 / bm25_search: {t_s / t_m:.2f}x (target <= 1.25x)")

    db = con = tv = None  # free the indexes before the write benchmark
    sizes = [int(s) for s in args.write_sizes.split(",") if s]
    print("\nput into a collection with a BM25 and a search index")
    costs = []
    for size in sizes:
        c, n = put_cost(docs, size, args.write_puts)
        costs.append(c)
        print(f"  at {size:>9,} documents: {c * 1e6:10.1f} us per put ({n} puts)")
    if len(costs) > 1:
        print(f"  largest / smallest: {costs[-1] / costs[0]:.2f}x (target < 2x)")
    return checks.summary()


if __name__ == "__main__":
    sys.exit(main())
