// A fake local consul agent: a real POCO HTTP server on loopback TCP and,
// optionally, on a Unix socket. It serves scripted answers per path (status,
// headers, body, a delay, a body that never ends) and records every request.
// Threads: the servers' threads answer; the test thread scripts and reads.
#pragma once

#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/Net/HTTPServer.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/SocketAddress.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <istream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace mirafs {
namespace testing_support {

// Every server thread reaches the scripts and the request log through one shared State, held by
// shared_ptr, so handlers created on those threads keep it alive for as long as they run.
class FakeAgent {
 public:
  struct Answer {
    Answer() = default;
    Answer(int status_code, std::string text, std::vector<std::pair<std::string, std::string>> extra_headers = {},
           int delay = 0, bool never_ends = false)
        : status(status_code),
          body(std::move(text)),
          headers(std::move(extra_headers)),
          delay_ms(delay),
          endless(never_ends) {}

    int status = 200;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    int delay_ms = 0;
    // A trickle of zeros (1 KiB every 20 ms) until the client goes away, at
    // most for kEndlessLimit.
    bool endless = false;
  };
  struct Request {
    std::string method;
    std::string path;   // without the query
    std::string query;  // after "?", still encoded
    std::string body;
    std::map<std::string, std::string> headers;
    bool via_socket = false;
  };
  static constexpr std::chrono::seconds kEndlessLimit{10};
  static constexpr const char* kConfig = R"({"Config":{"Datacenter":"dc1","Domain":"consul"}})";

  // Listens on 127.0.0.1 (an ephemeral port) when `tcp`, and on `socket_path`
  // when it is not empty. "/v1/agent/self" answers with kConfig until scripted.
  explicit FakeAgent(bool tcp = true, const std::string& socket_path = "") : state_(std::make_shared<State>()) {
    // The default answer is scripted before any server starts, so even the first request finds it.
    Script("/v1/agent/self", {Answer{200, kConfig}});
    if (tcp) {
      // Port 0 asks for an ephemeral port, which is read back before serving so that port() is
      // valid once construction returns.
      Poco::Net::ServerSocket socket(Poco::Net::SocketAddress("127.0.0.1", 0), 64);
      port_ = socket.address().port();
      Serve(socket, false);
    }
    if (!socket_path.empty()) {
      Poco::Net::ServerSocket socket;
      socket.bind(Poco::Net::SocketAddress(Poco::Net::SocketAddress::UNIX_LOCAL, socket_path), false, false);
      socket.listen(64);
      Serve(socket, true);
    }
  }

  ~FakeAgent() { StopAll(); }
  FakeAgent(const FakeAgent&) = delete;
  FakeAgent& operator=(const FakeAgent&) = delete;

  // Ends every server; later connections are refused.
  void StopAll() {
    {
      // The stop flag is set under the mutex and waiters are then notified, so handlers sleeping
      // through a delay or an endless body wake at once instead of holding up stopAll.
      std::lock_guard<std::mutex> lock(state_->mu);
      state_->stopping = true;
    }
    state_->cv.notify_all();
    for (auto& server : servers_) server->stopAll(true);
    servers_.clear();
  }

  int port() const { return port_; }

  // Answers for `path`, served in order; the last one repeats.
  void Script(const std::string& path, std::vector<Answer> answers) {
    std::lock_guard<std::mutex> lock(state_->mu);
    // Replaces any earlier script for the path. An empty list leaves no answer, so requests to
    // that path get 404.
    state_->answers[path] = std::deque<Answer>(answers.begin(), answers.end());
  }

  std::vector<Request> Requests() const {
    std::lock_guard<std::mutex> lock(state_->mu);
    // Returns a copy, so the test can inspect it while server threads keep appending.
    return state_->requests;
  }

  std::vector<Request> RequestsTo(const std::string& path) const {
    std::vector<Request> out;
    for (const Request& r : Requests()) {
      if (r.path == path) out.push_back(r);
    }
    return out;
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool stopping = false;                                // guarded by mu
    std::map<std::string, std::deque<Answer>> answers;  // guarded by mu
    std::vector<Request> requests;                      // guarded by mu
  };

  class Handler : public Poco::Net::HTTPRequestHandler {
   public:
    Handler(std::shared_ptr<State> state, bool via_socket) : state_(std::move(state)), via_socket_(via_socket) {}

    void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) override {
      Request seen;
      seen.method = request.getMethod();
      const std::string uri = request.getURI();
      const size_t q = uri.find('?');
      seen.path = uri.substr(0, q);
      seen.query = q == std::string::npos ? "" : uri.substr(q + 1);
      // Headers go into a map, so a repeated header name keeps only its last value.
      for (const auto& h : request) seen.headers[h.first] = h.second;
      seen.via_socket = via_socket_;
      std::istream& in = request.stream();
      char buf[4096];
      while (in.read(buf, sizeof buf) || in.gcount() > 0) seen.body.append(buf, static_cast<size_t>(in.gcount()));
      // Answer used when the path was never scripted or its script is empty.
      Answer answer{404, "not found"};
      {
        std::unique_lock<std::mutex> lock(state_->mu);
        state_->requests.push_back(seen);
        auto it = state_->answers.find(seen.path);
        if (it != state_->answers.end() && !it->second.empty()) {
          answer = it->second.front();
          // The last answer is never popped, so it repeats for every later request.
          if (it->second.size() > 1) it->second.pop_front();
        }
        // wait_for releases the mutex while it sleeps, so other handlers can run. It returns early
        // when stopping is set, and a delay of 0 does not wait at all.
        state_->cv.wait_for(lock, std::chrono::milliseconds(answer.delay_ms), [&] { return state_->stopping; });
      }
      response.setStatus(static_cast<Poco::Net::HTTPResponse::HTTPStatus>(answer.status));
      for (const auto& h : answer.headers) response.set(h.first, h.second);
      if (answer.endless) {
        response.setChunkedTransferEncoding(true);
        std::ostream& out = response.send();
        const std::string chunk(1024, '0');
        const auto until = std::chrono::steady_clock::now() + kEndlessLimit;
        // The trickle ends when the client goes away and the stream fails, when kEndlessLimit
        // passes, or when the agent stops.
        while (out && std::chrono::steady_clock::now() < until && !Stopping()) {
          out << chunk << std::flush;
          std::unique_lock<std::mutex> lock(state_->mu);
          state_->cv.wait_for(lock, std::chrono::milliseconds(20), [&] { return state_->stopping; });
        }
        return;
      }
      // A 204 or 304 reply is sent with zero length and no body, even when one was scripted.
      if (answer.status == 204 || answer.status == 304) {
        response.setContentLength(0);
        response.send();
        return;
      }
      response.sendBuffer(answer.body.data(), answer.body.size());
    }

   private:
    bool Stopping() const {
      std::lock_guard<std::mutex> lock(state_->mu);
      return state_->stopping;
    }
    std::shared_ptr<State> state_;
    bool via_socket_;
  };

  class Factory : public Poco::Net::HTTPRequestHandlerFactory {
   public:
    Factory(std::shared_ptr<State> state, bool via_socket) : state_(std::move(state)), via_socket_(via_socket) {}
    // A new handler is built for each request, carrying the shared state and the listener kind so
    // the request can record via_socket.
    Poco::Net::HTTPRequestHandler* createRequestHandler(const Poco::Net::HTTPServerRequest&) override {
      return new Handler(state_, via_socket_);
    }

   private:
    std::shared_ptr<State> state_;
    bool via_socket_;
  };

  void Serve(const Poco::Net::ServerSocket& socket, bool via_socket) {
    Poco::Net::HTTPServerParams::Ptr params = new Poco::Net::HTTPServerParams();
    params->setMaxThreads(8);
    // With keep-alive off, each connection carries exactly one request.
    params->setKeepAlive(false);
    // The server takes the new factory and owns it from here.
    auto server = std::make_unique<Poco::Net::HTTPServer>(new Factory(state_, via_socket), socket, params);
    server->start();
    servers_.push_back(std::move(server));
  }

  std::shared_ptr<State> state_;
  std::vector<std::unique_ptr<Poco::Net::HTTPServer>> servers_;
  int port_ = 0;
};

}  // namespace testing_support
}  // namespace mirafs
