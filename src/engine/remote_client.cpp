/*
 * Performs one signed S3 GET per call over libcurl and reports it as a status with either bytes or
 * an error text. The builder checks the settings and fixes the base URL and the place of the
 * bucket, which url_of then combines with the encoded key. Runtime::get resets its handle, sets
 * the options afresh and lets on_write collect the body through a Transfer on the stack. Transport
 * errors are judged first, then the HTTP status, then the range. The handle is reused from call to
 * call, so calls on one Runtime must follow one another.
 */
#include "engine/remote_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "engine/io_error.h"

namespace quvelon {

namespace {

// SHA-256 of the empty body: a GET sends none.
constexpr char kEmptyBodySha256[] =
    "x-amz-content-sha256: e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
// An error answer is read only this far (its code and message are at the top).
constexpr size_t kErrorBodyCap = 64 * 1024;

// Both build and create come through here, whichever runs first; call_once makes threads that
// arrive together wait until curl's global state is ready.
void global_init_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The set that Signature Version 4 leaves unencoded. A byte wrongly in or out of it would make the
// signed path differ from the one the store computes, and the request would be refused.
bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

// One path segment as the URI the signature covers: every byte but the
// unreserved ones percent-encoded. "." and ".." are encoded too, so that URL
// parsing never folds them away.
void append_segment(std::string& out, std::string_view seg) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  const bool dots = seg == "." || seg == "..";
  // Unsigned, so that a byte above 0x7F gives a table index from 8 to 15 when shifted: the UTF-8
  // pair C3 A9 becomes %C3%A9.
  for (unsigned char c : seg) {
    if (unreserved(c) && !(dots && c == '.')) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
}

// Names that go into a host name or the signing scope unencoded.
bool plain_name(std::string_view s) {
  // An empty name fails too, and so does one with '/', '@' or ':', which could move the end of the
  // URL's host or path.
  return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '.';
  });
}

std::string xml_element(std::string_view body, std::string_view tag) {
  const std::string open = "<" + std::string(tag) + ">";
  const std::string close = "</" + std::string(tag) + ">";
  const size_t a = body.find(open);
  if (a == std::string_view::npos) return {};
  const size_t from = a + open.size();
  const size_t b = body.find(close, from);
  if (b == std::string_view::npos) return {};
  return std::string(body.substr(from, b - from));
}

struct Transfer {
  CURL* curl = nullptr;
  std::string* body = nullptr;
  std::optional<std::pair<uint64_t, uint64_t>> range;
  uint64_t cap = 0;        // set on the first write, when the status is known
  bool cap_known = false;
  // Tells a stop that on_write asked for from a real transport error, since curl returns an error
  // code for both.
  bool overflow = false;
};

// Limits the body by status before storing it. For the range [0, 50) of a large object, a 206 may
// fill 50 bytes; a 200 also stops at 50, because the range ends there.
size_t on_write(char* data, size_t size, size_t n, void* user) {
  Transfer& t = *static_cast<Transfer*>(user);
  const size_t len = size * n;
  if (!t.cap_known) {
    long code = 0;
    curl_easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &code);
    if (code < 200 || code > 299) {
      t.cap = kErrorBodyCap;
    } else if (t.range && code == 206) {
      t.cap = t.range->second - t.range->first;
    } else if (t.range) {
      t.cap = t.range->second;  // whole body: only its first `end` bytes matter
    } else {
      t.cap = UINT64_MAX;
    }
    t.cap_known = true;
  }
  // Never wraps, as the size taken off is at most cap. A chunk that exactly fills the room is
  // still accepted.
  const uint64_t room = t.cap - std::min<uint64_t>(t.cap, t.body->size());
  if (len > room) {
    // Keep what fits; a success body larger than its range is refused below.
    t.body->append(data, static_cast<size_t>(room));
    t.overflow = true;
    return 0;  // ends the transfer
  }
  t.body->append(data, len);
  return len;
}

}  // namespace

std::string ObjectPath::text() const {
  std::string out;
  for (const std::string& s : segments) {
    if (!out.empty()) out.push_back('/');
    out.append(s);
  }
  return out;
}

// ---- client --------------------------------------------------------------------

std::shared_ptr<const S3Client> S3ClientBuilder::build() const {
  global_init_once();
  if (!plain_name(bucket_)) throw IoError(IoErrorKind::InvalidInput, "invalid bucket name: '" + bucket_ + "'");
  if (!plain_name(region_)) throw IoError(IoErrorKind::InvalidInput, "invalid region: '" + region_ + "'");
  // The constructor is private and the builder a friend, so std::make_shared could not call it.
  auto client = std::shared_ptr<S3Client>(new S3Client());
  client->bucket_ = bucket_;
  client->access_key_id_ = access_key_id_;
  client->secret_access_key_ = secret_access_key_;
  client->region_ = region_;
  client->allow_http_ = allow_http_;
  if (endpoint_) {
    std::string e = *endpoint_;
    const bool http = e.starts_with("http://");
    if (!http && !e.starts_with("https://"))
      throw IoError(IoErrorKind::InvalidInput, "endpoint must begin with http:// or https://: '" + e + "'");
    if (e.find_first_of("?#@ ") != std::string::npos)
      throw IoError(IoErrorKind::InvalidInput, "endpoint must be a plain base URL: '" + e + "'");
    while (e.ends_with('/')) e.pop_back();
    if (http && !allow_http_)
      throw IoError(IoErrorKind::InvalidInput,
                    "plain HTTP is not allowed for endpoint '" + e + "' (pass allow_http=True)");
    client->base_url_ = std::move(e);
    client->plain_http_ = http;
    // A custom endpoint names only the server, so the bucket has to travel in the path.
    client->path_style_ = true;
  } else if (bucket_.find('.') != std::string::npos) {
    // A dotted bucket name cannot be a host label under the TLS certificate.
    client->base_url_ = "https://s3." + region_ + ".amazonaws.com";
    client->path_style_ = true;
  } else {
    client->base_url_ = "https://" + bucket_ + ".s3." + region_ + ".amazonaws.com";
  }
  return client;
}

std::string S3Client::url_of(const ObjectPath& path) const {
  std::string url = base_url_;
  if (path_style_) {
    url.push_back('/');
    url.append(bucket_);
  }
  for (const std::string& seg : path.segments) {
    url.push_back('/');
    append_segment(url, seg);
  }
  // Without segments the URL still needs a path, so it ends in a single "/".
  if (path.segments.empty()) url.push_back('/');
  return url;
}

// ---- runtime -------------------------------------------------------------------

std::unique_ptr<Runtime> Runtime::create() {
  global_init_once();
  CURL* curl = curl_easy_init();
  if (curl == nullptr)
    throw IoError(std::string(kName) + " init: cannot create a transfer handle (out of memory)");
  std::unique_ptr<Runtime> rt(new Runtime());
  rt->handle_ = curl;
  return rt;
}

Runtime::~Runtime() {
  if (handle_ != nullptr) curl_easy_cleanup(static_cast<CURL*>(handle_));
}

GetResult Runtime::get(const S3Client& client, const ObjectPath& path,
                       std::optional<std::pair<uint64_t, uint64_t>> range) {
  GetResult result;
  // An empty or reversed range succeeds at once with no bytes; for a second of 0 the second - 1
  // below would wrap.
  if (range && range->second <= range->first) {
    result.status = GetResult::Status::Ok;
    return result;
  }
  CURL* curl = static_cast<CURL*>(handle_);
  // A reset keeps the connection cache: the next request reuses the link.
  curl_easy_reset(curl);
  const std::string url = client.url_of(path);
  // Names region and service outright, because curl cannot read them off the host name of a custom
  // endpoint.
  const std::string scope = "aws:amz:" + client.region_ + ":s3";
  std::string range_text;
  char errbuf[CURL_ERROR_SIZE] = {0};
  Transfer t;
  t.curl = curl;
  t.body = &result.body;
  t.range = range;

  curl_slist* headers = curl_slist_append(nullptr, kEmptyBodySha256);
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, client.plain_http_ ? "http,https" : "https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  // Without this, curl may use signals for timeouts, which does not go together with several
  // threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  // Turns on signing; the user name and password below then serve as key id and signing secret,
  // not as basic authentication.
  curl_easy_setopt(curl, CURLOPT_AWS_SIGV4, scope.c_str());
  curl_easy_setopt(curl, CURLOPT_USERNAME, client.access_key_id_.c_str());
  curl_easy_setopt(curl, CURLOPT_PASSWORD, client.secret_access_key_.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_write);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 30L);
  // A stalled transfer ends instead of holding the caller forever.
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, 60L);
  if (range) {
    range_text = std::to_string(range->first) + "-" + std::to_string(range->second - 1);
    curl_easy_setopt(curl, CURLOPT_RANGE, range_text.c_str());
  }
  const CURLcode rc = curl_easy_perform(curl);
  // curl does not copy the header list, so it can be freed only after the transfer.
  curl_slist_free_all(headers);
  // The credentials are not left in the handle between requests.
  curl_easy_setopt(curl, CURLOPT_USERNAME, "");
  curl_easy_setopt(curl, CURLOPT_PASSWORD, "");

  long code = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
  const bool success_status = code >= 200 && code <= 299;
  // A stop by on_write also sets rc, yet the bytes kept are usable, so that case goes on to the
  // checks by status.
  if (rc != CURLE_OK && !t.overflow) {
    // code is 0 when no answer came, which gives Failed; a break after a 2xx status gives
    // BodyFailed.
    result.status = success_status ? GetResult::Status::BodyFailed : GetResult::Status::Failed;
    result.error = errbuf[0] != 0 ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    result.body.clear();
    return result;
  }
  if (!success_status) {
    // S3 states its own code in an XML body: a 404 with NoSuchBucket becomes Failed, one with
    // NoSuchKey or no code NotFound.
    const std::string s3code = xml_element(result.body, "Code");
    // A missing bucket is a failure of the store, not an absent object.
    const bool absent = code == 404 && (s3code.empty() || s3code == "NoSuchKey");
    result.status = absent ? GetResult::Status::NotFound : GetResult::Status::Failed;
    const std::string message = xml_element(result.body, "Message");
    std::string text = "HTTP status " + std::to_string(code);
    if (!s3code.empty()) text += " (" + s3code + ")";
    if (!message.empty()) text += ": " + message;
    if (code == 404 && message.empty()) text += ": object not found: " + path.text();
    result.error = std::move(text);
    result.body.clear();
    return result;
  }
  if (range) {
    const uint64_t want = range->second - range->first;
    if (code == 206) {
      if (t.overflow) {
        result.status = GetResult::Status::BodyFailed;
        result.error = "the store sent more bytes than the range " + range_text + " holds";
        result.body.clear();
        return result;
      }
    } else {
      // The whole object came back: keep the asked range of it.
      if (result.body.size() <= range->first) {
        result.body.clear();
      } else {
        // For [10, 30) of a 25-byte object sent whole, want is 20 but only 15 bytes follow offset
        // 10, so 15 are kept.
        result.body = result.body.substr(static_cast<size_t>(range->first),
                                         static_cast<size_t>(std::min<uint64_t>(want, result.body.size() - range->first)));
      }
    }
  }
  result.status = GetResult::Status::Ok;
  return result;
}

}  // namespace quvelon
