// HTTP requests to the local agent over libcurl, and Base64.
#include "support/discovery/transport.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <mutex>
#include <stdexcept>

namespace kitbase {
namespace consul {

// Carries the library's HTTP exchanges with the local agent through libcurl and holds the Base64
// coder. Request lies behind every make_request overload: it builds a fresh handle, applies
// CommonOptions and, for POSTs, a JSON body, performs the transfer and, when a loopback URL fails,
// repeats it on that handle through the default socket. EasyCurl keeps one handle across calls,
// resetting it after each Get, and exchanges the result hash through HeaderCallback. Both paths
// cap bodies with write_callback. The default socket path is mutable state shared between threads,
// guarded by its mutex.
const char* const localhost = "127.0.0.1";
const char* const consul_unix_sock = "/opt/tmp/sock/consul.sock";

namespace {

constexpr const char* kJsonContentType = "Content-Type: application/json";
// Reported by EasyCurl::Get when socket_path names no usable socket, so that case shows as a
// connection failure.
constexpr CURLcode kNotASocket = CURLE_COULDNT_CONNECT;

std::mutex& SocketPathMutex() {
  // Allocated and never destroyed, so a request during process exit still finds the mutex alive.
  static auto* mu = new std::mutex;
  return *mu;
}

std::string& SocketPathSetting() {
  static auto* path = new std::string(consul_unix_sock);
  return *path;
}

// libcurl's global state, set up once and kept until exit.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Settings every request of the library carries: plain http, no proxy (also
// none from the environment), no redirects, no signals, both time-outs.
CURLcode CommonOptions(CURL* h, int64_t connect_ms, int64_t total_ms) {
  // The first option libcurl rejects stops the chain, and its code is returned.
  CURLcode rc = CURLE_OK;
  if (rc == CURLE_OK) rc = curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http");
  if (rc == CURLE_OK) rc = curl_easy_setopt(h, CURLOPT_PROXY, "");
  if (rc == CURLE_OK) rc = curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  if (rc == CURLE_OK) rc = curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  if (rc == CURLE_OK) rc = curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect_ms));
  if (rc == CURLE_OK) rc = curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(total_ms));
  return rc;
}

// One request of the make_request family. `post` (when not null) makes it a
// JSON POST. A failed transfer to a loopback URL is tried once more through
// the agent's default socket; the second answer replaces what the first left.
int Request(const std::string& url, std::string& body, const std::string* post, int64_t connect_ms,
            int64_t total_ms) {
  GlobalInit();
  CURL* h = curl_easy_init();
  if (h == nullptr) return -1;
  curl_slist* headers = nullptr;
  CURLcode rc = CommonOptions(h, connect_ms, total_ms);
  if (rc == CURLE_OK && post != nullptr) {
    // The size goes first so that COPYPOSTFIELDS copies exactly post->size() bytes rather than
    // measuring the text up to a NUL.
    rc = curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(post->size()));
    if (rc == CURLE_OK) rc = curl_easy_setopt(h, CURLOPT_COPYPOSTFIELDS, post->c_str());
    headers = curl_slist_append(nullptr, kJsonContentType);
    if (headers == nullptr) rc = CURLE_OUT_OF_MEMORY;
    if (rc == CURLE_OK) rc = curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  }
  if (rc == CURLE_OK) rc = curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  if (rc == CURLE_OK) rc = curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, write_callback);
  if (rc == CURLE_OK) rc = curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
  // body is appended to, never cleared; kept lets the retry drop only what the first attempt
  // wrote.
  const size_t kept = body.size();
  if (rc == CURLE_OK) rc = curl_easy_perform(h);
  // The loopback test is a substring match anywhere in the URL; without a usable socket the first
  // failure is returned.
  if (rc != CURLE_OK && url.find(localhost) != std::string::npos) {
    const std::string socket = DefaultSocketPath();
    if (UsableSocket(socket) && curl_easy_setopt(h, CURLOPT_UNIX_SOCKET_PATH, socket.c_str()) == CURLE_OK) {
      body.resize(kept);
      rc = curl_easy_perform(h);
    }
  }
  int result = 0;
  if (rc != CURLE_OK) {
    // Transfer failures come back negated, so a time-out (CURLE_OPERATION_TIMEDOUT, 28) gives -28,
    // and a 503 status gives -503.
    result = -static_cast<int>(rc);
  } else {
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    result = status == 200 ? 0 : -static_cast<int>(status);
  }
  curl_easy_cleanup(h);
  // The header list is freed only after the handle is gone, since libcurl reads it during the
  // transfer.
  curl_slist_free_all(headers);
  return result;
}

bool IsHashChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '.' || c == '_' || c == '-'; }

}  // namespace

std::string DefaultSocketPath() {
  // Returns a copy taken under the lock, so a concurrent SetDefaultSocketPathForTest cannot change
  // the string mid-read.
  std::lock_guard<std::mutex> lock(SocketPathMutex());
  return SocketPathSetting();
}

void SetDefaultSocketPathForTest(const std::string& path) {
  std::lock_guard<std::mutex> lock(SocketPathMutex());
  SocketPathSetting() = path;
}

bool UsableSocket(const std::string& path) {
  struct stat st {};
  // stat follows symbolic links, so a link to a socket passes.
  if (path.empty() || ::stat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return false;
  return ::access(path.c_str(), R_OK | W_OK) == 0;
}

bool ValidResultHash(const std::string& hash) {
  if (hash.empty() || hash.size() > kMaxResultHashBytes) return false;
  for (char c : hash) {
    if (!IsHashChar(c)) return false;
  }
  return true;
}

size_t write_callback(char* data, size_t size, size_t count, void* buffer) {
  auto* text = static_cast<std::string*>(buffer);
  const size_t n = size * count;
  // n is tested first so that kMaxAnswerBytes - n cannot wrap. With 10 bytes of room left, a
  // 20-byte chunk fails; returning 0, not n, makes libcurl abort with CURLE_WRITE_ERROR.
  if (n > kMaxAnswerBytes || text->size() > kMaxAnswerBytes - n) return 0;
  text->append(data, n);
  return n;
}

int make_request(std::string url, std::string& body, int64_t connect_timeout_ms, int64_t timeout_ms) {
  return Request(url, body, nullptr, connect_timeout_ms, timeout_ms);
}

int make_request(std::string url, std::string& body) {
  return make_request(std::move(url), body, kDefaultConnectTimeoutMs, kDefaultTimeoutMs);
}

int make_request(std::string url, rapidjson::Document& doc) {
  return make_request(std::move(url), doc, kDefaultConnectTimeoutMs, kDefaultTimeoutMs);
}

int make_request(std::string url, rapidjson::Document& doc, int64_t connect_timeout_ms, int64_t timeout_ms) {
  std::string body;
  const int rc = Request(url, body, nullptr, connect_timeout_ms, timeout_ms);
  // Parsing runs even after a failure, so rc must be checked before doc is trusted.
  ParseAnswer(doc, body);
  return rc;
}

int make_request(std::string url, const rapidjson::Document& body, rapidjson::Document& answer) {
  const std::string post = WriteCompact(body);
  std::string text;
  const int rc = Request(url, text, &post, kDefaultConnectTimeoutMs, kDefaultTimeoutMs);
  // After a failure answer is left as the caller passed it.
  if (rc == 0) ParseAnswer(answer, text);
  return rc;
}

size_t WriteCallback(char* data, size_t size, size_t count, void* text) {
  return write_callback(data, size, count, text);
}

// Takes the value of a result-hash header line: from the first letter or digit
// after the name to the end of the line, without the line end; kept only when
// it is a valid hash.
size_t HeaderCallback(char* data, size_t size, size_t count, void* hash) {
  const size_t n = size * count;
  const size_t name_len = std::strlen(kResultHashHeader);
  // libcurl calls this once per header line, line end included; returning n in every case keeps
  // the transfer going, as any other value aborts it.
  if (n < name_len + 2 || std::memcmp(data, kResultHashHeader, name_len) != 0) return n;
  size_t begin = name_len;
  while (begin < n && std::isalnum(static_cast<unsigned char>(data[begin])) == 0) ++begin;
  size_t end = n;
  while (end > begin && (data[end - 1] == '\r' || data[end - 1] == '\n')) --end;
  // For "X-Consul-Result-Hash: ab12\r\n", begin stops at "a" and end drops "\r\n", giving "ab12";
  // a name with nothing after it is skipped.
  if (begin >= end) return n;
  std::string value(data + begin, end - begin);
  // An invalid value leaves *hash as it was.
  if (ValidResultHash(value)) *static_cast<std::string*>(hash) = std::move(value);
  return n;
}

EasyCurl::EasyCurl() {
  GlobalInit();
  error_[0] = '\0';
  handle_ = curl_easy_init();
  // The constructor throws rather than leave handle_ null.
  if (handle_ == nullptr) throw std::runtime_error("could not init curl");
}

EasyCurl::~EasyCurl() { curl_easy_cleanup(handle_); }

void EasyCurl::TranslateError(CURLcode code, std::string* body) const {
  if (code == CURLE_OK) return;
  body->append(code == CURLE_OPERATION_TIMEDOUT ? "curl timeout: " : "curl error: ");
  body->append(curl_easy_strerror(code));
  // A time-out with a message in error_ reads "curl timeout: " + curl_easy_strerror text + ": " +
  // error_.
  if (error_[0] != '\0') body->append(": ").append(error_);
}

// A failed transfer leaves only its description in *body (a partial answer
// is of no use to the caller).
int EasyCurl::Fail(CURLcode code, std::string* body) {
  // Resetting drops every option, the error buffer and header list pointers included, before Get
  // frees the list.
  curl_easy_reset(handle_);
  body->clear();
  TranslateError(code, body);
  // Positive, unlike the negated codes of make_request.
  return static_cast<int>(code);
}

int EasyCurl::Get(const std::string& url, std::string* body, const std::string& request_hash,
                  std::string* result_hash, const std::string& socket_path) {
  body->clear();
  // The error buffer is set again each call because the reset ending the previous Get removed it.
  error_[0] = '\0';
  CURLcode rc = curl_easy_setopt(handle_, CURLOPT_ERRORBUFFER, error_);
  // timeout_ms_ bounds both the connect and the whole transfer.
  if (rc == CURLE_OK) rc = CommonOptions(handle_, timeout_ms_, timeout_ms_);
  if (rc == CURLE_OK) rc = curl_easy_setopt(handle_, CURLOPT_URL, url.c_str());
  if (rc == CURLE_OK) rc = curl_easy_setopt(handle_, CURLOPT_WRITEFUNCTION, WriteCallback);
  if (rc == CURLE_OK) rc = curl_easy_setopt(handle_, CURLOPT_WRITEDATA, body);
  if (rc != CURLE_OK) return Fail(rc, body);
  curl_slist* headers = nullptr;
  if (result_hash != nullptr) {
    // "Name;" sends the header with an empty value.
    const std::string line = ValidResultHash(request_hash) ? std::string(kResultHashHeader) + ": " + request_hash
                                                           : std::string(kResultHashHeader) + ";";
    headers = curl_slist_append(nullptr, line.c_str());
    if (headers == nullptr) {
      // Reset here too, since WRITEDATA still points at the caller's body.
      curl_easy_reset(handle_);
      return -1;
    }
    rc = curl_easy_setopt(handle_, CURLOPT_HTTPHEADER, headers);
    if (rc == CURLE_OK) rc = curl_easy_setopt(handle_, CURLOPT_HEADERFUNCTION, HeaderCallback);
    if (rc == CURLE_OK) rc = curl_easy_setopt(handle_, CURLOPT_HEADERDATA, result_hash);
  }
  if (rc == CURLE_OK && !socket_path.empty()) {
    if (!UsableSocket(socket_path)) {
      // Fail then appends this text after the connect-failure message.
      std::snprintf(error_, sizeof error_, "%s", "not a usable socket");
      rc = kNotASocket;
    } else {
      rc = curl_easy_setopt(handle_, CURLOPT_UNIX_SOCKET_PATH, socket_path.c_str());
    }
  }
  if (rc == CURLE_OK) rc = curl_easy_perform(handle_);
  int result;
  if (rc != CURLE_OK) {
    result = Fail(rc, body);
  } else {
    long status = 0;
    curl_easy_getinfo(handle_, CURLINFO_RESPONSE_CODE, &status);
    // Reset before the list is freed below, so the handle never points at freed memory and the
    // next Get starts without this call's socket or header callback.
    curl_easy_reset(handle_);
    // Any 2xx gives 0; 304 and every other status come back as the status itself.
    result = status >= 200 && status <= 299 ? 0 : static_cast<int>(status);
  }
  curl_slist_free_all(headers);
  return result;
}

}  // namespace consul
}  // namespace kitbase

const char* const base64_chars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string base64_encode(const unsigned char* data, uint32_t length) {
  std::string out;
  // Four characters per started triple: 5 bytes reserve (5 + 2) / 3 * 4 = 8.
  out.reserve((static_cast<size_t>(length) + 2) / 3 * 4);
  uint32_t i = 0;
  for (; i + 2 < length; i += 3) {
    const uint32_t v = (uint32_t{data[i]} << 16) | (uint32_t{data[i + 1]} << 8) | data[i + 2];
    out += base64_chars[(v >> 18) & 63];
    out += base64_chars[(v >> 12) & 63];
    out += base64_chars[(v >> 6) & 63];
    out += base64_chars[v & 63];
  }
  if (i < length) {
    const bool two = i + 1 < length;
    // One tail byte gives two characters and "=="; two give three characters and "=", so 5 bytes
    // encode to 4 + 4 = 8 characters.
    const uint32_t v = (uint32_t{data[i]} << 16) | (two ? uint32_t{data[i + 1]} << 8 : 0u);
    out += base64_chars[(v >> 18) & 63];
    out += base64_chars[(v >> 12) & 63];
    out += two ? base64_chars[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::string base64_decode(const std::string& text) {
  std::string out;
  uint32_t group = 0;
  int filled = 0;
  for (char c : text) {
    // The NUL test is needed because strchr also finds the table's terminator; "=", line breaks
    // and any other character outside the table end the loop.
    const char* at = c == '\0' ? nullptr : std::strchr(base64_chars, c);
    if (at == nullptr) break;
    group = (group << 6) | static_cast<uint32_t>(at - base64_chars);
    if (++filled == 4) {
      out += static_cast<char>((group >> 16) & 0xff);
      out += static_cast<char>((group >> 8) & 0xff);
      out += static_cast<char>(group & 0xff);
      group = 0;
      filled = 0;
    }
  }
  // Two leftover characters carry 12 bits, whose top 8 form one byte; three carry 18 bits, giving
  // two; a single one is dropped. Six characters decode to 3 + 1 = 4 bytes.
  if (filled == 2) {
    out += static_cast<char>((group >> 4) & 0xff);
  } else if (filled == 3) {
    out += static_cast<char>((group >> 10) & 0xff);
    out += static_cast<char>((group >> 2) & 0xff);
  }
  return out;
}
