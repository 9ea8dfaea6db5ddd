#include "common/metrics/embedded_metrics/prometheus_endpoint.h"

#include <glog/logging.h>
#include <sys/stat.h>
#include <unistd.h>

#include <Poco/Exception.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/SocketAddress.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "common/common_flags.h"
#include "common/dir_util.h"
#include "common/string_util.h"

namespace mirafs {
namespace embedded_metrics {

// What the request threads use. It outlives the endpoint while a request
// thread still holds it, but the body function is called only between Start
// and the stop: a request whose headers finish arriving after the stop is
// answered without it.
struct PrometheusEndpoint::Shared {
  std::string uri;
  std::mutex mu;
  std::condition_variable idle;
  std::function<std::string()> body;  // guarded by mu; emptied by the stop
  bool stopped = false;                // guarded by mu
  int active = 0;                      // guarded by mu: body calls under way

  // Marks a body call under way; false once the endpoint has stopped.
  bool Enter() {
    std::lock_guard<std::mutex> lock(mu);
    if (stopped) return false;
    ++active;
    return true;
  }
  void Leave() {
    std::lock_guard<std::mutex> lock(mu);
    if (--active == 0) idle.notify_all();
  }
  // Refuses every later body call.
  void Refuse() {
    std::lock_guard<std::mutex> lock(mu);
    stopped = true;
  }
  // Waits for the body calls under way and lets the body function (and what
  // it captured) go. Refuse() ran before.
  void WaitAndDrop() {
    std::function<std::string()> dropped;
    std::unique_lock<std::mutex> lock(mu);
    idle.wait(lock, [this] { return active == 0; });
    dropped.swap(body);
  }
};

namespace {

// Holds a body call of one request open for the stop's wait.
class BodyCall {
 public:
  explicit BodyCall(PrometheusEndpoint::Shared* shared) : shared_(shared), entered_(shared->Enter()) {}
  ~BodyCall() {
    if (entered_) shared_->Leave();
  }
  bool entered() const { return entered_; }

 private:
  PrometheusEndpoint::Shared* shared_;
  const bool entered_;
};

// Binds the Unix-domain socket at `path` with mode 0660. A socket left at
// the path by an earlier run is removed first; anything else there is kept
// and makes the bind fail.
Poco::Net::ServerSocket BindUnixSocket(const std::string& path) {
  const std::error_code ec = common::RemoveStaleSocket(path);
  if (ec == std::errc::not_a_socket) {
    throw Poco::Net::NetException("path exists and is not a socket: " + path);
  }
  if (ec) {
    throw Poco::Net::NetException("cannot remove stale socket " + path + ": " + ec.message());
  }
  Poco::Net::ServerSocket socket;
  socket.bind(Poco::Net::SocketAddress(Poco::Net::SocketAddress::UNIX_LOCAL, path), false, false);
  // Nobody can connect before listen(), so the mode is set before the
  // socket becomes reachable.
  if (chmod(path.c_str(), 0660) != 0) {
    const std::string reason = std::strerror(errno);
    socket.close();
    unlink(path.c_str());
    throw Poco::Net::NetException("cannot set mode 0660 on " + path + ": " + reason);
  }
  socket.listen(64);
  return socket;
}

// Binds host:port. SO_REUSEADDR only: the constructor form of ServerSocket
// also sets SO_REUSEPORT, which would let a second server bind the same port
// and silently take a share of the scrapes.
Poco::Net::ServerSocket BindTcpSocket(const std::string& host_and_port) {
  Poco::Net::ServerSocket socket;
  socket.bind(Poco::Net::SocketAddress(host_and_port), true, false);
  socket.listen(64);
  return socket;
}

}  // namespace

PrometheusEndpoint::PrometheusEndpoint(std::function<std::string()> body, const std::string& endpoint,
                                       const std::string& uri)
    : shared_(std::make_shared<Shared>()), endpoint_(endpoint), uri_(uri) {
  shared_->body = std::move(body);
  shared_->uri = uri;
}

PrometheusEndpoint::~PrometheusEndpoint() {
  // First no new body call: cutting a connection below can complete a
  // request whose headers were still arriving (the end of the stream ends
  // the headers), and such a request is answered without the body.
  shared_->Refuse();
  if (server_) {
    // Stops accepting and shuts down every connection in flight, so a peer
    // that never finishes its request holds nothing up.
    server_->stopAll(true);
  }
  // A body call under way ends before the body function may go away.
  shared_->WaitAndDrop();
  if (server_) {
    server_.reset();
    // The connection threads end as their sockets were shut down.
    threads_->joinAll();
  }
}

uint16_t PrometheusEndpoint::port() const {
  if (!server_ || (!endpoint_.empty() && endpoint_[0] == '/')) return 0;
  return server_->port();
}

int PrometheusEndpoint::Start() {
  if (server_) {
    LOG(ERROR) << "Start" << " Prometheus server already started";
    return -1;
  }
  try {
    Poco::Net::ServerSocket socket =
        !endpoint_.empty() && endpoint_[0] == '/' ? BindUnixSocket(endpoint_) : BindTcpSocket(endpoint_);

    std::shared_ptr<Shared> shared = shared_;
    auto handle = [shared](Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) {
      if (request.getURI() == shared->uri) {
        BodyCall call(shared.get());
        if (!call.entered()) {
          response.setStatus(Poco::Net::HTTPResponse::HTTP_SERVICE_UNAVAILABLE);
          response.send() << "503 Service Unavailable";
          return;
        }
        response.setStatus(Poco::Net::HTTPResponse::HTTP_OK);
        response.setContentType("text/plain");
        std::ostream& os = response.send();
        os << shared->body();
      } else {
        LOG(INFO) << "Prometheus endpoint uri not match, request uri: " << common::EscapeForLog(request.getURI())
                  << ", endpoint uri: " << shared->uri;
        response.setStatus(Poco::Net::HTTPResponse::HTTP_NOT_FOUND);
        std::ostream& os = response.send();
        os << "404 Not Found";
      }
    };
    Poco::Net::HTTPServerParams::Ptr params = new Poco::Net::HTTPServerParams();
    params->setKeepAlive(false);
    // Zero threads would accept connections that nobody serves.
    const uint32_t threads = FLAGS_common_metrics_prometheus_thread_num;
    params->setMaxThreads(threads > 0 ? static_cast<int>(threads) : 1);
    // Its own threads, so the stop can wait for them rather than leave them
    // to the process-wide pool, whose teardown at exit would wait instead.
    if (!threads_) threads_ = std::make_unique<Poco::ThreadPool>(1, static_cast<int>(params->getMaxThreads()));
    auto server = std::make_unique<Poco::Net::HTTPServer>(new SimpleHttpRequestHandlerFactory(handle), *threads_,
                                                          socket, params);
    server->start();
    server_ = std::move(server);
  } catch (const Poco::Exception& e) {
    LOG(ERROR) << "Failed to start prometheus server on " << endpoint_ << " with uri " << uri_
               << ", error: " << e.displayText();
    return -1;
  }
  LOG(INFO) << "Start prometheus server on " << endpoint_ << " with uri " << uri_;
  return 0;
}

}  // namespace embedded_metrics
}  // namespace mirafs
