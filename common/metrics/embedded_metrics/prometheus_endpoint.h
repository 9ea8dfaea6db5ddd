// PrometheusEndpoint: a small HTTP server (POCO Net) that answers one path
// with the text a body function produces on demand. The endpoint is either
// "host:port" or the absolute path of a Unix-domain stream socket, which is
// created with mode 0660 (a stale socket at that path is replaced; any other
// kind of file there makes Start fail).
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
// thread never waits on a client. Connections answered from one call share
// one copy of its text.
//
// The answers held for their clients have a room of
// kPrometheusMaxUnsentAnswerBytes in all, each text counted once however
// many connections share it (its bytes are given back when the last of them
// lets it go). One rule makes room, for a new answer that does not fit and
// for a new connection at the cap alike: the connection idle longest is
// closed, where an answer is idle since its hand-over or since its client
// last took bytes, and a client taking bytes of its answer is never cut to
// make room for one that is not. Whether a client took bytes is told by the
// socket's unsent bytes (SIOCOUTQ) going down, read when it is judged. So a
// new answer that does not fit beside answers whose clients are all taking
// them is cut itself, and an answer larger than the whole room is held
// alone. An answer whose client takes no byte for the time-out is cut.
//
// At most `common_metrics_prometheus_max_connections` connections are open at
// once, and never more than a quarter of the process's descriptor limit (see
// PrometheusConnectionCap). At the cap a new connection makes room by closing
// the connection idle longest: one still waiting for its head (idle since its
// last byte) or one whose answer waits untaken as above; failing that, whole
// requests waiting for a thread whose client has hung up are closed. A whole
// request waiting for a thread is never closed otherwise. When none of those
// is there, the endpoint stops accepting until one is (a connection closes,
// or an answer is handed over): new connections wait in the kernel's queue
// of the listening socket. So idle, slow or never-reading clients neither
// hold a scrape up nor run the daemon out of descriptors or memory, whatever
// their number.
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

// The room for the unsent rest of answers that their clients have not taken
// yet, in all.
constexpr size_t kPrometheusMaxUnsentAnswerBytes = 64u << 20;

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
  // (both logged at ERROR). Called once by the endpoint's owner.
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
