/*
 * Runs one blocking libcurl exchange per DoRequest and prints requests and responses for logs with
 * secret header values masked. DoRequest checks headers and method, configures a fresh easy handle
 * and hands a RequestContext to recvHeaders and receiveBody, which fill the shared HTTPResponse as
 * libcurl delivers header lines and body chunks. receiveBody picks the body stream on the first
 * chunk and enforces the client's byte cap. HTTPRequest builds its URL from its cred, and
 * GlobalInit runs libcurl's global setup once per process.
 */
#include "common/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <iterator>
#include <limits>
#include <mutex>

#include <glog/logging.h>

#include "common/string_util.h"

namespace mirafs {
namespace common {

namespace {

constexpr std::array<std::string_view, 3> kSecretHeaders = {HEADER_AUTH, HEADER_SECURITY_TOKEN, kEcsMetaTokenHeader};

// Only A to Z are folded, so any other bytes must match exactly; different lengths never match.
bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

const std::string& DefaultUserAgent() {
  static const std::string agent = "zencacloud-quarn/1.0.0";
  return agent;
}

// Handed to both libcurl callbacks of one exchange.
struct RequestContext {
  const BlockedHTTPClient* client;
  CURL* handle;
  HTTPRequest* request;
  HTTPResponse* response;
  // True until the first body chunk, when receiveBody chooses the body stream by status code.
  bool first_chunk;
  // Body bytes written so far, checked against the client's cap.
  uint64_t body_bytes;
};

// Called for each header line, the status line and the closing blank line included; lines without
// a colon are skipped. "Content-Type:  text/plain\r\n" gives name "Content-Type" and value
// "text/plain": leading blanks and everything from the last CR are cut. A repeated name keeps its
// later value.
size_t recvHeaders(char* data, size_t size, size_t nitems, void* userdata) {
  // libcurl always passes size 1 to the header callback, so nitems is the line length.
  CHECK(size == 1);
  auto* ctx = static_cast<RequestContext*>(userdata);
  const size_t length = nitems;
  if (length == 0) return 0;
  std::string_view line(data, length);
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos) return length;
  std::string name(line.substr(0, colon));
  std::string_view value = line.substr(colon + 1);
  const size_t first = value.find_first_not_of(' ');
  value = first == std::string_view::npos ? std::string_view() : value.substr(first);
  const size_t cr = value.rfind('\r');
  if (cr != std::string_view::npos) value = value.substr(0, cr);
  auto& headers = ctx->response->headers;
  // Once 128 names are held, new names are dropped, but a name already present can still be
  // updated.
  if (headers.size() >= kMaxResponseHeaders && headers.find(name) == headers.end()) return length;
  headers[name] = std::string(value);
  return length;
}

// Any count other than the chunk's length makes libcurl end the transfer
// with CURLE_WRITE_ERROR.
size_t Refuse(size_t wanted) { return wanted == 0 ? 1 : 0; }

size_t receiveBody(char* data, size_t size, size_t nitems, void* userdata) {
  size_t wanted = nitems;
  // Stops the process if size * nitems would overflow size_t.
  CHECK(size <= std::numeric_limits<decltype(wanted)>::max() / (nitems == 0 ? 1 : nitems));
  wanted = size * nitems;
  auto* ctx = static_cast<RequestContext*>(userdata);
  if (ctx->response == nullptr) return Refuse(wanted);
  if (ctx->first_chunk) {
    long code = 0;
    curl_easy_getinfo(ctx->handle, CURLINFO_RESPONSE_CODE, &code);
    // The status is known once body bytes arrive; a non-2xx body goes to a fresh stream, so the
    // request's response_body only ever receives a successful body.
    if (code >= 200 && code <= 299) {
      ctx->response->body = ctx->request->response_body;
    } else {
      ctx->response->body = std::make_shared<std::stringstream>(std::ios::in | std::ios::out);
    }
    ctx->first_chunk = false;
  }
  auto& stream = ctx->response->body;
  if (!stream || stream->bad() || stream->fail()) return Refuse(wanted);
  // A body over the cap ends the exchange rather than growing without bound.
  const uint64_t cap = ctx->client->opts().max_response_bytes;
  // Two comparisons keep the sum from overflowing: with cap 1048576 and 1048000 bytes held, a
  // 1000-byte chunk fails 1048000 > 1047576 and is refused.
  if (wanted > cap || ctx->body_bytes > cap - wanted) return Refuse(wanted);
  stream->write(data, static_cast<std::streamsize>(wanted));
  if (stream->bad()) return Refuse(wanted);
  ctx->body_bytes += wanted;
  return wanted;
}

void PrintHeaders(std::ostream& os, const HeaderMap& headers) {
  os << "headers: {";
  for (const auto& [name, value] : headers) {
    os << EscapeForLog(name) << ":" << (IsSecretHeader(name) ? std::string("***") : EscapeForLog(value)) << ", ";
  }
  os << "}";
}

// ", body: <content>}" (the stream rewound afterwards) or "}".
void PrintBody(std::ostream& os, const std::shared_ptr<std::stringstream>& body) {
  if (!body) {
    os << "}";
    return;
  }
  // Reads from the current get position to the end, then clears eof and rewinds so the body can be
  // read again.
  std::string content{std::istreambuf_iterator<char>(*body), std::istreambuf_iterator<char>()};
  body->clear();
  body->seekg(0);
  os << ", body: " << EscapeForLog(content) << "}";
}

}  // namespace

bool IsSecretHeader(std::string_view name) {
  for (std::string_view secret : kSecretHeaders) {
    if (EqualsIgnoreCase(name, secret)) return true;
  }
  return false;
}

bool IsHttpsUrl(std::string_view url) {
  const size_t sep = url.find("://");
  return sep != std::string_view::npos && EqualsIgnoreCase(url.substr(0, sep), "https");
}

// Each request gets its own empty stream to receive a 2xx body.
HTTPRequest::HTTPRequest(const HTTPCred& cred)
    : response_body(std::make_shared<std::stringstream>(std::ios::in | std::ios::out)), cred(cred) {}

void HTTPRequest::SetHeader(const std::string& name, const std::string& value) { headers[name] = value; }

void HTTPRequest::SetHeaders(HeaderMap new_headers) { headers = std::move(new_headers); }

void HTTPRequest::SetBody(const std::string& text) {
  body = std::make_shared<std::stringstream>(text, std::ios::in | std::ios::out);
  // Recorded so DoRequest sends no more than this many bytes of the stream.
  body_size = text.size();
}

std::string EncodeQueries(const std::map<std::string, std::string>& queries) {
  std::string out;
  for (const auto& [key, value] : queries) {
    if (!out.empty()) out.push_back('&');
    out += UriEncode(key, true);
    out.push_back('=');
    out += UriEncode(value, true);
  }
  return out;
}

void HTTPRequest::BuildUrl() {
  url.clear();
  // A non-empty endpoint replaces scheme "://" host; the encoded path follows, then "?" and the
  // queries only when there are any.
  if (!cred.endpoint.empty()) {
    url = cred.endpoint;
  } else {
    url = cred.scheme + "://" + cred.host;
  }
  url += UriEncode(cred.path, false);
  if (!cred.queries.empty()) url += "?" + EncodeQueries(cred.queries);
}

std::ostream& operator<<(std::ostream& os, HTTPRequest& request) {
  os << "{url:" << EscapeForLog(request.url) << ", ";
  PrintHeaders(os, request.headers);
  PrintBody(os, request.body);
  return os;
}

std::ostream& operator<<(std::ostream& os, HTTPResponse& response) {
  os << "{status: " << response.status << ", statue_code: " << response.status_code
     << ", status_msg: " << EscapeForLog(response.status_msg) << ", ";
  PrintHeaders(os, response.headers);
  PrintBody(os, response.body);
  return os;
}

BlockedHTTPClient::BlockedHTTPClient() { GlobalInit(); }

BlockedHTTPClient::BlockedHTTPClient(const Opts& opts) : opts_(opts) { GlobalInit(); }

void BlockedHTTPClient::GlobalInit() {
  static std::once_flag http_client_once_flag;
  // Concurrent first constructions wait on the single call; cleanup is registered only after init
  // has run.
  std::call_once(http_client_once_flag, [] {
    curl_global_init(CURL_GLOBAL_ALL);
    std::atexit(curl_global_cleanup);
  });
}

std::shared_ptr<HTTPResponse> BlockedHTTPClient::DoRequest(const std::shared_ptr<HTTPRequest>& request) const {
  auto response = std::make_shared<HTTPResponse>();
  // Header lines are refused before anything is sent: a CR or LF would let
  // a value smuggle its own header lines into the request.
  for (const auto& [name, value] : request->headers) {
    if (HasLineBreakOrNul(name) || HasLineBreakOrNul(value) || name.find(':') != std::string::npos) {
      response->status_msg = "Invalid HTTP header";
      return response;
    }
  }
  // Methods outside kGet to kPut are refused before a handle is made, leaving status_code -1.
  if (request->cred.method < HTTPRequest::kGet || request->cred.method > HTTPRequest::kPut) {
    response->status_msg = "Unsupported HTTP method";
    return response;
  }

  CURL* handle = curl_easy_init();
  if (handle == nullptr) {
    response->status_code = CURLE_FAILED_INIT;
    response->status_msg = curl_easy_strerror(CURLE_FAILED_INIT);
    return response;
  }
  // Verification settings are set only for https URLs; the CA bundle file is used and any
  // certificate directory is cleared.
  if (IsHttpsUrl(request->url)) {
    curl_easy_setopt(handle, CURLOPT_CAINFO, opts_.ca_path.c_str());
    curl_easy_setopt(handle, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
  }
  // Limiting protocols and refusing redirects keeps the exchange on the URL given.
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(handle, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(handle, CURLOPT_TCP_KEEPIDLE, static_cast<long>(opts_.tcp_keepidle));
  curl_easy_setopt(handle, CURLOPT_TCP_KEEPINTVL, 60L);
  // Keeps libcurl from using signals for timeouts, which a multi-threaded process cannot rely on.
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_TCP_NODELAY, 1L);
  curl_easy_setopt(handle, CURLOPT_NETRC, static_cast<long>(CURL_NETRC_IGNORED));
  curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(opts_.timeout_ms));
  curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(opts_.connect_timeout_ms));
  curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, 1L);
  // A transfer under 1 byte per second for timeout_ms/1000 seconds is aborted: 3 seconds for 3000
  // ms; below 1000 ms this is 0, which turns the check off.
  curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, static_cast<long>(opts_.timeout_ms / 1000));

  // ctx lives on this frame, which outlasts curl_easy_perform, the only time the callbacks run.
  RequestContext ctx{this, handle, request.get(), response.get(), true, 0};
  curl_easy_setopt(handle, CURLOPT_URL, request->url.c_str());

  switch (request->cred.method) {
    case HTTPRequest::kGet:
      break;
    case HTTPRequest::kHead:
      curl_easy_setopt(handle, CURLOPT_NOBODY, 1L);
      break;
    case HTTPRequest::kPost:
      curl_easy_setopt(handle, CURLOPT_POST, 1L);
      break;
    case HTTPRequest::kPut:
      curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, "PUT");
      // PUT is sent as a custom method carrying the POSTFIELDS body, not through an upload read
      // callback.
      curl_easy_setopt(handle, CURLOPT_UPLOAD, 0L);
      break;
  }

  curl_slist* header_list = nullptr;
  for (const auto& [name, value] : request->headers) {
    // An empty value is left out because a bare "Name:" line would make libcurl remove that
    // header.
    if (value.empty()) continue;
    header_list = curl_slist_append(header_list, (name + ":" + value).c_str());
  }
  // An empty Expect header stops libcurl from adding "Expect: 100-continue" for bodies.
  header_list = curl_slist_append(header_list, "Expect:");
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, header_list);
  curl_easy_setopt(handle, CURLOPT_USERAGENT, DefaultUserAgent().c_str());
  curl_easy_setopt(handle, CURLOPT_HEADERDATA, &ctx);
  curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, recvHeaders);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &ctx);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, receiveBody);

  if (request->body) {
    // The stream is read whole, cut to body_size and copied again by libcurl, so it can be rewound
    // at once for printing or reuse.
    std::string content{std::istreambuf_iterator<char>(*request->body), std::istreambuf_iterator<char>()};
    content.resize(std::min<uint64_t>(content.size(), request->body_size));
    curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(content.size()));
    curl_easy_setopt(handle, CURLOPT_COPYPOSTFIELDS, content.data());
    request->body->clear();
    request->body->seekg(0);
  }

  const CURLcode rc = curl_easy_perform(handle);
  // A completed exchange stores the HTTP status even for 4xx or 5xx; a transport failure stores
  // the CURLcode and its text.
  if (rc == CURLE_OK) {
    long code = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &code);
    response->status_code = static_cast<int32_t>(code);
  } else {
    response->status_code = static_cast<int32_t>(rc);
    response->status_msg = curl_easy_strerror(rc);
  }
  // Freed only after perform, since libcurl keeps a pointer to the header list until then.
  curl_slist_free_all(header_list);
  curl_easy_cleanup(handle);
  return response;
}

}  // namespace common
}  // namespace mirafs
