/*
 * Sends signed S3 GET requests through libcurl and turns each answer into bytes or an error text.
 * The builder settles one base URL, to which a request appends its percent-encoded key.
 * Runtime::get loops over get_once, which makes a single attempt on the one curl handle; meanwhile
 * two callbacks fill a Transfer on the stack with body bytes and the Content-Range value. Once
 * curl returns, the attempt is judged in a fixed order: transport error, HTTP status, then the
 * range. Successive calls share the handle and its options, so calls on one Runtime must not
 * overlap.
 */
#include "engine/remote/remote_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <random>
#include <thread>

#include "util/chars.h"
#include "util/io_error.h"

namespace quvelon {

namespace {

// SHA-256 of the empty body: a GET sends none.
constexpr char kEmptyBodySha256[] =
    "x-amz-content-sha256: e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
// An error answer is read only this far (its code and message are at the top).
constexpr size_t kErrorBodyCap = 64 * 1024;

void global_init_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

// One path segment as the URI the signature covers: every byte but the
// unreserved ones percent-encoded. "." and ".." are encoded too, so that URL
// parsing never folds them away.
void append_segment(std::string& out, std::string_view seg) {
  const bool dots = seg == "." || seg == "..";
  for (unsigned char c : seg) {
    if (unreserved(c) && !(dots && c == '.')) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex_digit_upper(c >> 4));
      out.push_back(hex_digit_upper(c));
    }
  }
}

// Names that go into a host name or the signing scope unencoded.
bool plain_name(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '.';
  });
}

// A plain text search for the first <tag>...</tag>, without entities or attributes. If either mark
// is missing, as in an error body cut at its cap, the result is empty, which get_once takes as not
// stated.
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

// State of one attempt, passed to both callbacks as their user pointer. It borrows the handle and
// the result's body, so both must outlive curl_easy_perform.
struct Transfer {
  CURL* curl = nullptr;
  std::string* body = nullptr;
  std::string content_range;  // the value of the answer's Content-Range header
  std::optional<std::pair<uint64_t, uint64_t>> range;
  uint64_t cap = 0;        // set on the first write, when the status is known
  bool cap_known = false;
  bool overflow = false;
};

// Appends one chunk of the body under a limit that depends on the status. For the range [100, 200)
// a 206 may bring 100 bytes, a 200 may bring 200, and an error answer up to kErrorBodyCap.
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
  // The inner min keeps the subtraction from wrapping below zero. With a cap of 100 and 90 bytes
  // held, room is 10, so a chunk of 20 leaves its first 10 and sets overflow.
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

// Keeps the Content-Range header's value; every other header is passed over.
size_t on_header(char* data, size_t size, size_t n, void* user) {
  Transfer& t = *static_cast<Transfer*>(user);
  const size_t len = size * n;
  constexpr std::string_view kName = "content-range:";
  std::string_view line(data, len);
  if (line.size() > kName.size() &&
      std::equal(kName.begin(), kName.end(), line.begin(),
                 [](char a, char b) { return a == (b >= 'A' && b <= 'Z' ? static_cast<char>(b - 'A' + 'a') : b); })) {
    line.remove_prefix(kName.size());
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n' || line.back() == ' ')) line.remove_suffix(1);
    t.content_range.assign(line);
  }
  // curl takes a different count as an error and would end the transfer, so a header that is
  // passed over returns its full length too.
  return len;
}

// Digits only, so no sign or space. Nineteen digits reach at most 9999999999999999999, which is
// below 2^64, so the loop cannot overflow; twenty could.
std::optional<uint64_t> parse_u64(std::string_view s) {
  if (s.empty() || s.size() > 19) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  return v;
}

// "bytes {first}-{last}/{total}": first, last and total (absent for "*").
struct ContentRange {
  uint64_t first = 0, last = 0;
  std::optional<uint64_t> total;
};
std::optional<ContentRange> parse_content_range(std::string_view v) {
  if (!v.starts_with("bytes ")) return std::nullopt;
  v.remove_prefix(6);
  const size_t dash = v.find('-');
  const size_t slash = v.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || dash > slash) return std::nullopt;
  const auto first = parse_u64(v.substr(0, dash));
  const auto last = parse_u64(v.substr(dash + 1, slash - dash - 1));
  if (!first || !last || *last < *first) return std::nullopt;
  ContentRange r{*first, *last, std::nullopt};
  const std::string_view total = v.substr(slash + 1);
  if (total != "*") {
    r.total = parse_u64(total);
    // last is an index and total a count, so the greatest last that fits is total - 1: 499 of 500
    // passes, 500 of 500 does not.
    if (!r.total || *r.total <= *last) return std::nullopt;
  }
  return r;
}

// Transport failures that another attempt may get past.
bool transient_code(CURLcode rc) {
  switch (rc) {
    case CURLE_COULDNT_CONNECT:
    case CURLE_PARTIAL_FILE:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_GOT_NOTHING:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      return true;
    default:
      return false;
  }
}

bool transient_status(long code) { return code == 429 || (code >= 500 && code <= 599); }

}  // namespace

std::string redact_userinfo(std::string_view url) {
  const size_t scheme = url.find("://");
  const size_t from = scheme == std::string_view::npos ? 0 : scheme + 3;
  const size_t end = std::min(url.find_first_of("/?#", from), url.size());
  // Takes the last '@' before the path, so that a password holding an '@' is covered whole:
  // "u:p@q@host/x" becomes "***@host/x".
  const size_t at = url.substr(0, end).rfind('@');
  if (at == std::string_view::npos || at < from) return std::string(url);
  std::string out(url.substr(0, from));
  out += "***";
  out.append(url.substr(at));
  return out;
}

std::string scrub_secret(std::string text, std::string_view secret) {
  if (secret.size() < kMinScrubbed) return text;
  for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 3))
    text.replace(at, secret.size(), "***");
  return text;
}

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
  if (!plain_name(bucket_))
    throw IoError(IoErrorKind::InvalidInput, "invalid bucket name: '" + redact_userinfo(bucket_) + "'");
  if (!plain_name(region_)) throw IoError(IoErrorKind::InvalidInput, "invalid region: '" + region_ + "'");
  auto client = std::shared_ptr<S3Client>(new S3Client());
  client->bucket_ = bucket_;
  client->access_key_id_ = access_key_id_;
  client->secret_access_key_ = secret_access_key_;
  client->region_ = region_;
  client->allow_http_ = allow_http_;
  if (endpoint_) {
    std::string e = *endpoint_;
    const bool http = e.starts_with("http://");
    // An endpoint is repeated without user info, query or fragment: a URL
    // with credentials written into it is refused, never printed whole.
    const std::string shown = redact_userinfo(std::string_view(e).substr(0, e.find_first_of("?#")));
    if (!http && !e.starts_with("https://"))
      throw IoError(IoErrorKind::InvalidInput, "endpoint must begin with http:// or https://: '" + shown + "'");
    if (e.find_first_of("?#@ ") != std::string::npos)
      throw IoError(IoErrorKind::InvalidInput,
                    "endpoint must be a plain base URL (no user info, query, fragment or space): '" + shown + "'");
    while (e.ends_with('/')) e.pop_back();
    if (http && !allow_http_)
      throw IoError(IoErrorKind::InvalidInput,
                    "plain HTTP is not allowed for endpoint '" + e + "' (pass allow_http=True)");
    // The trailing slashes are gone by now, so url_of can join with exactly one: an endpoint
    // ending in "host/base//" is kept as "host/base".
    client->base_url_ = std::move(e);
    client->plain_http_ = http;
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

// With bucket "b" and segments "x y" and "z", the part after base_url_ is /x%20y/z in host style
// and /b/x%20y/z in path style.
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

// Repeats get_once until a result is final. pause goes 100, 200, 400, 800 ms, so five attempts are
// parted by waits drawn from 50-100, 100-200, 200-400 and 400-800 ms.
GetResult Runtime::get(const S3Client& client, const ObjectPath& path,
                       std::optional<std::pair<uint64_t, uint64_t>> range) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point began = Clock::now();
  thread_local std::minstd_rand jitter{std::random_device{}()};
  std::chrono::milliseconds pause = kFirstPause;
  for (uint32_t attempt = 1;; ++attempt) {
    GetResult r = get_once(client, path, range);
    r.attempts = attempt;
    // A pause of a random length between half and all of `pause`, so that
    // clients refused together do not come back together.
    const auto wait = std::chrono::milliseconds(
        pause.count() / 2 + static_cast<int64_t>(jitter() % static_cast<uint64_t>(pause.count() / 2 + 1)));
    // The wait counts against the window before it is slept: at 29.7 s with a wait of 0.4 s the
    // loop returns now, since the next attempt would begin at 30.1 s.
    if (r.status == GetResult::Status::Ok || !r.transient || attempt >= kMaxAttempts ||
        Clock::now() + wait - began > kRetryWindow) {
      if (r.status != GetResult::Status::Ok) {
        if (attempt > 1) r.error += " (after " + std::to_string(attempt) + " attempts)";
        // Scrubbing comes last, once the text of the transport or the store and the attempt count
        // are joined, so that it covers the whole message a caller gets.
        r.error = client.scrubbed(std::move(r.error));
      }
      return r;
    }
    std::this_thread::sleep_for(wait);
    pause = std::min(pause * 2, kLongestPause);
  }
}

GetResult Runtime::get_once(const S3Client& client, const ObjectPath& path,
                            std::optional<std::pair<uint64_t, uint64_t>> range) {
  GetResult result;
  // An empty range cannot be written as an HTTP range, and second - 1 would wrap for a second of
  // 0. It succeeds without a request, with no bytes and no object size.
  if (range && range->second <= range->first) {
    result.status = GetResult::Status::Ok;
    return result;
  }
  CURL* curl = static_cast<CURL*>(handle_);
  // A reset keeps the connection cache: the next request reuses the link.
  curl_easy_reset(curl);
  const std::string url = client.url_of(path);
  const std::string scope = "aws:amz:" + client.region_ + ":s3";
  std::string range_text;
  // curl stores the addresses of errbuf, t and the header list, not copies, so they must stay in
  // place until the transfer is over. The empty start lets the code below see whether curl wrote a
  // text.
  char errbuf[CURL_ERROR_SIZE] = {0};
  Transfer t;
  t.curl = curl;
  t.body = &result.body;
  t.range = range;

  curl_slist* headers = curl_slist_append(nullptr, kEmptyBodySha256);
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, client.plain_http_ ? "http,https" : "https");
  // The signature covers the host, so a redirected request would not verify elsewhere. A 3xx
  // answer thus ends as Failed with its status.
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(curl, CURLOPT_AWS_SIGV4, scope.c_str());
  curl_easy_setopt(curl, CURLOPT_USERNAME, client.access_key_id_.c_str());
  curl_easy_setopt(curl, CURLOPT_PASSWORD, client.secret_access_key_.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_write);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 30L);
  // A stalled transfer ends instead of holding the caller forever.
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  // Below one byte a second for 60 seconds, curl gives up with CURLE_OPERATION_TIMEDOUT, which
  // transient_code lets get try again.
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, 60L);
  if (range) {
    // HTTP ranges include their last byte: [100, 200) is sent as 100-199.
    range_text = std::to_string(range->first) + "-" + std::to_string(range->second - 1);
    curl_easy_setopt(curl, CURLOPT_RANGE, range_text.c_str());
  }
  const CURLcode rc = curl_easy_perform(curl);
  curl_slist_free_all(headers);
  // The credentials are not left in the handle between requests.
  curl_easy_setopt(curl, CURLOPT_USERNAME, "");
  curl_easy_setopt(curl, CURLOPT_PASSWORD, "");

  long code = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
  const bool success_status = code >= 200 && code <= 299;
  // An overflow also makes rc an error, but on_write caused it. Such answers go on to be judged by
  // their status: a long error page still has its code read, and a 200 that ran past the range
  // still holds the bytes asked for.
  if (rc != CURLE_OK && !t.overflow) {
    result.status = success_status ? GetResult::Status::BodyFailed : GetResult::Status::Failed;
    result.error = errbuf[0] != 0 ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    result.transient = transient_code(rc);
    result.body.clear();
    return result;
  }
  if (!success_status) {
    result.transient = transient_status(code);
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
      // The answer says which bytes it holds; a body that is not exactly
      // those bytes is a broken answer, not a short object.
      const std::optional<ContentRange> cr = parse_content_range(t.content_range);
      // last is inclusive: 100-159 must come with 60 bytes. A range that reaches past the object's
      // end can pass with fewer bytes than asked for, because the header then states the shorter
      // span.
      if (!cr || cr->last - cr->first + 1 != result.body.size()) {
        result.status = GetResult::Status::BodyFailed;
        result.error = "the store's answer to the range " + range_text + " holds " +
                       std::to_string(result.body.size()) + " bytes where its Content-Range says '" +
                       t.content_range.substr(0, 100) + "'";
        result.transient = true;
        result.body.clear();
        return result;
      }
      // The start is handed on, not compared with range->first, so a caller that relies on it must
      // check it.
      result.first_byte = cr->first;
      result.object_size = cr->total;
    } else {
      // A success status other than 206 is taken as the whole object, so Content-Length gives its
      // size even when on_write stopped early at range->second. The size stays unset when curl
      // knows no length.
      curl_off_t length = -1;
      if (curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length >= 0)
        result.object_size = static_cast<uint64_t>(length);
      result.first_byte = range->first;
      // The whole object came back: keep the asked range of it.
      if (result.body.size() <= range->first) {
        result.body.clear();
      } else {
        // For [100, 200) of a 150-byte object, 150 bytes arrived and the cut keeps min(100, 50) =
        // 50 of them, starting at 100.
        result.body = result.body.substr(static_cast<size_t>(range->first),
                                         static_cast<size_t>(std::min<uint64_t>(want, result.body.size() - range->first)));
      }
    }
  }
  if (!range) result.object_size = result.body.size();
  result.status = GetResult::Status::Ok;
  return result;
}

}  // namespace quvelon
