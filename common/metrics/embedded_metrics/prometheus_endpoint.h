// PrometheusEndpoint: a small HTTP server (POCO Net) that answers one path
// with the text a body function produces on demand. The endpoint is either
// "host:port" or the absolute path of a Unix-domain stream socket, which is
// created with mode 0660 (a stale socket at that path is replaced; any other
// kind of file there makes Start fail).
//
// A client has `common_metrics_prometheus_request_timeout_ms` from its
// connection's accept to send its whole request, and the same again to take
// the whole answer once the body is ready; a connection that is late is cut.
// A request that has fully arrived while it waits for a free thread is
// served. So slow or idle clients hold no scrape up for longer than that
// time-out, whatever their number.
//
// Threads: Start and the destructor run on the owner's thread; the requests
// are served by `common_metrics_prometheus_thread_num` server threads, and one
// more thread cuts the connections that are late.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/TCPServer.h>
#include <Poco/ThreadPool.h>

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

class PrometheusEndpoint {
 public:
  PrometheusEndpoint(std::function<std::string()> body, const std::string& endpoint, const std::string& uri);
  // Stops accepting, shuts down every connection accepted (in flight or
  // still waiting for a thread), waits for the body calls under way and frees
  // the server; no body call starts after it (a request that gets that far is
  // answered 503). Must not run on a server thread.
  ~PrometheusEndpoint();
  PrometheusEndpoint(const PrometheusEndpoint&) = delete;
  PrometheusEndpoint& operator=(const PrometheusEndpoint&) = delete;

  // 0 when the server runs; -1 when it was already started or failed to start.
  int Start();

  // The TCP port the server listens on (useful with port 0); 0 when not
  // started or on a Unix-domain socket.
  uint16_t port() const;
  const std::string& endpoint() const { return endpoint_; }
  const std::string& uri() const { return uri_; }

  // What the request threads share with the endpoint (defined with it).
  struct Shared;

 private:
  std::unique_ptr<Poco::ThreadPool> threads_;  // the server's connection threads
  std::unique_ptr<Poco::Net::TCPServer> server_;
  std::thread deadline_thread_;  // cuts the connections that are late
  std::shared_ptr<Shared> shared_;  // what request threads use; outlives the endpoint if needed
  std::string endpoint_;
  std::string uri_;
};

}  // namespace embedded_metrics
}  // namespace mirafs
