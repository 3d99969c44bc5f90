// The S3 mode's open: a read-only engine over the objects that a compacted
// database directory holds, stored under a key prefix of a bucket.
//
// `RemoteStore` is the connection of one open: the runtime that drives the
// whole-object fetches, the prefix and a share of the client. Whoever builds
// it (the binding's `DB.open_s3`) owns it for exactly the length of the open;
// the functions here borrow it. The payload source (engine/remote/cache.h) takes its
// own share of the client and a runtime of its own, and is the only S3 state
// that outlives the open.
//
// Objects read, in this order: "manifest.json" (absent: no database),
// "snapshot.json", the field table copies, the topology files when the
// snapshot keeps its topology in files, then "gin.bin" and "search.bin" when
// the manifest lists them larger than 12 bytes. "payloads.bin" is never
// fetched whole; its size comes from the manifest and its bytes come later
// through the block cache. "wal.log" and the other index files are not read:
// what they would hold comes from the snapshot and the rebuilds.
//
// Integrity: every object the manifest lists is checked against the size and
// CRC-32 it records there (a listed object that is missing, short or changed
// ends the open; a listed GIN or search file that fails is rebuilt instead;
// a field table copy that fails is passed over for the next copy), every
// node's payload place must lie inside the manifest's size of
// "payloads.bin", and the payload reads of the rebuilds must succeed.
//
// Every failure that ends the open throws IoError with the text Python sees;
// the other failures (an unreadable field table copy, an optional object
// that the manifest does not list and the store does not have, an index file
// that does not load) are dropped.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/engine.h"
#include "engine/remote/remote_client.h"
#include "records/snapshot.h"

namespace quvelon {

struct RemoteStore {
  std::unique_ptr<Runtime> runtime;
  std::string prefix;  // possibly empty, kept as the URL gave it
  std::shared_ptr<const S3Client> store;
};

// "{prefix}/{name}" (or the name alone for an empty prefix) split at every
// "/" with the empty segments dropped.
ObjectPath remote_object_path(std::string_view prefix, std::string_view name);

// The whole object, or IoError "fetching {name}: {client text}" (the request
// failed or the object is absent) or "reading {name}: {client text}" (the
// body broke off).
std::string fetch_object_bytes(RemoteStore& remote, std::string_view name);

// The manifest, or nothing when the store says it does not exist. IoError
// "checking manifest: {}", "reading manifest: {}" or "parsing manifest: {}".
std::optional<Manifest> fetch_remote_manifest(RemoteStore& remote);

// Whether the manifest lists the file larger than a bare header (12 bytes).
bool manifest_has_gin(const std::vector<Segment>& segments);
bool manifest_has_search(const std::vector<Segment>& segments);

// Builds the engine (see the top of this file). Throws IoError.
std::unique_ptr<Engine> open_remote(RemoteStore& remote, uint64_t cache_budget_bytes,
                                    const std::optional<std::string>& cache_dir);

}  // namespace quvelon
