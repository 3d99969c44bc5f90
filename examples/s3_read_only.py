"""S3: a compacted directory uploaded under a bucket prefix, opened read-only through a
block cache. Runs against a local S3-compatible test server (moto, which the test set-up
installs); against a real store, pass its endpoint (or none) and real credentials.

Needs boto3 and moto besides quvelon: pip install boto3 "moto[server]"."""

import json
import os
import pathlib
import socket
import subprocess
import sys
import tempfile
import time

import boto3

from quvelon import DB


def start_local_s3():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    server = subprocess.Popen([sys.executable, "-m", "moto.server", "-H", "127.0.0.1", "-p", str(port)],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    deadline = time.time() + 30
    while True:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
            return server, f"http://127.0.0.1:{port}"
        except OSError:
            if time.time() > deadline:
                server.kill()
                raise
            time.sleep(0.1)


os.environ["NO_PROXY"] = "127.0.0.1"
server, endpoint = start_local_s3()
try:
    with tempfile.TemporaryDirectory() as tmp:
        with DB(f"{tmp}/db") as db:
            db.put_many([(f"books/b{i}", json.dumps({"_collection": "books", "_key": f"b{i}", "n": i}))
                         for i in range(100)])
            db.compact()  # writes manifest.json, which lists the files to upload

        s3 = boto3.client("s3", endpoint_url=endpoint, aws_access_key_id="key",
                          aws_secret_access_key="secret", region_name="us-east-1")
        s3.create_bucket(Bucket="library")
        for f in pathlib.Path(f"{tmp}/db").iterdir():
            if f.name not in ("db.lock", "wal.log"):
                s3.upload_file(str(f), "library", f"v1/{f.name}")

        db = DB.open_s3("s3://library/v1", "key", "secret", "us-east-1",
                        cache_budget_bytes=64 * 1024 * 1024, cache_dir=f"{tmp}/cache",
                        endpoint=endpoint, allow_http=True)
        with db:
            print("nodes:", db.node_count())
            print(db.query("SELECT n FROM books WHERE n >= 98 ORDER BY n")[0].payload)
            print("b7:", json.loads(db.get("books/b7"))["n"])
finally:
    server.terminate()
    server.wait(timeout=10)
