"""The HNSW index keeps its recall while vectors are written again, changed or removed, in
memory, after COMPACT and reopened, measured against an exact numpy scan."""

import json

import numpy as np

from quvelon import DB

N, DIM, K = 2000, 12, 10


def exact(vecs, queries, alive):
    """The K nearest keys by cosine distance, over the live rows only."""
    unit = vecs / np.linalg.norm(vecs, axis=1, keepdims=True)
    qs = queries / np.linalg.norm(queries, axis=1, keepdims=True)
    sims = qs @ unit.T
    sims[:, ~alive] = -np.inf
    return [set(np.argsort(-s, kind="stable")[:K].tolist()) for s in sims]


def recall(db, vecs, queries, alive):
    stmt = db.prepare(f"SELECT _key FROM v WHERE VECTOR_NEAR(emb, $1, {K})")
    hits = 0
    for q, truth in zip(queries, exact(vecs, queries, alive)):
        got = [int(h.slug[3:]) for h in db.query_prepared(stmt, [q.tolist()])]
        assert len(got) == K
        hits += len(truth & set(got))
    return hits / (K * len(queries))


def put_vectors(db, vecs, order):
    db.begin_bulk()  # one sync for the lot
    for i in order:
        db.put_vector(f"v/k{i}", "emb", vecs[i].tolist())
    db.end_bulk()


def test_recall_survives_rewrites_of_every_vector_changes_and_removals(tmp_path):
    rng = np.random.default_rng(7)
    vecs = rng.normal(size=(N, DIM)).astype(np.float32)
    queries = rng.normal(size=(40, DIM)).astype(np.float32)
    alive = np.ones(N, dtype=bool)
    path = str(tmp_path / "db")
    db = DB(path)
    db.put_many([(f"v/k{i}", json.dumps({"_collection": "v", "n": i})) for i in range(N)])
    put_vectors(db, vecs, range(N))
    db.execute("CREATE INDEX ON v USING hnsw (emb)")
    fresh = recall(db, vecs, queries, alive)
    assert fresh >= 0.9
    floor = fresh - 0.05

    def check(stage):
        assert recall(db, vecs, queries, alive) >= floor, stage

    db.execute("COMPACT")
    # The same values again: the entry node is among them.
    put_vectors(db, vecs, range(N))
    check("same values, in memory")
    db.compact()
    db.close()
    db = DB(path)
    check("same values, compacted and reopened")

    vecs = rng.normal(size=(N, DIM)).astype(np.float32)
    put_vectors(db, vecs, rng.permutation(N).tolist())
    check("new values, in memory")

    for i in range(0, N, 4):
        db.remove(f"v/k{i}")
        alive[i] = False
    check("a quarter removed, in memory")
    db.compact()
    db.close()
    for opener in (DB, DB.open_paged):
        db = opener(path)
        check(f"new values, compacted, {opener.__name__}")
        db.close()
