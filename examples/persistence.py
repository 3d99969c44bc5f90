"""Persistence: a directory with a write-ahead log, WAL settings, COMPACT, and the
read-only and paged opens."""

import json
import tempfile

from quvelon import DB

with tempfile.TemporaryDirectory() as tmp:
    path = f"{tmp}/library"

    # DB(path) creates the directory and logs every write before applying it.
    with DB(path) as db:
        db.execute("SET WAL_FORMAT = 'binary'")  # a compact binary log (JSON is the default)
        db.execute("SET WAL_SYNC = 'full'")  # every write synced before it returns
        db.put_many([(f"books/b{i}", json.dumps({"_collection": "books", "_key": f"b{i}", "n": i}))
                     for i in range(1000)])
        db.link("books/b1", "books/b2", "cites")
    # Reopening replays the log.
    with DB(path) as db:
        print("after reopen:", db.node_count(), "nodes,", db.edge_count(), "edge")
        db.compact()  # fold the log into snapshot and data files, start a new log

    # Read-only: no lock, every write refused.
    with DB.open_read_only(path) as ro:
        print("read-only sees:", ro.query("SELECT COUNT(*) AS n FROM books")[0].payload)
        try:
            ro.put("books/x", json.dumps({"_collection": "books", "_key": "x"}))
        except OSError as err:
            print("read-only write refused:", err)

    # Paged: node identity and edges come from the compacted topology files.
    with DB.open_paged(path) as paged:
        print("paged edges of b1:", [e.to_slug for e in paged.edges_from("books/b1")])
        print("paged get:", paged.get("books/b999"))
