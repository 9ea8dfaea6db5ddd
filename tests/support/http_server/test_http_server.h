// Real HTTP and HTTPS servers on 127.0.0.1 for tests (POCO's HTTP server,
// TLS through POCO NetSSL), and a test CA with a server certificate for
// 127.0.0.1 made with the openssl command. Every request is recorded; the
// answer comes from a responder the test sets.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <istream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <Poco/Net/Context.h>
#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/Net/HTTPServer.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/NetSSL.h>
#include <Poco/Net/SecureServerSocket.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/ThreadPool.h>

#include "tests/support/command_output.h"

namespace mirafs {
namespace testing_support {

struct RecordedRequest {
  std::string method;
  std::string uri;
  std::vector<std::pair<std::string, std::string>> headers;  // in arrival order
  std::string body;
  std::chrono::steady_clock::time_point at;

  // The value of the first header named `name` (exact), "" when absent.
  std::string Header(const std::string& name) const {
    for (const auto& [n, v] : headers) {
      if (n == name) return v;
    }
    return std::string();
  }
  bool HasHeader(const std::string& name) const {
    for (const auto& h : headers) {
      if (h.first == name) return true;
    }
    return false;
  }
};

struct TestReply {
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  std::chrono::milliseconds delay{0};
};

using Responder = std::function<TestReply(const RecordedRequest&)>;

// A CA and a server certificate (subject alternative name IP 127.0.0.1)
// signed by it, in `dir`. `ok` is false when the openssl command failed.
struct TestCertificates {
  std::filesystem::path ca_cert;
  std::filesystem::path server_cert;
  std::filesystem::path server_key;
  bool ok = false;

  static TestCertificates Make(const std::filesystem::path& dir) {
    TestCertificates c;
    std::filesystem::create_directories(dir);
    const std::string d = dir.string();
    c.ca_cert = dir / "ca.pem";
    c.server_cert = dir / "server.pem";
    c.server_key = dir / "server.key";
    const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    const std::string script =
        "set -e; cd '" + d + "'; " +
        "openssl req -x509" + ec + " -keyout ca.key -out ca.pem -days 2 -subj /CN=mw-test-ca"
        " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null; " +
        "openssl req" + ec + " -keyout server.key -out server.csr -subj /CN=127.0.0.1 2>/dev/null; " +
        "printf 'subjectAltName=IP:127.0.0.1\\nbasicConstraints=CA:FALSE\\nextendedKeyUsage=serverAuth\\n' > ext.cnf; " +
        "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2"
        " -extfile ext.cnf 2>/dev/null; echo made";
    int status = 0;
    const std::string out = CommandOutput("bash -c \"" + script + "\"", &status);
    c.ok = status == 0 && out.find("made") != std::string::npos;
    return c;
  }
};

class TestHttpServer {
 public:
  // Plain HTTP on an ephemeral port of 127.0.0.1.
  explicit TestHttpServer(Responder responder = nullptr) : responder_(std::move(responder)) {
    Poco::Net::ServerSocket socket(Poco::Net::SocketAddress("127.0.0.1", 0), 64);
    Begin(std::move(socket), "http");
  }
  // HTTPS with the given certificate.
  TestHttpServer(const TestCertificates& certs, Responder responder) : responder_(std::move(responder)) {
    static std::once_flag once;
    std::call_once(once, [] { Poco::Net::initializeSSL(); });
    Poco::Net::Context::Ptr context =
        new Poco::Net::Context(Poco::Net::Context::TLS_SERVER_USE, certs.server_key.string(),
                               certs.server_cert.string(), "", Poco::Net::Context::VERIFY_NONE, 9, false);
    Poco::Net::SecureServerSocket socket(Poco::Net::SocketAddress("127.0.0.1", 0), 64, context);
    Begin(std::move(socket), "https");
  }
  // Stops accepting, ends the connections in progress and waits for every
  // server thread before anything goes away.
  ~TestHttpServer() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      closing_ = true;
    }
    closing_cv_.notify_all();
    server_->stopAll(true);
    pool_.joinAll();
    server_.reset();
  }
  TestHttpServer(const TestHttpServer&) = delete;
  TestHttpServer& operator=(const TestHttpServer&) = delete;

  uint16_t port() const { return port_; }
  // "<scheme>://127.0.0.1:<port>", no trailing slash.
  std::string base_url() const { return scheme_ + "://127.0.0.1:" + std::to_string(port_); }

  void SetResponder(Responder responder) {
    std::lock_guard<std::mutex> lock(mutex_);
    responder_ = std::move(responder);
  }
  std::vector<RecordedRequest> Requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }
  size_t Count() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_.size();
  }

 private:
  class Handler : public Poco::Net::HTTPRequestHandler {
   public:
    explicit Handler(TestHttpServer* owner) : owner_(owner) {}
    void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) override {
      RecordedRequest rec;
      rec.method = request.getMethod();
      rec.uri = request.getURI();
      for (const auto& h : request) rec.headers.emplace_back(h.first, h.second);
      // A request without length or chunks has no body (POCO would read to
      // the end of the connection).
      if (request.hasContentLength() || request.getChunkedTransferEncoding()) {
        std::istream& in = request.stream();
        rec.body.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      }
      rec.at = std::chrono::steady_clock::now();
      TestReply reply = owner_->Record(rec);
      if (reply.delay.count() > 0) owner_->Delay(reply.delay);
      response.setStatus(static_cast<Poco::Net::HTTPResponse::HTTPStatus>(reply.status));
      for (const auto& [name, value] : reply.headers) response.set(name, value);
      response.setContentLength(static_cast<std::streamsize>(reply.body.size()));
      response.send() << reply.body;
    }

   private:
    TestHttpServer* owner_;
  };

  class Factory : public Poco::Net::HTTPRequestHandlerFactory {
   public:
    explicit Factory(TestHttpServer* owner) : owner_(owner) {}
    Poco::Net::HTTPRequestHandler* createRequestHandler(const Poco::Net::HTTPServerRequest&) override {
      return new Handler(owner_);
    }

   private:
    TestHttpServer* owner_;
  };

  TestReply Record(const RecordedRequest& rec) {
    Responder responder;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      requests_.push_back(rec);
      responder = responder_;
    }
    return responder ? responder(rec) : TestReply{};
  }

  // Sleeps for `delay`, or less when the server closes.
  void Delay(std::chrono::milliseconds delay) {
    std::unique_lock<std::mutex> lock(mutex_);
    closing_cv_.wait_for(lock, delay, [this] { return closing_; });
  }

  void Begin(Poco::Net::ServerSocket socket, const std::string& scheme) {
    scheme_ = scheme;
    port_ = socket.address().port();
    Poco::Net::HTTPServerParams::Ptr params = new Poco::Net::HTTPServerParams;
    params->setMaxThreads(4);
    params->setKeepAlive(false);
    server_ = std::make_unique<Poco::Net::HTTPServer>(new Factory(this), pool_, socket, params);
    server_->start();
  }

  mutable std::mutex mutex_;
  std::condition_variable closing_cv_;
  bool closing_ = false;  // guarded by mutex_
  Responder responder_;  // guarded by mutex_
  std::vector<RecordedRequest> requests_;  // guarded by mutex_
  std::string scheme_;
  uint16_t port_ = 0;
  // The server's own threads, joined by the destructor (the library's default
  // pool would outlive the test's objects).
  Poco::ThreadPool pool_{2, 8};
  std::unique_ptr<Poco::Net::HTTPServer> server_;
};

}  // namespace testing_support
}  // namespace mirafs
