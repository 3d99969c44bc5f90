"""Type information for the quvelon extension module.

quvelon is an embedded multi-model database: JSON documents stored as nodes under
"collection/key" slugs, typed directed edges with attributes, and a SQL dialect with graph
MATCH patterns, text, vector and geo search. Every error of the engine is raised as OSError
(IOError) whose only argument is the message; a parameter of an unsupported type raises
TypeError; re-entrant use of one DB while a mutating call runs raises RuntimeError; Ctrl-C
stops a long call with KeyboardInterrupt.
"""

from types import TracebackType
from typing import Final, Self, Sequence, TypeAlias, Union, final

from typing_extensions import disjoint_base

__all__ = ["DB", "Hit", "EdgeHit", "PreparedQuery", "PanicException"]

__version__: Final[str]

# A value bound to $1, $2, ... in query, execute and query_prepared.
_Param: TypeAlias = Union[str, int, float, bool, None, Sequence[float]]

class PanicException(BaseException):
    """Raised when the native code of a call aborts (a failed write or sync of the log
    among others); derives from BaseException, so that `except Exception` lets it through.
    """

@final
class Hit:
    """One result row: the node's slug and its JSON payload as text."""

    @property
    def slug(self) -> str:
        """The node's key path, e.g. "users/alice" (empty for computed rows)."""
    @property
    def payload(self) -> str | None:
        """The raw JSON text of the row; decode it with json.loads()."""

@final
class EdgeHit:
    """One edge from an edge listing."""

    @property
    def from_slug(self) -> str | None: ...
    @property
    def to_slug(self) -> str | None: ...
    @property
    def edge_type(self) -> str | None: ...
    @property
    def meta_json(self) -> str | None:
        """The edge's attributes as JSON text, or None when it has none."""

@final
class PreparedQuery:
    """A query compiled once by DB.prepare(); run it with DB.query_prepared()."""

@disjoint_base
class DB:
    """A database: in memory (DB()), in a directory (DB(path)), or opened with
    open_read_only, open_paged or open_s3."""

    def __new__(cls, path: str | None = None) -> Self:
        """Open an in-memory database (no path) or the directory at path, creating it
        when missing; raises OSError when the directory is locked by another process or
        its files cannot be read."""
    @staticmethod
    def open_paged(path: str) -> DB:
        """Open an existing compacted directory with node identity and topology served
        from its topology files; writes are accepted."""
    @staticmethod
    def open_read_only(path: str) -> DB:
        """Open an existing directory without taking its lock; every write is refused."""
    @staticmethod
    def open_s3(
        url: str,
        access_key_id: str,
        secret_access_key: str,
        region: str,
        cache_budget_bytes: int,
        cache_dir: str | None = None,
        endpoint: str | None = None,
        allow_http: bool = False,
    ) -> DB:
        """Open a read-only database from the objects of a compacted directory under
        url ("s3://bucket/prefix"), reading payloads through a block cache."""
    def close(self) -> None:
        """Close the database: release its files and the directory lock; every later call
        raises OSError "DB is closed", and closing again does nothing."""
    def __enter__(self) -> DB: ...
    def __exit__(
        self,
        _et: type[BaseException] | None,
        _ev: BaseException | None,
        _tb: TracebackType | None,
    ) -> bool: ...

    # Nodes
    def put(self, key: str, json: str) -> None:
        """Store the JSON document json under the slug key ("collection/key")."""
    def get(self, key: str) -> str | None:
        """The stored JSON text of a node, or None when there is none or its stored
        payload cannot be decoded (such a node is no row of any query either)."""
    def remove(self, key: str) -> None:
        """Delete a node and its edges."""
    def contains(self, key: str) -> bool: ...
    def put_many(self, pairs: Sequence[tuple[str, str]]) -> int:
        """Store (key, json) pairs in one batch with one sync; returns the count stored.

        A failed write or sync of the files raises PanicException and drops the whole
        batch from memory; writes are refused until the database is opened again, and
        whether the disk kept the batch is unknown (the next open keeps what it kept)."""
    def begin_bulk(self) -> None:
        """Defer the per-write sync until end_bulk()."""
    def end_bulk(self) -> None:
        """Sync everything written since begin_bulk()."""

    # Edges
    # The first parameter of the edge methods is named "from", a Python keyword: pass it by
    # position, or by keyword as **{"from": ...}.
    def link(self, from_: str, /, to: str, edge_type: str) -> None:
        """Create the edge from -[edge_type]-> to."""
    def link_meta(self, from_: str, /, to: str, edge_type: str, meta_json: str) -> None:
        """Create an edge carrying the attributes of the JSON object meta_json."""
    def unlink(self, from_: str, /, to: str, edge_type: str) -> None: ...
    def link_many(self, edges: Sequence[tuple[str, str, str]]) -> None:
        """Create (from, to, edge_type) edges in one batch with one sync."""
    def unlink_where(self, from_: str, /, to: str, edge_type: str, props_json: str) -> int:
        """Remove the edges whose attributes equal props_json's; returns how many."""
    def update_edge(
        self, from_: str, /, to: str, edge_type: str, props_json: str, sets_json: str
    ) -> int:
        """Set sets_json's attributes on the edges matching props_json; returns how many."""
    def edges_from(self, key: str) -> list[EdgeHit]: ...
    def edges_to(self, key: str) -> list[EdgeHit]: ...
    def edges_between(self, from_collection: str, to_collection: str) -> list[EdgeHit]: ...

    # SQL
    def query(self, sql: str, params: Sequence[_Param] | None = None) -> list[Hit]:
        """Run a SELECT, MATCH or SHOW query; each payload is JSON text."""
    def prepare(self, sql: str) -> PreparedQuery:
        """Parse a query once for query_prepared()."""
    def query_prepared(
        self, stmt: PreparedQuery, params: Sequence[_Param] | None = None
    ) -> list[Hit]: ...
    def explain(self, sql: str, analyze: bool = False) -> list[Hit]:
        """The plan of a query, one row per step; analyze=True runs it and adds timings."""
    def execute(self, sql: str, params: Sequence[_Param] | None = None) -> int:
        """Run a statement (INSERT, UPDATE, DELETE, CREATE, ALTER, DROP, REINDEX, COMPACT,
        SET, BEGIN/COMMIT/ROLLBACK); returns the number of rows affected.

        A failed write or sync of the files raises PanicException; a statement outside
        COMMIT is then dropped from memory whole, writes are refused until the database
        is opened again, and whether the disk kept the statement is unknown (the next
        open keeps what it kept)."""
    def show(self, sql: str) -> list[Hit]:
        """Run a SHOW statement (SHOW TABLES, SHOW EDGES, SHOW CREATE TABLE t, ...)."""

    # Introspection
    def collection_names(self) -> list[str]: ...
    def edge_schema(self) -> list[tuple[str, str, str]]:
        """Distinct (from_collection, edge_type, to_collection) triples."""
    def edge_types_from_collection(self, collection: str) -> list[str]: ...
    def schema_ddl(self, collection: str) -> str | None:
        """The CREATE TABLE text of a collection's schema, or None."""
    def node_count(self) -> int: ...
    def edge_count(self) -> int: ...
    def all_slugs(self) -> list[str]: ...

    # Text and vectors
    def bm25_search(self, field: str, query: str, top_k: int) -> list[tuple[str, float]]:
        """(slug, score) pairs of a BM25-indexed field, best first."""
    def put_vector(self, key: str, field: str, data: Sequence[float]) -> None: ...
    def get_vector(self, key: str, field: str) -> list[float] | None: ...
    def set_hnsw_ef_search(self, ef: int | None = None) -> None:
        """Override the HNSW search width; None restores the per-query default."""

    # Upkeep
    def compact(self) -> None:
        """Fold the log into the snapshot and files of the directory and start a new log."""
    def trim_memory(self) -> None: ...
    def memory_report(self) -> dict[str, int]:
        """Estimated resident bytes per structure."""
