// The object-store client of the S3 mode: a small layer over libcurl with the
// shape the remote open and the block cache need.
//
//   S3ClientBuilder  settings (bucket, access key id, secret access key,
//                    region, optional endpoint, allow-HTTP), all taken from
//                    the caller; nothing is read from the environment or from
//                    configuration files. `build` checks them and returns the
//                    client, or throws IoError with a display text.
//   S3Client         immutable after build, shared (std::shared_ptr) by the
//                    open and the payload source. Requests: a whole-object
//                    GET and a ranged GET of a half-open byte range. Requests
//                    are signed with AWS Signature Version 4 by libcurl.
//   Runtime          drives one request to completion on the calling thread:
//                    it owns the curl transfer handle (so its connections are
//                    reused from one request to the next) and nothing runs
//                    after `get` returns. Not thread-safe; one caller at a
//                    time. Creating one fails with "runtime init: {}".
//
// Retries: a request that fails in a way that may pass (an HTTP 5xx answer,
// 503 SlowDown among them, or 429; a connection refused, reset or dropped; a
// body cut short; a timeout) is sent again after a growing, jittered pause,
// at most kMaxAttempts times and never starting an attempt once
// kRetryWindow has passed since the first. Other failures (403, 404, a
// malformed answer) are final at once.
//
// The secret access key lives only inside the client: it is handed to curl
// for signing and never appears in an error text, a log line or a file.
// Error texts name the object's key (never a credential) and the failure;
// URLs in them carry no user info (`redact_userinfo`), and any text that
// reaches a caller has the secret scrubbed out (`scrub_secret`), whatever
// the server or the transport put into it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quvelon {

// An object key as the client's path: its non-empty "/"-separated segments.
struct ObjectPath {
  std::vector<std::string> segments;
  // The segments joined by "/" (for messages).
  std::string text() const;
};

// `url` with the user info of its authority ("user:password@") replaced by
// "***@"; a text without one is returned unchanged. For every URL that an
// error text repeats.
std::string redact_userinfo(std::string_view url);

// `text` with every occurrence of `secret` replaced by "***". A secret
// shorter than kMinScrubbed is left alone: replacing a letter or two would
// garble the text and hide nothing.
inline constexpr size_t kMinScrubbed = 6;
std::string scrub_secret(std::string text, std::string_view secret);

// The outcome of one GET.
struct GetResult {
  enum class Status : uint8_t {
    Ok = 0,
    NotFound = 1,   // the store answered that the object does not exist
    Failed = 2,     // refused or failed before the body began
    BodyFailed = 3, // the body broke off after a success status
  };
  Status status = Status::Failed;
  std::string body;   // Ok: the bytes
  std::string error;  // otherwise: the client's text
  // Ok: the whole object's size as the store reported it (the total of a
  // ranged answer's Content-Range, else the length of the whole answer);
  // absent when the answer did not say.
  std::optional<uint64_t> object_size;
  // Ok with a range: the first byte the answer holds (it may differ from the
  // one asked for only when the store misbehaves).
  uint64_t first_byte = 0;
  // Whether another attempt may succeed (see the top of this file).
  bool transient = false;
  uint32_t attempts = 0;
};

class S3Client;

class Runtime {
 public:
  // The name that begins the creation error text.
  static constexpr std::string_view kName = "runtime";
  static constexpr uint32_t kMaxAttempts = 5;
  static constexpr std::chrono::milliseconds kFirstPause{100};
  static constexpr std::chrono::milliseconds kLongestPause{2000};
  static constexpr std::chrono::seconds kRetryWindow{30};

  // Throws IoError "runtime init: {}" when no transfer handle can be made.
  static std::unique_ptr<Runtime> create();
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Runs one GET of `path` through `client` to completion. With `range`, the
  // half-open [first, second) bytes only; the body is then at most that many
  // bytes (a server that ignores the range is answered from its whole body).
  // Retries as the top of this file says; the result is that of the last
  // attempt, its error text ending with the number of attempts when more
  // than one was made.
  GetResult get(const S3Client& client, const ObjectPath& path,
                std::optional<std::pair<uint64_t, uint64_t>> range = std::nullopt);

 private:
  Runtime() = default;
  GetResult get_once(const S3Client& client, const ObjectPath& path,
                     std::optional<std::pair<uint64_t, uint64_t>> range);
  void* handle_ = nullptr;  // CURL*
};

class S3Client {
 public:
  std::string url_of(const ObjectPath& path) const;
  // `text` with this client's secret access key scrubbed out.
  std::string scrubbed(std::string text) const { return scrub_secret(std::move(text), secret_access_key_); }

 private:
  friend class S3ClientBuilder;
  friend class Runtime;
  S3Client() = default;

  std::string bucket_;
  std::string access_key_id_;
  std::string secret_access_key_;
  std::string region_;
  std::string base_url_;      // scheme://host[:port][/path], no trailing "/"
  bool path_style_ = false;   // bucket in the path (custom endpoints)
  bool plain_http_ = false;   // base_url_ is http://
  bool allow_http_ = false;
};

class S3ClientBuilder {
 public:
  S3ClientBuilder& bucket(std::string v) { bucket_ = std::move(v); return *this; }
  S3ClientBuilder& access_key_id(std::string v) { access_key_id_ = std::move(v); return *this; }
  S3ClientBuilder& secret_access_key(std::string v) { secret_access_key_ = std::move(v); return *this; }
  S3ClientBuilder& region(std::string v) { region_ = std::move(v); return *this; }
  S3ClientBuilder& endpoint(std::string v) { endpoint_ = std::move(v); return *this; }
  S3ClientBuilder& allow_http(bool v) { allow_http_ = v; return *this; }

  // Throws IoError with the reason (the caller wraps it in "S3 init: {}").
  std::shared_ptr<const S3Client> build() const;

 private:
  std::string bucket_;
  std::string access_key_id_;
  std::string secret_access_key_;
  std::string region_;
  std::optional<std::string> endpoint_;
  bool allow_http_ = false;
};

}  // namespace quvelon
