"""DB.open_s3 against a local S3-compatible server: reading a database stored
under a prefix, the refusals of the open, read-only writes, the block
cache's disk tier, objects checked against the manifest, and a store that
fails (through a fault-injecting proxy in front of the server)."""
import json
import os
import pathlib
import socket
import subprocess
import sys
import time
import urllib.request
import zlib

import pytest

import quvelon

boto3 = pytest.importorskip("boto3")
pytest.importorskip("moto.server")

# Placeholders for calls refused before any request; the server's own keys
# are made by the `s3` fixture.
KEY_ID = "test-key-id"
SECRET = "s3cr3t-do-not-show"
BUCKET = "qvtest"
CREDS = {}
# The server checks request signatures once its first three requests (the
# IAM user, its policy and its key) are done.
UNSIGNED_SETUP_REQUESTS = 3


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@pytest.fixture(scope="module")
def endpoint():
    # A separate process: open_s3 keeps the interpreter lock while it waits
    # for the network, so a server thread in this process could not answer.
    port = free_port()
    # The client honours proxy settings; the local server is reached directly.
    os.environ["NO_PROXY"] = ",".join(filter(None, [os.environ.get("NO_PROXY"), "127.0.0.1"]))
    proc = subprocess.Popen(
        [sys.executable, "-m", "moto.server", "-H", "127.0.0.1", "-p", str(port)],
        env=dict(os.environ, INITIAL_NO_AUTH_ACTION_COUNT=str(UNSIGNED_SETUP_REQUESTS)),
        stdout=subprocess.DEVNULL,
        stderr=subprocess.DEVNULL,
    )
    url = f"http://127.0.0.1:{port}"
    deadline = time.time() + 30
    while True:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.2):
                break
        except OSError:
            if time.time() > deadline or proc.poll() is not None:
                proc.kill()
                pytest.fail("the S3 test server did not start")
            time.sleep(0.1)
    yield url
    proc.terminate()
    proc.wait(timeout=10)


@pytest.fixture(scope="module")
def s3(endpoint):
    iam = boto3.client("iam", endpoint_url=endpoint, aws_access_key_id="setup",
                       aws_secret_access_key="setup", region_name="us-east-1")
    iam.create_user(UserName="reader")
    iam.put_user_policy(UserName="reader", PolicyName="all", PolicyDocument=json.dumps({
        "Version": "2012-10-17",
        "Statement": [{"Effect": "Allow", "Action": "*", "Resource": "*"}]}))
    key = iam.create_access_key(UserName="reader")["AccessKey"]
    CREDS.update(key_id=key["AccessKeyId"], secret=key["SecretAccessKey"])
    client = boto3.client(
        "s3",
        endpoint_url=endpoint,
        aws_access_key_id=CREDS["key_id"],
        aws_secret_access_key=CREDS["secret"],
        region_name="us-east-1",
    )
    client.create_bucket(Bucket=BUCKET)
    return client


def manifest(files):
    return json.dumps({
        "version": 1,
        "generation": 1,
        "segments": [
            {"name": n, "size": len(b), "crc32": zlib.crc32(b)}
            for n, b in sorted(files.items())
        ],
        "created_unix": 0,
    }).encode()


def upload(s3, prefix, files, with_manifest=True):
    files = dict(files)
    if with_manifest and "manifest.json" not in files:
        files["manifest.json"] = manifest(files)
    for name, data in files.items():
        key = f"{prefix}/{name}" if prefix else name
        s3.put_object(Bucket=BUCKET, Key=key, Body=data)


def snapshot_file(body, version=3):
    if isinstance(body, dict):
        body = json.dumps(body).encode()
    return b"QVSNAP\0\0" + version.to_bytes(8, "little") + body


def database_files(docs, edges=(), schemas=None):
    """payloads.bin and a snapshot whose nodes point into it."""
    payloads = b""
    nodes = []
    for slug, doc in docs.items():
        text = json.dumps(doc).encode()
        nodes.append({
            "slug": slug,
            "collection": doc["_collection"],
            "payload_offset": len(payloads),
            "payload_len": len(text),
        })
        payloads += text
    body = {
        "version": 3,
        "is_disk_backed": True,
        "has_vector_files": False,
        "topology_in_files": False,
        "nodes": nodes,
        "edges": [{"from": f, "to": t, "edge_type": e} for f, t, e in edges],
    }
    if schemas is not None:
        body["schemas"] = schemas
    return {"payloads.bin": payloads, "snapshot.json": snapshot_file(body)}


DOCS = {
    "cls/math": {"_collection": "cls", "_key": "math", "name": "Math", "credits": 5},
    "cls/art": {"_collection": "cls", "_key": "art", "name": "Art", "credits": 2},
    # Larger than a block: its bytes straddle two or three 64 KiB blocks.
    "cls/big": {"_collection": "cls", "_key": "big", "name": "Big", "credits": 1,
                "text": "x" * 150000},
    "stu/ann": {"_collection": "stu", "_key": "ann", "name": "Ann"},
}
EDGES = [("stu/ann", "cls/math", "takes"), ("stu/ann", "cls/art", "takes")]


def open_s3(endpoint, url, secret=None, **kw):
    kw.setdefault("endpoint", endpoint)
    kw.setdefault("allow_http", True)
    return quvelon.DB.open_s3(url, CREDS["key_id"], secret or CREDS["secret"], "us-east-1",
                              kw.pop("budget", 1 << 20), **kw)


@pytest.fixture(scope="module")
def stored(s3):
    upload(s3, "db1", database_files(DOCS, EDGES))
    upload(s3, "", database_files(DOCS, EDGES))  # the bucket's root
    return "db1"


@pytest.mark.parametrize("url", [
    f"s3://{BUCKET}/db1",
    f"s3://{BUCKET}/db1/",
    f"s3://{BUCKET}//db1",
    f"s3://{BUCKET}",
    f"s3://{BUCKET}/",
])
def test_reads_nodes_edges_and_queries(endpoint, stored, url):
    with open_s3(endpoint, url) as db:
        assert db.node_count() == 4
        for slug, doc in DOCS.items():
            assert json.loads(db.get(slug)) == doc
        assert db.get("cls/none") is None
        assert sorted(e.to_slug for e in db.edges_from("stu/ann")) == ["cls/art", "cls/math"]
        rows = db.query("SELECT name FROM cls WHERE credits > 1 ORDER BY credits DESC")
        assert [json.loads(h.payload)["name"] for h in rows] == ["Math", "Art"]


def test_small_ram_budget_still_serves_every_payload(endpoint, stored):
    class Sub(quvelon.DB):
        pass

    with Sub.open_s3(f"s3://{BUCKET}/db1", CREDS["key_id"], CREDS["secret"], "us-east-1", 0,
                     endpoint=endpoint, allow_http=True) as db:
        assert type(db) is quvelon.DB
        for _ in range(2):
            for slug, doc in DOCS.items():
                assert json.loads(db.get(slug)) == doc


def test_writes_needing_payload_bytes_are_refused_and_reads_go_on(endpoint, stored):
    refusal = "quvelon: cannot write to remote payload store (read-only)"
    with open_s3(endpoint, f"s3://{BUCKET}/db1") as db:
        with pytest.raises(OSError) as e:
            db.put("cls/new", '{"_collection":"cls","_key":"new"}')
        assert e.value.args == (refusal,)
        with pytest.raises(OSError) as e:
            db.put_many([("cls/a", '{"_collection":"cls","_key":"a"}')])
        assert e.value.args == (refusal,)
        with pytest.raises(OSError) as e:
            db.execute("INSERT INTO cls (_key, name) VALUES ('n2', 'N')")
        assert refusal in e.value.args[0]
        assert db.node_count() == 4
        assert db.get("cls/new") is None
        assert json.loads(db.get("cls/math"))["name"] == "Math"


S3_WRITES = [
    lambda db: db.remove("cls/art"),
    lambda db: db.link("cls/math", "cls/art", "before"),
    lambda db: db.unlink("stu/ann", "cls/math", "takes"),
    lambda db: db.put_vector("cls/math", "v", [1.0]),
    lambda db: db.execute("DELETE FROM cls WHERE credits = 2"),
    lambda db: db.execute("CREATE TABLE u (_key TEXT PRIMARY KEY)"),
    lambda db: db.execute("CREATE INDEX ON cls USING btree (credits)"),
    lambda db: db.execute("DROP INDEX IF EXISTS ON cls USING btree (credits)"),
]


def test_every_write_is_refused_with_the_read_only_text(endpoint, stored):
    refusal = "quvelon: cannot write to remote payload store (read-only)"
    with open_s3(endpoint, f"s3://{BUCKET}/db1") as db:
        for write in S3_WRITES:
            with pytest.raises(OSError) as e:
                write(db)
            assert e.value.args == (refusal,)
        assert (db.node_count(), db.edge_count()) == (4, 2)
        assert db.get_vector("cls/math", "v") is None
        assert "u" not in [json.loads(h.payload)["name"] for h in db.show("SHOW TABLES")]


@pytest.mark.parametrize("url", ["S3://qvtest/db1", "s3:/qvtest/db1", "", " s3://qvtest/db1", "s3:/"])
def test_urls_without_the_s3_scheme_are_refused_as_given(url):
    with pytest.raises(OSError) as e:
        quvelon.DB.open_s3(url, KEY_ID, SECRET, "us-east-1", 0)
    assert e.value.args == (f"expected s3:// URL, got: {url}",)


def test_argument_errors_come_before_the_open():
    with pytest.raises(TypeError, match="allow_http"):
        quvelon.DB.open_s3("x://", KEY_ID, SECRET, "r", 0, allow_http=None)
    with pytest.raises(OverflowError):
        quvelon.DB.open_s3("x://", KEY_ID, SECRET, "r", -1)
    with pytest.raises(TypeError, match="cache_dir"):
        quvelon.DB.open_s3("x://", KEY_ID, SECRET, "r", 0, cache_dir=3)
    db = quvelon.DB.open_s3
    assert db.__doc__.splitlines()[0] == "Open a read-only database backed by S3."


def test_plain_http_endpoint_needs_allow_http(endpoint, stored):
    msg = error_of(endpoint, f"s3://{BUCKET}/db1", allow_http=False)
    assert msg.startswith("S3 init: plain HTTP is not allowed")


def error_of(endpoint, url, **kw):
    with pytest.raises(OSError) as e:
        open_s3(endpoint, url, **kw)
    assert CREDS["secret"] not in e.value.args[0]
    assert SECRET not in e.value.args[0]
    return e.value.args[0]


def test_open_refusals(endpoint, s3, tmp_path):
    good = database_files(DOCS, EDGES)
    cases = {
        "nothing": ({}, "no manifest found on remote"),
        # Every file of a compacted directory but its manifest.
        "no_manifest": (good, "no manifest found on remote"),
        "bad_manifest": (
            {"manifest.json": json.dumps({"version": 1, "generation": 1, "segments": []}).encode()},
            "parsing manifest: missing field `created_unix`"),
        "no_snapshot": ({"payloads.bin": b"{}"}, "fetching snapshot.json: "),
        "newer": ({**good, "snapshot.json": snapshot_file(b"{}", version=4)},
                  "this database was written by a newer quvelon (snapshot format v4; "
                  "this build supports up to v3)"),
        "header_only": ({**good, "snapshot.json": snapshot_file(b"")}, "parsing snapshot: "),
        "trailing": ({**good, "snapshot.json": good["snapshot.json"] + b" x"}, "parsing snapshot: "),
        "inline": ({"snapshot.json": snapshot_file({
            "version": 3, "nodes": [{"slug": "a/b", "payload": {"_collection": "a", "_key": "b"}}],
            "edges": []})},
            "loading snapshot: node 'a/b' keeps its payload inline"),
        "topology": ({"snapshot.json": snapshot_file({
            "version": 3, "topology_in_files": True, "nodes": [], "edges": []}),
            "nodes.bin": b"n", "adj_fwd.bin": b"f"},
            "fetching adj_rev.bin: fetching adj_rev.bin: "),
    }
    for prefix, (files, _) in cases.items():
        if files:
            upload(s3, f"bad/{prefix}", files, with_manifest=prefix not in ("nothing", "no_manifest"))
    for prefix, (_, want) in cases.items():
        assert error_of(endpoint, f"s3://{BUCKET}/bad/{prefix}").startswith(want), prefix

    # The cache directory is made only after the manifest and snapshot were read.
    plain = tmp_path / "plain"
    plain.write_text("a file")
    msg = error_of(endpoint, f"s3://{BUCKET}/db1", cache_dir=str(plain))
    assert msg.startswith("creating cache dir: ")
    msg = error_of(endpoint, f"s3://{BUCKET}/bad/nothing", cache_dir=str(plain))
    assert msg == "no manifest found on remote"


def test_refused_requests_show_in_the_manifest_fetch_without_the_secret(endpoint, stored):
    # The server checks the signature: a wrong secret is refused at the first request.
    msg = error_of(endpoint, f"s3://{BUCKET}/db1", secret=SECRET)
    assert msg.startswith("checking manifest: HTTP status 403 (SignatureDoesNotMatch)")
    # An unknown bucket is a failure, not an absent manifest.
    msg = error_of(endpoint, "s3://no-such-bucket/db1")
    assert msg.startswith("checking manifest: HTTP status 404 (NoSuchBucket)")


def test_nodes_pointing_past_the_manifests_payloads_are_refused_at_open(endpoint, s3):
    files = database_files({"cls/math": DOCS["cls/math"]})
    upload(s3, "nopayloads", {"snapshot.json": files["snapshot.json"]})
    msg = error_of(endpoint, f"s3://{BUCKET}/nopayloads")
    assert msg == "loading snapshot: the payload of node 'cls/math' lies outside payloads.bin (0 bytes)"


def test_a_payloads_object_unlike_the_manifests_fails_reads_with_oserror(endpoint, s3):
    files = database_files(DOCS, EDGES)
    full = files["payloads.bin"]
    upload(s3, "halfpayloads", {**files, "manifest.json": manifest(files),
                                "payloads.bin": full[: len(full) // 2]})
    with open_s3(endpoint, f"s3://{BUCKET}/halfpayloads") as db:
        with pytest.raises(OSError) as e:
            db.get("cls/math")
        assert e.value.args[0].startswith("reading payloads.bin: bytes ")
        assert f"where the manifest lists {len(full)}" in e.value.args[0]
        with pytest.raises(OSError):
            db.query("SELECT * FROM cls")
        assert db.node_count() == 4


def test_cache_files_of_another_database_are_never_served(endpoint, s3, tmp_path):
    # Two databases of one layout (same keys, same lengths), other bytes.
    other = {slug: {**doc, "name": doc["name"].upper()} for slug, doc in DOCS.items()}
    files_a, files_b = database_files(DOCS, EDGES), database_files(other, EDGES)
    assert len(files_a["payloads.bin"]) == len(files_b["payloads.bin"])
    upload(s3, "cache_a", files_a)
    upload(s3, "cache_b", files_b)
    cache = tmp_path / "cache"
    spill = cache / "payloads"
    spill.mkdir(parents=True)
    # Block files as bare bytes, as a cache without identities left them.
    for i in range(3):
        (spill / f"{i}.blk").write_bytes(files_a["payloads.bin"][i * 65536:(i + 1) * 65536])
    (spill / "notes.txt").write_text("keep")
    for prefix, docs in (("cache_b", other), ("cache_a", DOCS), ("cache_b", other)):
        with open_s3(endpoint, f"s3://{BUCKET}/{prefix}", cache_dir=str(cache), budget=1 << 30) as db:
            assert {slug: json.loads(db.get(slug)) for slug in docs} == docs
    assert (spill / "notes.txt").read_text() == "keep"
    # Each database generation keeps its blocks in a directory of its own.
    assert len([p for p in spill.iterdir() if p.is_dir()]) == 2


def test_empty_cache_dir_is_a_relative_directory(endpoint, stored, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    with open_s3(endpoint, f"s3://{BUCKET}/db1", cache_dir="") as db:
        assert db.node_count() == 4
    assert (tmp_path / "payloads").is_dir()


def test_declared_text_indexes_are_built_from_remote_payloads(endpoint, s3, tmp_path):
    # The schemas as a directory database writes them.
    with quvelon.DB(str(tmp_path / "d")) as db:
        db.execute("CREATE INDEX ib ON d USING bm25 (body)")
        db.execute("CREATE INDEX ON d USING search (body)")
        db.compact()
    schemas = json.loads((tmp_path / "d" / "snapshot.json").read_bytes()[16:])["schemas"]
    docs = {
        "d/a": {"_collection": "d", "_key": "a", "body": "red apple red"},
        "d/b": {"_collection": "d", "_key": "b", "body": "green apple"},
        "d/c": {"_collection": "d", "_key": "c", "body": "blue sky"},
    }
    upload(s3, "indexed", database_files(docs, schemas=schemas))
    with open_s3(endpoint, f"s3://{BUCKET}/indexed") as db:
        assert [k for k, _ in db.bm25_search("body", "red apple", 10)] == ["d/a", "d/b"]
        rows = db.query("SELECT * FROM d WHERE SEARCH('aple', typo => 1)")
        assert sorted(h.slug for h in rows) == ["d/a", "d/b"]


def compacted_directory(path):
    with quvelon.DB(str(path)) as db:
        db.execute("CREATE INDEX ON cls USING search (name)")
        db.execute("CREATE INDEX ON cls USING gin (name)")
        for slug, doc in DOCS.items():
            db.put(slug, json.dumps(doc))
        for f, t, e in EDGES:
            db.link(f, t, e)
        db.link_meta("cls/math", "cls/art", "before", '{"_key":"m1","weight":2}')
        db.compact()
    return {p.name: p.read_bytes() for p in path.iterdir()
            if p.is_file() and p.name not in ("db.lock", "wal.log")}


def test_a_compacted_directory_opens_from_its_objects(endpoint, s3, tmp_path):
    files = compacted_directory(tmp_path / "d")
    upload(s3, "fromdir", files)
    with open_s3(endpoint, f"s3://{BUCKET}/fromdir") as db:
        assert db.node_count() == len(DOCS)
        for slug, doc in DOCS.items():
            got = json.loads(db.get(slug))
            assert {k: got[k] for k in doc} == doc
        assert sorted(e.to_slug for e in db.edges_from("stu/ann")) == ["cls/art", "cls/math"]
        [meta] = db.edges_from("cls/math")
        assert json.loads(meta.meta_json)["weight"] == 2
        rows = db.query("SELECT name FROM cls WHERE credits > 1 ORDER BY credits")
        assert [json.loads(h.payload)["name"] for h in rows] == ["Art", "Math"]
        assert [h.slug for h in db.query("SELECT * FROM cls WHERE SEARCH('mathh', typo => 1)")] == ["cls/math"]
        assert [h.slug for h in db.query("SELECT * FROM cls WHERE name LIKE '%ath%'")] == ["cls/math"]
    # The text indexes come from search.bin and gin.bin, or from the payloads when those do not load.
    listed = {s["name"] for s in json.loads(files["manifest.json"])["segments"]}
    assert {"search.bin", "gin.bin"} <= listed
    upload(s3, "badsearch", {**files, "search.bin": b"QV" + b"\0" * 20, "gin.bin": b"QV" + b"\0" * 20})
    with open_s3(endpoint, f"s3://{BUCKET}/badsearch") as db:
        assert [h.slug for h in db.query("SELECT * FROM cls WHERE SEARCH('mathh', typo => 1)")] == ["cls/math"]
        assert [h.slug for h in db.query("SELECT * FROM cls WHERE name LIKE '%ath%'")] == ["cls/math"]

    # Without an optional topology object that the manifest does not list
    # either, the open goes on; without a required one it stops.
    upload(s3, "noedgemeta", {n: b for n, b in files.items() if n not in ("edgemeta.bin", "manifest.json")})
    with open_s3(endpoint, f"s3://{BUCKET}/noedgemeta") as db:
        assert db.node_count() == len(DOCS)
    upload(s3, "noadjrev", {n: b for n, b in files.items() if n != "adj_rev.bin"})
    msg = error_of(endpoint, f"s3://{BUCKET}/noadjrev")
    assert msg.startswith("fetching adj_rev.bin: fetching adj_rev.bin: HTTP status 404"), msg


def flip(data, at):
    return data[:at] + bytes([data[at] ^ 1]) + data[at + 1:]


def test_objects_are_checked_against_the_manifest(endpoint, s3, tmp_path):
    files = compacted_directory(tmp_path / "d")
    assert "manifest.json" in files  # the directory's own, listing every file
    cut = {
        "half_nodes": ("nodes.bin", lambda b: b[: len(b) // 2],
                       "fetching nodes.bin: fetching nodes.bin: the object holds "),
        "flipped_snapshot": ("snapshot.json", lambda b: flip(b, len(b) // 2),
                             "fetching snapshot.json: the object's CRC-32 differs from the manifest's"),
        "flipped_dict": ("dict.bin", lambda b: flip(b, len(b) - 1),
                         "fetching dict.bin: fetching dict.bin: the object's CRC-32 differs"),
        "no_edgemeta": ("edgemeta.bin", None, "fetching edgemeta.bin: fetching edgemeta.bin: HTTP status 404"),
    }
    for prefix, (name, damage, want) in cut.items():
        damaged = dict(files)
        if damage is None:
            del damaged[name]
        else:
            damaged[name] = damage(files[name])
        upload(s3, f"dmg/{prefix}", damaged)
        assert error_of(endpoint, f"s3://{BUCKET}/dmg/{prefix}").startswith(want), prefix
    # A derived file that differs from the manifest is rebuilt from the payloads.
    upload(s3, "dmg/gin", {**files, "gin.bin": flip(files["gin.bin"], 20)})
    with open_s3(endpoint, f"s3://{BUCKET}/dmg/gin") as db:
        assert [h.slug for h in db.query("SELECT * FROM cls WHERE name LIKE '%ath%'")] == ["cls/math"]


@pytest.mark.parametrize("kw, shown", [
    ({"endpoint": "http://AKIDUSER:top-secret-pw@127.0.0.1:9"}, "'http://***@127.0.0.1:9'"),
    ({"endpoint": "ftp://AKIDUSER:top-secret-pw@host"}, "'ftp://***@host'"),
    ({"endpoint": "http://host/?X-Amz-Signature=top-secret-pw"}, "'http://host/'"),
    ({"url": "https://AKIDUSER:top-secret-pw@host/b"}, "expected s3:// URL, got: https://***@host/b"),
    ({"url": "s3://AKIDUSER:top-secret-pw@bucket/p"}, "invalid bucket name: '***@bucket'"),
    ({"region": "top-secret-pw/"}, "invalid region"),
])
def test_errors_never_show_credentials(kw, shown):
    # The secret passed in the wrong place (the region) is scrubbed as well.
    args = {"url": f"s3://{BUCKET}/db1", "endpoint": "http://127.0.0.1:9", "region": "us-east-1", **kw}
    with pytest.raises(OSError) as e:
        quvelon.DB.open_s3(args["url"], "AKIDUSER", "top-secret-pw/", args["region"], 0,
                           endpoint=args["endpoint"], allow_http=True)
    msg = e.value.args[0]
    assert shown in msg
    assert "top-secret" not in msg


# ---- a store that fails: the fault proxy ---------------------------------------

class FaultProxy:
    def __init__(self, url):
        self.url = url

    def rules(self, *rules):
        req = urllib.request.Request(self.url + "/__rules__", data=json.dumps(rules).encode(), method="PUT")
        urllib.request.urlopen(req, timeout=10).read()

    def counts(self):
        return json.loads(urllib.request.urlopen(self.url + "/__counts__", timeout=10).read())


@pytest.fixture(scope="module")
def proxy(endpoint, tmp_path_factory):
    ready = tmp_path_factory.mktemp("proxy") / "port"
    script = pathlib.Path(__file__).with_name("s3_fault_proxy.py")
    proc = subprocess.Popen([sys.executable, str(script), endpoint.rsplit(":", 1)[1], str(ready)],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    deadline = time.time() + 30
    while not ready.exists():
        if time.time() > deadline or proc.poll() is not None:
            proc.kill()
            pytest.fail("the fault proxy did not start")
        time.sleep(0.05)
    yield FaultProxy(f"http://127.0.0.1:{ready.read_text()}")
    proc.terminate()
    proc.wait(timeout=10)


@pytest.mark.parametrize("fault", [
    {"fault": "status", "status": 503, "code": "SlowDown", "times": 2},
    {"fault": "status", "status": 500, "code": "InternalError", "times": 1},
    {"fault": "reset", "times": 2},
    {"fault": "truncate", "keep": 100, "times": 1},
])
def test_passing_store_failures_are_retried(proxy, stored, fault):
    proxy.rules({**fault, "key": "db1/snapshot.json"}, {**fault, "key": "db1/payloads.bin"})
    with open_s3(proxy.url, f"s3://{BUCKET}/db1") as db:
        assert {slug: json.loads(db.get(slug)) for slug in DOCS} == DOCS
    counts = proxy.counts()
    assert counts[f"/{BUCKET}/db1/snapshot.json"] == fault["times"] + 1
    assert counts[f"/{BUCKET}/db1/payloads.bin"] >= fault["times"] + 1


@pytest.mark.parametrize("fault, reason", [
    ({"fault": "status", "status": 500, "code": "InternalError"}, "HTTP status 500 (InternalError)"),
    ({"fault": "reset"}, ""),
    ({"fault": "short", "keep": 10}, "Content-Range"),
])
def test_a_store_that_keeps_failing_fails_payload_reads_with_oserror(proxy, stored, fault, reason):
    proxy.rules()
    with open_s3(proxy.url, f"s3://{BUCKET}/db1") as db:
        proxy.rules({**fault, "key": "payloads.bin", "times": -1})
        began = time.monotonic()
        with pytest.raises(OSError) as e:
            db.get("cls/math")
        assert time.monotonic() - began < 10
        msg = e.value.args[0]
        assert msg.startswith("reading payloads.bin: bytes 0 to ") and msg.endswith("(after 5 attempts)")
        assert reason in msg
        assert proxy.counts()[f"/{BUCKET}/db1/payloads.bin"] == 5
        if fault["fault"] == "status":
            with pytest.raises(OSError):
                db.query("SELECT name FROM cls")
        # The store recovers, and so do the reads.
        proxy.rules()
        assert json.loads(db.get("cls/math")) == DOCS["cls/math"]
