// DB.open_s3: a read-only database over an S3 prefix.
//
// The binding's half of the open: the URL check and split, the client and
// the runtime of the whole-object fetches (the `RemoteStore`, alive only for
// the open), then engine/remote/remote.h builds the engine. Every refusal is an
// IOError carrying the open's text; argument errors come first, before
// anything is built. The secret access key goes into the client and nowhere
// else: no message here repeats an argument other than the URL, URLs are
// repeated without user info, and the secret is scrubbed out of every error
// text of the open (an argument passed in the wrong place, a server that
// echoes what it was sent).
#include <optional>
#include <string>

#include "args.h"
#include "db.h"
#include "util/io_error.h"
#include "engine/remote/remote.h"
#include "errors.h"

namespace quvelon::py {

namespace {

constexpr std::string_view kScheme = "s3://";

}  // namespace

namespace {

std::unique_ptr<Engine> open_s3_engine_unscrubbed(std::string_view url, std::string_view access_key_id,
                                       std::string_view secret_access_key, std::string_view region,
                                       uint64_t cache_budget_bytes, const std::optional<std::string>& cache_dir,
                                       const std::optional<std::string>& endpoint, bool allow_http) {
  if (!url.starts_with(kScheme))
    throw IoError(IoErrorKind::InvalidInput, "expected s3:// URL, got: " + redact_userinfo(url));
  const std::string_view rest = url.substr(kScheme.size());
  const size_t slash = rest.find('/');
  const std::string_view bucket = slash == std::string_view::npos ? rest : rest.substr(0, slash);
  const std::string_view prefix = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);

  S3ClientBuilder builder;
  builder.bucket(std::string(bucket))
      .access_key_id(std::string(access_key_id))
      .secret_access_key(std::string(secret_access_key))
      .region(std::string(region));
  if (endpoint) builder.endpoint(*endpoint);
  if (allow_http) builder.allow_http(true);
  RemoteStore remote;
  try {
    remote.store = builder.build();
  } catch (const IoError& e) {
    throw IoError(e.kind(), std::string("S3 init: ") + e.what());
  }
  remote.runtime = Runtime::create();
  remote.prefix = std::string(prefix);
  return open_remote(remote, cache_budget_bytes, cache_dir);
}

}  // namespace

std::unique_ptr<Engine> open_s3_engine(std::string_view url, std::string_view access_key_id,
                                       std::string_view secret_access_key, std::string_view region,
                                       uint64_t cache_budget_bytes, const std::optional<std::string>& cache_dir,
                                       const std::optional<std::string>& endpoint, bool allow_http) {
  try {
    return open_s3_engine_unscrubbed(url, access_key_id, secret_access_key, region, cache_budget_bytes,
                                     cache_dir, endpoint, allow_http);
  } catch (const IoError& e) {
    throw IoError(e.kind(), scrub_secret(e.what(), secret_access_key));
  }
}

PyObject* db_open_s3(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const char* const kNames[] = {"url",       "access_key_id", "secret_access_key", "region",
                                       "cache_budget_bytes", "cache_dir", "endpoint", "allow_http"};
  static const Signature kSig{"DB.open_s3()", kNames, 8, 5};
  PyObject* argv[8];
  if (!parse_args(kSig, args, nargs, kwnames, argv)) return nullptr;
  std::string_view url, key_id, secret, region;
  uint64_t budget = 0;
  if (!to_text(argv[0], "url", url) || !to_text(argv[1], "access_key_id", key_id) ||
      !to_text(argv[2], "secret_access_key", secret) || !to_text(argv[3], "region", region) ||
      !to_u64(argv[4], "cache_budget_bytes", budget))
    return nullptr;
  std::optional<std::string_view> cache_dir, endpoint;
  if (!to_optional_text(argv[5], "cache_dir", cache_dir) || !to_optional_text(argv[6], "endpoint", endpoint))
    return nullptr;
  bool allow_http = false;
  if (argv[7] != nullptr && !to_flag(argv[7], "allow_http", allow_http)) return nullptr;
  return guarded([&]() -> PyObject* {
    std::optional<std::string> dir, ep;
    if (cache_dir) dir = std::string(*cache_dir);
    if (endpoint) ep = std::string(*endpoint);
    std::unique_ptr<Engine> engine =
        open_s3_engine(url, key_id, secret, region, budget, dir, ep, allow_http);
    return new_db_object(std::move(engine));
  });
}

}  // namespace quvelon::py
