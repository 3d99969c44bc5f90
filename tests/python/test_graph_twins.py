"""MATCH answers on random graphs against answers computed here from plain adjacency lists
(and against networkx where it is installed): SHORTEST returns exactly the path of a
breadth-first search from the start that expands nodes in discovery order and adjacency
lists in stored order (the first-discovered parent wins), for every hop shape, with path
predicates, and on the length-only route; distinct-end counts equal the sets of walk ends.

The graphs have parallel edges, self-loops, two edge types, a second collection and edges
through slugs that name no node, so that ties between shortest paths, edge-type filters,
target collections and missing nodes all matter."""

import collections
import json
import random

import pytest

from quvelon import DB
from test_parallel_twin import opened

N = 60
SEEDS = [1, 2, 3]


class Graph:
    def __init__(self, seed):
        rng = random.Random(seed)
        self.nodes = [f"n/k{i}" if i % 10 else f"m/k{i}" for i in range(N)]
        self.w = {s: i % 3 for i, s in enumerate(self.nodes)}
        self.edges = []
        for _ in range(3 * N):
            u, v = rng.randrange(N), rng.randrange(N)
            self.edges.append((self.nodes[u], self.nodes[v], "a" if rng.random() < 0.75 else "b"))
        # parallel edges and self-loops
        for u, v, t in rng.sample(self.edges, 10):
            self.edges.append((u, v, t))
        for i in rng.sample(range(N), 4):
            self.edges.append((self.nodes[i], self.nodes[i], "a"))
        # edges to and from slugs that name no node: a walk never passes them
        for j in range(8):
            ghost = f"n/ghost{j}"
            for _ in range(3):
                self.edges.append((rng.choice(self.nodes), ghost, "a"))
                self.edges.append((ghost, rng.choice(self.nodes), "a"))
        self.stored = set(self.nodes)
        self.out = collections.defaultdict(list)
        self.into = collections.defaultdict(list)
        for u, v, t in self.edges:
            self.out[u].append((v, t))
            self.into[v].append((u, t))

    def db(self):
        db = DB()
        db.put_many([(s, json.dumps({"_collection": s.split("/")[0], "w": self.w[s]}))
                     for s in self.nodes])
        db.link_many(self.edges)
        return db

    def steps(self, node, etype, direction):
        """The neighbours a hop reaches from `node`, in the engine's adjacency order."""
        lists = {"out": [self.out], "in": [self.into], "both": [self.out, self.into]}[direction]
        return [v for adj in lists for v, t in adj[node]
                if (etype is None or t == etype) and v in self.stored]


def ref_shortest(g, start, end, etype, direction, max_hops=None, accept=None):
    """Breadth-first search from the start; with `accept`, the first shortest path in the
    order of a walk back from the end over each node's parents in discovery order."""
    if start == end:
        return [start] if accept is None or accept([start]) else None
    depth, parents = {start: 0}, {start: []}
    queue, found = collections.deque([start]), False
    while queue:
        u = queue.popleft()
        if found and depth[u] + 1 > depth[end]:
            break
        if max_hops is not None and depth[u] >= max_hops:
            continue
        for v in g.steps(u, etype, direction):
            if v in depth:
                if accept is not None and v != start and depth[v] == depth[u] + 1:
                    parents[v].append(u)
                continue
            depth[v], parents[v] = depth[u] + 1, [u]
            if v == end:
                found = True
                if accept is None:
                    break
            else:
                queue.append(v)
        if found and accept is None:
            break
    if not found:
        return None

    def paths(node):
        if node == start:
            yield [start]
            return
        for p in parents[node]:
            for path in paths(p):
                yield path + [node]
    return next((p for p in paths(end) if accept is None or accept(p)), None)


def key(slug):
    return slug.split("/")[1]


def rows(db, sql):
    return [json.loads(h.payload) for h in db.query(sql)]


# (hop text, edge type, direction, max hops)
HOPS = [
    ("-[p:a*]->", "a", "out", None),
    ("-[p*]->", None, "out", None),
    ("<-[p:a*]-", "a", "in", None),
    ("-[p*]-", None, "both", None),
    ("-[p:b*]-", "b", "both", None),
    ("-[p:a*1..3]->", "a", "out", 3),
    ("-[p*0..2]->", None, "out", 2),
]


def pairs(g, seed, count=40):
    rng = random.Random(seed * 7)
    out = [(rng.choice(g.nodes), rng.choice(g.nodes)) for _ in range(count)]
    return out + [(g.nodes[1], g.nodes[1])]


@pytest.mark.parametrize("seed", SEEDS)
@pytest.mark.parametrize("hop,etype,direction,max_hops", HOPS)
def test_shortest_returns_the_first_discovered_path(seed, hop, etype, direction, max_hops):
    g = Graph(seed)
    db = g.db()
    avoid_zero = lambda path: all(g.w[s] != 0 for s in path)  # noqa: E731
    for s, t in pairs(g, seed):
        cs, ct = s.split("/")[0], t.split("/")[0]
        base = (f"FROM MATCH SHORTEST (x:{cs}){hop}(y:{ct}) "
                f"WHERE x._key = '{key(s)}' AND y._key = '{key(t)}'")
        want = ref_shortest(g, s, t, etype, direction, max_hops)
        got = rows(db, "SELECT NODES(p) " + base)
        assert got == ([] if want is None else [{"nodes": want}]), (s, t)
        # the route that builds no path
        got = rows(db, "SELECT LENGTH(p) AS n, y._key " + base)
        assert got == ([] if want is None else [{"n": len(want) - 1, "y._key": key(t)}]), (s, t)
        # path predicates choose among the shortest paths
        want = ref_shortest(g, s, t, etype, direction, max_hops, accept=avoid_zero)
        got = rows(db, "SELECT NODES(p) " + base + " AND NONE(v IN nodes(p) WHERE v.w = 0)")
        assert got == ([] if want is None else [{"nodes": want}]), (s, t)


def walk_ends(g, starts, etype, direction, lo, hi, collection=None):
    ends, level = set(), set(starts)
    for depth in range(1, hi + 1):
        level = {v for u in level for v in g.steps(u, etype, direction)}
        if depth >= lo:
            ends |= level
    return {e for e in ends if collection is None or e.startswith(collection + "/")}


@pytest.mark.parametrize("seed", SEEDS)
def test_distinct_end_counts_equal_the_sets_of_walk_ends(seed):
    g = Graph(seed)
    db = g.db()
    for s in random.Random(seed).sample([n for n in g.nodes if n.startswith("n/")], 12):
        k = key(s)
        one = walk_ends(g, [s], "a", "out", 1, 1, "n")
        two = walk_ends(g, one, "a", "out", 1, 1, "n")
        cases = [
            (f"SELECT COUNT(DISTINCT z) AS c FROM MATCH (x:n)-[:a]->(y:n)-[:a]->(z:n) "
             f"WHERE x._key = '{k}'", len(two)),
            (f"SELECT COUNT(DISTINCT y) AS c FROM MATCH (x:n)-[:a*1..3]->(y:n) "
             f"WHERE x._key = '{k}'", len(walk_ends(g, [s], "a", "out", 1, 3, "n"))),
            (f"SELECT COUNT(DISTINCT y) AS c FROM MATCH (x:n)<-[:a*2..3]-(y) "
             f"WHERE x._key = '{k}'", len(walk_ends(g, [s], "a", "in", 2, 3))),
            (f"SELECT COUNT(DISTINCT y) AS c FROM MATCH (x:n)-[*1..2]->(y:m) "
             f"WHERE x._key = '{k}'", len(walk_ends(g, [s], None, "out", 1, 2, "m"))),
            # a condition on the end node, tested once per node
            (f"SELECT COUNT(DISTINCT y) AS c FROM MATCH (x:n)-[:a*1..3]->(y:n) "
             f"WHERE x._key = '{k}' AND y._key <> '{k}'",
             len(walk_ends(g, [s], "a", "out", 1, 3, "n") - {s})),
            # distinct values of a field, and two items
            (f"SELECT COUNT(DISTINCT z.w) AS c, COUNT(DISTINCT z) AS d FROM MATCH "
             f"(x:n)-[:a]->(y:n)-[:a]->(z:n) WHERE x._key = '{k}' AND z.w > 0",
             (len({g.w[z] for z in two if g.w[z] > 0}), len({z for z in two if g.w[z] > 0}))),
        ]
        # walks, not ends: parallel edges and repeated ends each count
        a_n = lambda u: [v for v in g.steps(u, "a", "out") if v.startswith("n/")]  # noqa: E731
        cases += [
            (f"SELECT COUNT(*) AS c FROM MATCH (x:n)-[:a]->(y:n) WHERE x._key = '{k}'",
             len(a_n(s))),
            (f"SELECT COUNT(*) AS c FROM MATCH (x:n)-[:a]->(y:n)-[:a]->(z:n) WHERE x._key = '{k}'",
             sum(len(a_n(y)) for y in a_n(s))),
        ]
        for sql, want in cases:
            got = rows(db, sql)
            if isinstance(want, tuple):
                assert got == [{"c": want[0], "d": want[1]}], sql
            else:
                assert got == [{"c": want}], sql


def test_distinct_counts_and_lengths_agree_with_networkx():
    nx = pytest.importorskip("networkx")
    g = Graph(9)
    db = g.db()
    ga = nx.MultiDiGraph()
    ga.add_nodes_from(g.nodes)
    ga.add_edges_from((u, v) for u, v, t in g.edges if t == "a" and {u, v} <= g.stored)
    rng = random.Random(9)
    for _ in range(60):
        s, t = rng.choice(g.nodes), rng.choice(g.nodes)
        cs, ct = s.split("/")[0], t.split("/")[0]
        got = rows(db, f"SELECT LENGTH(p) AS n FROM MATCH SHORTEST (x:{cs})-[p:a*]->(y:{ct}) "
                       f"WHERE x._key = '{key(s)}' AND y._key = '{key(t)}'")
        want = nx.shortest_path_length(ga, s, t) if nx.has_path(ga, s, t) else None
        assert got == ([] if want is None else [{"n": want}]), (s, t)
    for s in g.nodes[:20]:
        # walks of 1..3 steps end in the nodes at most 3 steps away, and in the start when
        # a cycle of at most 3 steps returns to it
        near = nx.single_source_shortest_path_length(ga, s, cutoff=3)
        back = any(near.get(p, 9) <= 2 for p in ga.predecessors(s))
        want = len(near) - 1 + back
        got = rows(db, f"SELECT COUNT(DISTINCT y) AS c FROM MATCH "
                       f"(x:{s.split('/')[0]})-[:a*1..3]->(y) WHERE x._key = '{key(s)}'")
        assert got == [{"c": want}], s


def test_distinct_documents_are_counted_after_a_reopen(tmp_path):
    """Documents read back from the log or the compacted files are compared as documents:
    two twins count once whichever way the database was opened."""
    path = str(tmp_path / "db")
    same = json.dumps({"_collection": "n", "_id": "n/twin", "_key": "twin"})
    with DB(path) as db:
        db.put_many([("n/s", json.dumps({"_collection": "n"})), ("n/a", same), ("n/b", same)])
        db.link_many([("n/s", "n/a", "a"), ("n/s", "n/b", "a")])
    sql = "SELECT COUNT(DISTINCT y) AS c FROM MATCH (x:n)-[:a]->(y:n) WHERE x._key = 's'"
    with DB(path) as db:  # from the log
        assert rows(db, sql) == [{"c": 1}]
        db.execute("COMPACT")
    with DB(path) as db:  # from the compacted files
        assert rows(db, sql) == [{"c": 1}]
    db = DB.open_paged(path)
    try:
        assert rows(db, sql) == [{"c": 1}]
    finally:
        db.close()


def test_distinct_documents_not_distinct_nodes_are_counted():
    """Two nodes whose writer gave both the same `_id` (and `_key`) hold equal documents:
    COUNT(DISTINCT) counts the document once, while the walks and ends are two."""
    db = DB()
    same = json.dumps({"_collection": "n", "_id": "n/twin", "_key": "twin"})
    plain = json.dumps({"_collection": "n"})
    db.put_many([("n/s", plain), ("n/a", plain), ("n/b", plain)])
    db.link_many([("n/s", "n/a", "a"), ("n/s", "n/b", "a")])
    base = "FROM MATCH (x:n)-[:a*1..2]->(y:n) WHERE x._key = 's'"
    # stamped documents only: each names itself
    assert rows(db, "SELECT COUNT(DISTINCT y) AS c " + base) == [{"c": 2}]
    # the same nodes written again, now as twins
    db.put_many([("n/s", json.dumps({"_collection": "n"})), ("n/a", same), ("n/b", same),
                 ("n/c", json.dumps({"_collection": "n", "_id": "elsewhere"})),
                 # its own slug, written with an escape
                 ("n/e", '{"_collection": "n", "_id": "n\\/e"}')])
    db.link_many([("n/s", "n/c", "a"), ("n/s", "n/e", "a")])
    assert rows(db, "SELECT COUNT(DISTINCT y) AS c " + base) == [{"c": 3}]
    assert rows(db, "SELECT COUNT(DISTINCT y._key) AS c " + base) == [{"c": 3}]
    assert rows(db, "SELECT COUNT(*) AS c " + base) == [{"c": 4}]
    # every end names itself, one of them through an escape: counted without the documents
    # being compared, and the same number
    assert rows(db, "SELECT COUNT(DISTINCT y) AS c FROM MATCH (x:n)-[:a]->(y:n) "
                    "WHERE x._key = 's' AND y._key <> 'twin'") == [{"c": 2}]


COUNTING_SHAPES = [
    "SELECT COUNT(*) AS c FROM MATCH (x:n)-[:a]->(y:n)",
    "SELECT COUNT(*) AS c FROM MATCH (x)-[:a]->(y)",
    "SELECT COUNT(*) AS c FROM MATCH (x:n)<-[]-(y:m)",
    "SELECT COUNT(*) AS c FROM MATCH (x:n)-[:a]->(y)-[:b]->(z:n)",
    "SELECT COUNT(*) AS c FROM MATCH (x:m)-[:a*1..2]->(y)-[]->(z)",
    "SELECT COUNT(*) AS c, COUNT(*) AS d FROM MATCH (x:n)-[*2..3]->(y:n)",
    "SELECT COUNT(DISTINCT y) AS c FROM MATCH (x:n)-[:a*1..2]->(y:n)",
    "SELECT y.w AS w, COUNT(*) AS c FROM MATCH (x:n)-[:a]->(y) GROUP BY y.w",
    "SELECT COUNT(*) AS c FROM MATCH (x)-[:a*1..60]->(y)-[:a]->(z)",
    "SELECT COUNT(*) AS c FROM MATCH (x:n)<-[:a*1..3]-(y)",
    "SELECT y.w AS w, COUNT(*) AS c FROM MATCH (x:n)-[:a*1..3]->(y) GROUP BY y.w",
    "SELECT z.w AS w, COUNT(*) AS c FROM MATCH (x:n)-[:a]->(y:n)<-[:b*1..2]-(z) GROUP BY z.w",
    "SELECT COUNT(DISTINCT y) AS c FROM MATCH ()-[*1..3]->(y:m)",
    "SELECT COUNT(DISTINCT y) AS c FROM MATCH (x:n)<-[:a*2..3]-(y)",
]


def test_counting_from_many_starts_answers_as_one_thread():
    """Counts whose starts are a whole collection or every node split them into morsels;
    the answers (and the overflow error of a count past 2^64) are the one thread's."""
    g = Graph(4)
    serial, split = opened("1", "8192", g.db), opened("8", "1", g.db)

    def answer(db, sql):
        try:
            return rows(db, sql)
        except OSError as e:
            return str(e)

    for sql in COUNTING_SHAPES:
        assert answer(split, sql) == answer(serial, sql), sql


# Prepared counts from one start node, each run against the same text with the key inlined.
PREPARED_COUNTS = [
    "SELECT COUNT(*) AS c FROM MATCH (x:n)-[:a]->(y:n) WHERE x._key = $1",
    "SELECT COUNT(*) AS c FROM MATCH (x:n)-[]->(y) WHERE x._key = $1",
    "SELECT COUNT(*) AS c FROM MATCH (x:n)<-[:a]-(y:m) WHERE x._key = $1",
    "SELECT COUNT(*) AS c FROM MATCH (x:n {_key: $1})-[:b]->(y)",
    "SELECT COUNT(*) AS c, COUNT(*) AS d FROM MATCH (x:m)-[:a]->(y:n) WHERE x._key = $1 LIMIT 1",
    "SELECT COUNT(*) AS c FROM MATCH (x:n)-[:a]->(y:n) WHERE x._key = $1 LIMIT 0",
    "SELECT COUNT(*) AS c FROM MATCH (x:n)-[:a*1..1]->(y:n) WHERE x._key = $1",
    "SELECT COUNT(*) AS c FROM MATCH (x:n)-[:a*0..1]->(y) WHERE x._key = $1",
    "SELECT COUNT(*) AS c FROM MATCH (x:n)-[:a]-(y) WHERE x._key = $1",
    "SELECT COUNT(*) AS c FROM MATCH (x:n)-[:a]->(y:n)-[:a]->(z) WHERE x._key = $1",
    "SELECT COUNT(*) AS c FROM MATCH (x)-[:a]->(y) WHERE x._key = $1",
]


def test_prepared_counts_answer_as_the_inlined_text():
    """A prepared count keeps its plan and runs it from each start: the answers equal those
    of the text with the key written in, for stored, missing and ghost starts, parallel
    edges, self-loops and edges to slugs that name no node."""
    g = Graph(5)
    db = g.db()
    keys = [key(s) for s in g.nodes] + ["ghost0", "nothing"]
    for sql in PREPARED_COUNTS:
        stmt = db.prepare(sql)
        for k in keys:
            got = [json.loads(h.payload) for h in db.query_prepared(stmt, [k])]
            assert got == rows(db, sql.replace("$1", f"'{k}'")), (sql, k)


# Walks from every node of a collection: groups by the start node, by hop tuples, and
# plain rows, in the walk's order (a repeated hop orders its walks by depth across starts).
WALK_SHAPES = [
    "SELECT x.w AS w, COUNT(*) AS c FROM MATCH (x:n)-[:a]->(y) GROUP BY x.w",
    "SELECT y.w AS w, z.w AS v, COUNT(*) AS c FROM MATCH (x:n)-[]->(y)-[:a]->(z:n) "
    "GROUP BY y.w, z.w",
    "SELECT x._key AS a, y._key AS b, z._key AS c FROM MATCH (x:n)-[:a]->(y)<-[]-(z:m)",
    "SELECT x._key AS a, y._key AS b FROM MATCH (x:n)-[:b]-(y) WHERE y.w > 0",
    "SELECT x._key AS a, y._key AS b FROM MATCH (x:n)-[:a*1..3]->(y)",
    "SELECT x._key AS a, y._key AS b FROM MATCH (x:n)-[:a*2..3]->(y:n) LIMIT 40",
    "SELECT x._key AS a, NODES(p) AS p FROM MATCH (x:n)-[p:a*1..3]->(y:m)",
    "SELECT y._key AS b, z._key AS c FROM MATCH (x:m)-[*1..2]-(y)-[:b]->(z)",
    "SELECT x._key AS a, y._key AS b, z._key AS c FROM MATCH (x:n)-[e:b]->(y)<-[:a*1..2]-(z) "
    "LIMIT 60",
    "SELECT x._key AS a, y._key AS b FROM MATCH (x:n)<-[*1..3]-(y) WHERE y.w > 1 LIMIT 50",
    "SELECT DISTINCT y._key AS b FROM MATCH (x:n)-[:a*1..2]->(y)",
    "SELECT y.w AS w, COUNT(DISTINCT x) AS c FROM MATCH (x:n)-[*1..2]->(y) GROUP BY y.w",
]


def test_walks_from_many_starts_answer_as_one_thread():
    g = Graph(6)
    serial, split = opened("1", "8192", g.db), opened("8", "1", g.db)
    for sql in WALK_SHAPES:
        want = rows(serial, sql)
        assert len(want) >= 3, sql
        assert rows(split, sql) == want, sql


def test_one_step_counts_follow_nodes_after_their_records_move():
    """Edges remember where their ends' records were when linked; a count must follow the
    nodes as they are now: after removals whose places new nodes take, after a trim that
    packs the records, after a node moves to another collection, and for ends stored only
    after their edges."""
    g = Graph(7)
    db = g.db()
    coll = {s: s.split("/")[0] for s in g.nodes}
    gone = set(g.nodes[3::7])
    for s in gone:
        db.remove(s)
        del coll[s]
    for j in range(3):  # new nodes take some freed places; the trim closes the others
        db.put(f"n/new{j}", json.dumps({"_collection": "n"}))
    db.trim_memory()
    for s in g.nodes[0::20]:  # m nodes move to n
        if s in coll:
            db.put(s, json.dumps({"_collection": "n"}))
            coll[s] = "n"
    for j in range(0, 8, 2):  # ends stored after their edges
        coll[f"n/ghost{j}"] = "m"
        db.put(f"n/ghost{j}", json.dumps({"_collection": "m"}))
    edges = [(u, v, t) for u, v, t in g.edges if u not in gone and v not in gone]

    def want(start, backward, etype, target):
        if start not in coll:
            return 0
        ends = [u if backward else v for u, v, t in edges
                if (v if backward else u) == start and t == etype]
        return sum(1 for e in ends if e in coll and target in (None, coll[e]))

    shapes = [("(x:n)-[:a]->(y:n)", False, "a", "n"), ("(x:n)-[:a]->(y:m)", False, "a", "m"),
              ("(x:n)-[:b]->(y)", False, "b", None), ("(x:n)<-[:a]-(y:n)", True, "a", "n")]
    starts = [s for s in g.nodes + [f"n/ghost{j}" for j in range(8)] if s.startswith("n/")]
    for pattern, backward, etype, target in shapes:
        stmt = db.prepare(f"SELECT COUNT(*) AS c FROM MATCH {pattern} WHERE x._key = $1")
        got = [json.loads(db.query_prepared(stmt, [key(s)])[0].payload)["c"] for s in starts]
        assert got == [want(s, backward, etype, target) for s in starts], pattern

    def reach(start, hops, target):
        level, found = ({start} if start in coll else set()), set()
        for _ in range(hops):
            level = {v for u, v, t in edges if u in level and t == "a" and v in coll}
            found |= level
        return len({e for e in found if target in (None, coll[e])})

    for target in ("n", "m"):
        stmt = db.prepare(f"SELECT COUNT(DISTINCT y) AS c FROM MATCH (x:n)-[:a*1..2]->(y:{target}) "
                          "WHERE x._key = $1")
        got = [json.loads(db.query_prepared(stmt, [key(s)])[0].payload)["c"] for s in starts]
        assert got == [reach(s, 2, target) for s in starts], target


END_VALUES = {  # n/e<i>: the raw document text of each end node
    "e0": '{"_collection":"n","v":5}',
    "e1": '{"_collection":"n","v":4}',
    "e2": '{"_collection":"n","v":"9"}',
    "e3": '{"_collection":"n","v":null}',
    "e4": '{"_collection":"n"}',
    "e5": '{"_collection":"n","v":7.0}',
    "e6": '{"_collection":"n","v":true}',
    "e7": '{"_collection":"n","v":9,"w":{"v":1},"v":1}',  # the last of equal keys counts
    "e8": '{"_collection":"n","v":6,"s":"v\\":9"}',
    "e9": '{"_collection":"n","v":[5]}',
    "gone": '{"_collection":"n","v":8}',
}
END_CONDITIONS = ["y.v > 4", "y.v = 5", "y.v <> 4", "y.v >= '5'", "y.v = true", "y.v > 4 AND y.v < 7",
                  "y._key <> 'e0'", "y.v > 4 AND y._key <> 'e5'", "y.missing = 1"]


def end_condition_db(path=None):
    db = DB(path) if path else DB()
    db.put_many([("n/s", '{"_collection":"n","v":100}')] +
                [(f"n/{k}", text) for k, text in END_VALUES.items()])
    ends = list(END_VALUES)
    # each end over one and two steps, some over both; an edge to a slug with no node
    db.link_many([("n/s", f"n/{k}", "a") for k in ends[:6]] +
                 [(f"n/{a}", f"n/{b}", "a") for a, b in zip(ends, ends[3:])] +
                 [("n/s", "n/ghost", "a"), ("n/e1", "n/s", "a")])
    db.remove("n/gone")
    return db


@pytest.mark.parametrize("road", ["memory", "indexed", "reopened", "paged"])
def test_end_node_conditions_of_distinct_counts_answer_as_the_row_walk(tmp_path, road):
    """COUNT(DISTINCT y) under conditions on y tests each end once, on its stored fields;
    the count is the number of distinct ends the row walk keeps under the same conditions,
    whatever the value's kind, a missing, null or repeated field, or a removed node."""
    path = str(tmp_path / "db")
    db = end_condition_db(None if road == "memory" else path)
    if road == "indexed":
        db.execute("CREATE INDEX ON n USING btree (v)")
    if road in ("reopened", "paged"):
        db.execute("CREATE INDEX ON n USING btree (v)")
        db.close()
        db = DB(path) if road == "reopened" else DB.open_paged(path)
    try:
        for hops in ("-[:a*1..3]->", "-[:a]->(m:n)-[:a]->"):
            base = f"FROM MATCH (x:n){hops}(y:n) WHERE x._key = 's'"
            for cond in ["y._key <> ''"] + END_CONDITIONS:
                keys = sorted(r["y._key"] for r in rows(db, f"SELECT DISTINCT y._key {base} AND {cond}"))
                assert len(keys) == len(set(keys)), cond
                got = rows(db, f"SELECT COUNT(DISTINCT y) AS c, COUNT(DISTINCT y._key) AS k {base} AND {cond}")
                assert got == [{"c": len(keys), "k": len(keys)}], (road, hops, cond, keys)
                # distinct values of fields: a condition on the start runs the row walk
                for items in ("COUNT(DISTINCT y.v) AS v",
                              "COUNT(DISTINCT y.v) AS v, COUNT(DISTINCT y.missing) AS m, "
                              "COUNT(DISTINCT y._key) AS k"):
                    want = rows(db, f"SELECT {items} {base} AND {cond} AND x.v = 100")
                    assert rows(db, f"SELECT {items} {base} AND {cond}") == want, (road, hops, cond)
        # the row walk's own answers, so that both roads are held to a fixed truth
        base = "FROM MATCH (x:n)-[:a*1..3]->(y:n) WHERE x._key = 's'"
        assert sorted(r["y._key"] for r in rows(db, f"SELECT DISTINCT y._key {base} AND y.v > 4")) == \
            ["e0", "e5", "e8", "s"]
        assert rows(db, f"SELECT COUNT(DISTINCT y) AS c {base} AND y.v <> 4") == [{"c": 6}]
        # 5, 4, "9", null, 7.0, true, 1 (the last of e7's), 6, [5] and 100; e4 has none
        assert rows(db, f"SELECT COUNT(DISTINCT y.v) AS v {base}") == [{"v": 10}]
    finally:
        db.close()


@pytest.mark.parametrize("seed", SEEDS)
def test_distinct_end_fields_answer_as_the_row_walk(seed):
    """SELECT DISTINCT of the last node's fields lists the rows of the walks in walk order,
    each once: the same rows in the same order as the row walk, which a condition on the
    start (true for every start here) makes the query take."""
    g = Graph(seed)
    db = g.db()
    shapes = ["(x:n)-[:a*1..3]->(y:n)", "(x:n)-[:a]->(z:n)-[:a]->(y:n)", "(x:n)<-[:a*2..3]-(y)",
              "(x:n)-[*1..2]->(y:m)", "(x)-[:b*0..2]->(y)", "(x:n)-[:a]->(z)-[:a*1..2]->(y:n)"]
    items = ["y._key", "y.w AS w", "y.w, y._key AS k", "y.nothing"]
    for s in random.Random(seed).sample([n for n in g.nodes if n.startswith("n/")], 3) + [None]:
        start = f"x._key = '{key(s)}'" if s else "y._key <> ''"
        for shape in shapes:
            for item in items:
                for cond in ("", " AND y.w > 0", " AND y._key <> 'k3'"):
                    for tail in ("", " ORDER BY y.w DESC LIMIT 4"):
                        sql = f"SELECT DISTINCT {item} FROM MATCH {shape} WHERE {start}{cond}"
                        want = rows(db, sql + " AND x.w >= 0" + tail)
                        assert rows(db, sql + tail) == want, sql + tail


@pytest.mark.parametrize("seed", SEEDS)
def test_undirected_distinct_end_counts_answer_as_the_row_walk(seed):
    """Distinct ends of undirected hops are counted from levels of nodes: a repeated hop
    still never steps straight back to the node it just left (so a start is its own end
    only over a longer cycle), while a single step takes self-loops both ways. The counts
    equal the row walk's, which a condition on the start (true for every start) makes the
    query take."""
    g = Graph(seed)
    db = g.db()
    shapes = ["(x:n)-[:a*1..2]-(y:n)", "(x:n)-[*1..3]-(y)", "(x:n)-[:b*2..3]-(y)",
              "(x:n)-[:a]-(y)", "(x:n)-[:a]->(z:n)-[:a*1..2]-(y:n)", "(x)-[:a*1..4]-(y:m)"]
    items = ["COUNT(DISTINCT y) AS c", "COUNT(DISTINCT y.w) AS w, COUNT(DISTINCT y._key) AS k",
             "COUNT(DISTINCT y) AS c, COUNT(DISTINCT y.w) AS w"]
    starts = random.Random(seed).sample([n for n in g.nodes if n.startswith("n/")], 6)
    for s in starts:
        for shape in shapes:
            for item in items:
                for cond in ("", " AND y.w > 0", f" AND y._key <> '{key(s)}'"):
                    sql = f"SELECT {item} FROM MATCH {shape} WHERE x._key = '{key(s)}'{cond}"
                    assert rows(db, sql) == rows(db, sql + " AND x.w >= 0"), sql
    # the row walk's own answer on a small cycle: a-b both ways, b-c, c-a
    db = DB()
    db.put_many([(f"n/{k}", json.dumps({"_collection": "n"})) for k in "abcd"])
    db.link_many([("n/a", "n/b", "a"), ("n/b", "n/a", "a"), ("n/b", "n/c", "a"),
                  ("n/c", "n/a", "a"), ("n/d", "n/d", "a")])
    for hops, a_ends, d_ends in (("*1..2", 2, 0), ("*1..3", 3, 0), ("", 2, 1), ("*1..1", 2, 1)):
        for start, want in (("a", a_ends), ("d", d_ends)):
            sql = f"SELECT COUNT(DISTINCT y) AS c FROM MATCH (x:n)-[:a{hops}]-(y:n) WHERE x._key = '{start}'"
            assert rows(db, sql) == rows(db, sql + " AND x._key <> ''") == [{"c": want}], sql
