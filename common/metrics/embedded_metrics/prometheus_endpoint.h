// PrometheusEndpoint: a small HTTP server (POCO Net) that answers one path
// with the text a body function produces on demand. The endpoint is either
// "host:port" or the absolute path of a Unix-domain stream socket, which is
// created with mode 0660 (a stale socket at that path, one nobody listens on,
// is replaced; a socket that accepts connections, or any other kind of file
// there, is kept and makes Start fail).
//
// A connection holds no request thread while its request head arrives: one
// poll thread reads the heads of all waiting connections, and hands a
// connection to a request thread only once its whole head is there. A client
// has `common_metrics_prometheus_request_timeout_ms` from its connection's
// accept to send its whole head, or it is cut; a whole request that waits for
// a free thread is never cut. Requests that arrive while the body function
// is being called share that call's text, so a crowd of requests costs one
// call. Every answer states its length (a client sees an answer cut short as
// cut). A request thread writes what the socket takes at once and hands the
// rest to the poll thread, which writes it as the client takes it: a request
// thread never waits on its client (only, when room is short, for room, by
// the rule below). Connections answered from one call share one copy of its
// text.
//
// Whom the endpoint cuts, for room and for a slot alike, is one rule, kept
// in AnswerJudge (answer_judge.h, which states it whole). In short:
//  1. Memory. The answers held for their clients take at most
//     kPrometheusMaxUnsentAnswerBytes (128 MiB), each text counted once
//     however many connections share it, or one text alone when it is
//     larger. A new round makes room for the last text's size before the
//     body is called, and room for the real text before its first byte is
//     written; a request waits for room at most the time limit in all.
//  2. A client is judged by whether it will be done within the time limit
//     at the rate it took its answer over the last 2 s, not in its first
//     2 s after its hand-over (half the time limit, if that is shorter). A
//     client whose socket held none of its answer at the last look while
//     there was more to write waits on the endpoint and is not to blame.
//  3. A new answer that does not fit cuts the answers that will not be done
//     within the time limit, the one held longest first, until it fits; a
//     client that will be done in time, or is not judged yet or not to
//     blame, is waited for. When room is still short at the newcomer's time
//     limit it is answered 503 Service Unavailable, with no byte of the
//     text sent. A slot is made by the same rule.
//  4. An answer whose client takes no byte for the time limit is cut.
// At most `common_metrics_prometheus_max_connections` connections are open at
// once, and never more than a quarter of the process's descriptor limit (see
// PrometheusConnectionCap). At the cap a new connection makes room by the
// same rule, a head still arriving counting as a client taking nothing
// (idle since its last byte); failing that, whole requests waiting for a
// thread whose client has hung up are closed. A whole request waiting for a
// thread is never closed otherwise. When none can be closed, the endpoint
// stops accepting until one can (a connection closes, or a look every half
// second finds one the rule lets go): new connections wait in the kernel's
// queue of the listening socket. So clients that send nothing, read slowly
// or never read neither hold a scrape up past the time limit nor run the
// daemon out of descriptors or memory, whatever their number.
//
// Each request and each step of the poll thread on one connection is its own
// unit of failure: an exception (std::bad_alloc included) is logged (at most
// once every ten seconds, with the count since the last line) and closes that
// connection, and the endpoint serves on.
//
// Threads: Start and the destructor run on the owner's thread; the
// connections are accepted, their heads read, the rest of the answers
// written and the late connections cut by one poll thread, and the requests
// are served by `common_metrics_prometheus_thread_num` request threads.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>

namespace mirafs {
namespace embedded_metrics {

using HttpRequestFunc = std::function<void(Poco::Net::HTTPServerRequest&, Poco::Net::HTTPServerResponse&)>;

class SimpleHttpRequestHandler : public Poco::Net::HTTPRequestHandler {
 public:
  explicit SimpleHttpRequestHandler(HttpRequestFunc func) : func_(std::move(func)) {}
  ~SimpleHttpRequestHandler() override = default;
  void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) override {
    func_(request, response);
  }

 private:
  HttpRequestFunc func_;
};

class SimpleHttpRequestHandlerFactory : public Poco::Net::HTTPRequestHandlerFactory {
 public:
  explicit SimpleHttpRequestHandlerFactory(HttpRequestFunc func) : func_(std::move(func)) {}
  ~SimpleHttpRequestHandlerFactory() override = default;
  Poco::Net::HTTPRequestHandler* createRequestHandler(const Poco::Net::HTTPServerRequest& request) override {
    return new SimpleHttpRequestHandler(func_);
  }

 private:
  HttpRequestFunc func_;
};

// Descriptors the endpoint holds whatever its connections: the listening
// socket, the poll set and the two ends of the stop's wake-up pair.
constexpr size_t kPrometheusFixedDescriptors = 4;
// Descriptors one open connection holds: its socket (nothing else, also while
// it waits for a thread or is answered).
constexpr size_t kPrometheusDescriptorsPerConnection = 1;

// The connection cap the endpoint works with: `flag` (0 taken as 1), but no
// more than leaves the endpoint within a quarter of `soft_descriptor_limit`
// (RLIMIT_NOFILE's soft limit; RLIM_INFINITY for none), counting its fixed
// descriptors and one per connection, and at least 1.
size_t PrometheusConnectionCap(uint32_t flag, uint64_t soft_descriptor_limit);

// The room for the rest of the answers held for their clients, in all (see
// the rule above).
constexpr size_t kPrometheusMaxUnsentAnswerBytes = 128u << 20;

class PrometheusEndpoint {
 public:
  PrometheusEndpoint(std::function<std::string()> body, const std::string& endpoint, const std::string& uri);
  // Stops accepting, closes every connection accepted (in flight, still
  // sending its head or waiting for a thread), waits for the body calls
  // under way and joins the threads; no body call starts after it (a request
  // that gets that far is answered 503). Must not run on a request thread.
  ~PrometheusEndpoint();
  PrometheusEndpoint(const PrometheusEndpoint&) = delete;
  PrometheusEndpoint& operator=(const PrometheusEndpoint&) = delete;

  // 0 when the server runs; -1 when it was already started or failed to start
  // (both logged at ERROR). Called once by the endpoint's owner. On a Unix
  // socket it waits at most sockline::kLockWaitBound for the path's lock
  // (held by another process longer, the start fails).
  [[nodiscard]] int Start();

  // The TCP port the server listens on (useful with port 0); 0 when not
  // started or on a Unix-domain socket.
  uint16_t port() const { return port_; }
  const std::string& endpoint() const { return endpoint_; }
  const std::string& uri() const { return uri_; }
  // The limits Start took from the flags: the time a client has for its
  // head (and to take a byte of its answer), and the connection cap.
  std::chrono::milliseconds request_time_limit() const;
  size_t max_connections() const;
  // The connections open now, for tests and benchmarks.
  struct ConnectionCounts {
    size_t reading = 0;    // sending their request head
    size_t waiting = 0;    // with a whole request, waiting for a thread
    size_t answering = 0;  // taken by a request thread, or the rest of their answer held
    size_t held = 0;       // of those, the answers held for their clients
    size_t unsent_bytes = 0;  // the answers held for clients, each text once
    size_t open() const { return reading + waiting + answering; }
  };
  ConnectionCounts connection_counts() const;

  // What the endpoint's threads share with it (defined with it).
  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
  bool started_ = false;
  uint16_t port_ = 0;
  std::thread poll_thread_;  // accepts, reads the heads, writes the answers' rest, cuts the late
  std::vector<std::thread> request_threads_;
  std::string endpoint_;
  std::string uri_;
};

// Appends what arrived of a request to `bytes` (blank characters before the
// request line left out) and searches on from `scanned` (0 at first; moved on
// by each call) for the empty line that ends the request head: "\r\n" or
// "\n", as POCO's parser reads it. Returns the head's length in `bytes` once
// it is whole, 0 until then. Used by the endpoint's poll thread on every
// read; exposed for the tests and the fuzz target.
size_t TakeRequestBytes(std::string& bytes, size_t& scanned, const char* data, size_t n);

}  // namespace embedded_metrics
}  // namespace mirafs
