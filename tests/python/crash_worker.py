"""The child of the crash tests (test_crash.py): runs random writes against a
database directory until it is killed, or for a given number of operations.

Before each operation it writes one line "S <json>" describing it to
standard output, and after the call returns "A": an operation followed by
"A" was acknowledged. An operation's JSON says what it changes: "set" maps
document keys of the collection "c" to their value (None: removed), "edges"
maps sources in "e" to their count of edges to "e/hub", "vec" maps keys of
"v" to their vector, and "atomic" marks a transaction. Keys carry the
trial's prefix, so no two trials write the same key. Given the same seed and
the same directory, a run makes the same calls in the same order, so a run
with QUVELON_IO_TRACE (which writes each file operation's line to standard
output between these) shows where a later run may be killed.

    python crash_worker.py <directory> <seed> <prefix> [operations]
"""
import json
import os
import random
import sys

import quvelon


def say(line):
    os.write(1, (line + "\n").encode())


# Indexes over the documents and the vectors, which the parent's queries use.
INDEXES = ["CREATE INDEX ON c USING btree (v)", "CREATE INDEX ON v USING hnsw (emb)"]


def main():
    path, seed, prefix = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    limit = int(sys.argv[4]) if len(sys.argv) > 4 else None
    rng = random.Random(seed)
    db = quvelon.DB(path)
    if rng.random() < 0.5:
        db.execute("SET WAL_MODE = logical")
    slugs = db.all_slugs()
    live = [s[2:] for s in slugs if s.startswith("c/")]
    linked = [s for s in slugs if s.startswith("e/") and s != "e/hub" and db.edges_from(s)]
    vectors = [s for s in slugs if s.startswith("v/")]
    counter = 0

    def fresh():
        nonlocal counter
        counter += 1
        return f"{prefix}{counter}"

    def some_live(n):
        return rng.sample(live, min(n, len(live)))

    # Edges join nodes of the collection "e", which no operation removes.
    db.put("e/hub", '{"_collection":"e"}')

    def edge_nodes(srcs):
        db.put_many([(s, '{"_collection":"e"}') for s in srcs])

    say("R")  # opened
    done = 0
    while limit is None or done < limit:
        kind = rng.choice(
            ["put", "put", "overwrite", "remove", "link", "txn", "txn", "insert_many",
             "update", "delete", "put_many", "link_many", "edges", "bulk", "compact",
             "unlink", "vector", "vector", "index"]
        )
        n = rng.randint(0, 10**6)
        if kind == "put":
            key = fresh()
            op = {"kind": kind, "set": {key: n}}
            say("S " + json.dumps(op))
            db.put("c/" + key, json.dumps({"_collection": "c", "_key": key, "v": n}))
            live.append(key)
        elif kind == "overwrite" and live:
            key = rng.choice(live)
            op = {"kind": kind, "set": {key: n}}
            say("S " + json.dumps(op))
            db.put("c/" + key, json.dumps({"_collection": "c", "_key": key, "v": n}))
        elif kind == "remove" and live:
            key = rng.choice(live)
            op = {"kind": kind, "set": {key: None}}
            say("S " + json.dumps(op))
            db.remove("c/" + key)
            live.remove(key)
        elif kind == "link":
            src = "e/" + fresh()
            op = {"kind": kind, "edges": {src: 1}}
            say("S " + json.dumps(op))
            edge_nodes([src])
            db.link(src, "e/hub", "to")
            linked.append(src)
        elif kind == "unlink" and linked:
            src = rng.choice(linked)
            op = {"kind": kind, "edges": {src: 0}}
            say("S " + json.dumps(op))
            db.unlink(src, "e/hub", "to")
            linked.remove(src)
        elif kind == "vector":
            # A new node with its vector (two calls), or a new vector for one.
            if vectors and rng.random() < 0.5:
                slug, new = rng.choice(vectors), False
            else:
                slug, new = "v/" + fresh(), True
            vec = [float(n % 1000) / 8, float(n % 7), 1.0]
            op = {"kind": kind, "vec": {slug: vec}}
            say("S " + json.dumps(op))
            if new:
                db.put(slug, json.dumps({"_collection": "v", "_key": slug[2:]}))
                vectors.append(slug)
            db.put_vector(slug, "emb", vec)
        elif kind == "index":
            # Creating an index that exists builds it again.
            sql = rng.choice(INDEXES)
            say("S " + json.dumps({"kind": kind, "sql": sql}))
            db.execute(sql)
        elif kind == "txn":
            # A transaction mixing every batch statement; atomic across a crash.
            sets = {}
            stmts = []
            for _ in range(rng.randint(1, 4)):
                key = fresh()
                sets[key] = n
                stmts.append(f"INSERT INTO c (_key, v) VALUES ('{key}', {n})")
            rows = [fresh() for _ in range(rng.randint(2, 5))]
            for key in rows:
                sets[key] = n + 1
            stmts.append("INSERT INTO c (_key, v) VALUES "
                         + ", ".join(f"('{k}', {n + 1})" for k in rows))
            for key in some_live(2):
                if key not in sets:
                    sets[key] = n + 2
                    stmts.append(f"UPDATE c SET v = {n + 2} WHERE _key = '{key}'")
            for key in some_live(1):
                if key not in sets:
                    sets[key] = None
                    stmts.append(f"DELETE FROM c WHERE _key = '{key}'")
            src = "e/" + fresh()
            stmts.append(f"INSERT INTO e (_key) VALUES ('{src[2:]}')")
            stmts.append(f"INSERT ('{src}')-[:to]->('e/hub')")
            op = {"kind": kind, "set": sets, "edges": {src: 1}, "atomic": True}
            say("S " + json.dumps(op))
            db.execute("BEGIN")
            for st in stmts:
                db.execute(st)
            db.execute("COMMIT")
            for key, v in sets.items():
                if v is None:
                    live.remove(key)
                elif key not in live:
                    live.append(key)
            linked.append(src)
        elif kind == "insert_many":
            keys = [fresh() for _ in range(rng.randint(2, 20))]
            op = {"kind": kind, "set": {k: n for k in keys}}
            say("S " + json.dumps(op))
            db.execute("INSERT INTO c (_key, v) VALUES "
                       + ", ".join(f"('{k}', {n})" for k in keys))
            live.extend(keys)
        elif kind == "update" and live:
            keys = some_live(3)
            op = {"kind": kind, "set": {k: n for k in keys}}
            say("S " + json.dumps(op))
            db.execute(f"UPDATE c SET v = {n} WHERE _key IN ("
                       + ", ".join(f"'{k}'" for k in keys) + ")")
        elif kind == "delete" and live:
            keys = some_live(3)
            op = {"kind": kind, "set": {k: None for k in keys}}
            say("S " + json.dumps(op))
            db.execute("DELETE FROM c WHERE _key IN (" + ", ".join(f"'{k}'" for k in keys) + ")")
            for k in keys:
                live.remove(k)
        elif kind == "put_many":
            keys = [fresh() for _ in range(rng.randint(2, 30))]
            op = {"kind": kind, "set": {k: n for k in keys}}
            say("S " + json.dumps(op))
            db.put_many([("c/" + k, json.dumps({"_collection": "c", "_key": k, "v": n}))
                         for k in keys])
            live.extend(keys)
        elif kind == "link_many":
            srcs = ["e/" + fresh() for _ in range(rng.randint(2, 10))]
            op = {"kind": kind, "edges": {s: 1 for s in srcs}}
            say("S " + json.dumps(op))
            edge_nodes(srcs)
            db.link_many([(s, "e/hub", "to") for s in srcs])
            linked.extend(srcs)
        elif kind == "edges":
            srcs = ["e/" + fresh() for _ in range(rng.randint(2, 10))]
            op = {"kind": kind, "edges": {s: 1 for s in srcs}}
            say("S " + json.dumps(op))
            edge_nodes(srcs)
            db.execute("INSERT " + ", ".join(f"('{s}')-[:to]->('e/hub')" for s in srcs))
            linked.extend(srcs)
        elif kind == "bulk":
            keys = [fresh() for _ in range(rng.randint(2, 10))]
            op = {"kind": kind, "set": {k: n for k in keys}}
            say("S " + json.dumps(op))
            db.begin_bulk()
            for k in keys:
                db.put("c/" + k, json.dumps({"_collection": "c", "_key": k, "v": n}))
            db.end_bulk()
            live.extend(keys)
        elif kind == "compact":
            say("S " + json.dumps({"kind": kind}))
            db.execute("COMPACT")
        else:
            continue
        say("A")
        done += 1
    db.close()


if __name__ == "__main__":
    main()
