#include "common/metrics/embedded_metrics/prometheus_endpoint.h"

#include <fcntl.h>
#include <glog/logging.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <Poco/Exception.h>
#include <Poco/Net/HTTPServerConnection.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/HTTPServerRequestImpl.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/Net/TCPServerConnectionFactory.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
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
  using Clock = std::chrono::steady_clock;

  // One accepted connection, from its accept to its end.
  struct Connection {
    Poco::Net::StreamSocket socket;  // keeps the object the table's key names
    int cut_fd = -1;                 // our own duplicate of its descriptor, for the cut
    Clock::time_point deadline;      // for the request, then for the answer
    bool served = false;             // a server thread has taken it
    bool in_body = false;            // its body call is under way
  };
  using Table = std::map<const Poco::Net::SocketImpl*, Connection>;

  std::string uri;
  std::chrono::milliseconds time_limit{1};  // set by Start before the first connection
  std::mutex mu;
  std::condition_variable idle;
  std::condition_variable deadlines_changed;
  std::function<std::string()> body;  // guarded by mu; emptied by the stop
  bool stopped = false;                // guarded by mu
  int active = 0;                      // guarded by mu: body calls under way
  Table connections;                   // guarded by mu
  bool cutting_all = false;            // guarded by mu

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

  // On the accepting thread: enters a new connection with its request
  // deadline. False (the server closes the connection) once the stop began,
  // or when no descriptor is left for the cut.
  bool Admit(const Poco::Net::StreamSocket& socket) {
    std::lock_guard<std::mutex> lock(mu);
    if (cutting_all) return false;
    const int fd = ::fcntl(socket.impl()->sockfd(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) {
      LOG_EVERY_T(WARNING, 10) << "Prometheus endpoint refuses a connection: " << std::strerror(errno);
      return false;
    }
    Connection& entry = connections[socket.impl()];
    entry.socket = socket;
    entry.cut_fd = fd;
    entry.deadline = Clock::now() + time_limit;
    return true;
  }

  // On a server thread taking the connection: false when it was cut or is
  // late. A whole request already waiting gets the time limit afresh.
  bool BeginServing(const Poco::Net::StreamSocket& socket) {
    std::lock_guard<std::mutex> lock(mu);
    auto it = connections.find(socket.impl());
    if (it == connections.end()) return false;
    const Clock::time_point now = Clock::now();
    if (RequestWaiting(it->second)) {
      it->second.deadline = now + time_limit;
    } else if (it->second.deadline <= now) {
      Cut(it);
      return false;
    }
    it->second.served = true;
    deadlines_changed.notify_all();
    return true;
  }

  // A body call holds its connection's deadline; the answer then gets the
  // time limit afresh.
  void SetInBody(const Poco::Net::SocketImpl* key, bool in_body) {
    std::lock_guard<std::mutex> lock(mu);
    auto it = connections.find(key);
    if (it == connections.end()) return;
    it->second.in_body = in_body;
    if (!in_body) {
      it->second.deadline = Clock::now() + time_limit;
      deadlines_changed.notify_all();
    }
  }

  // On a server thread whose connection ended.
  void Forget(const Poco::Net::StreamSocket& socket) {
    std::lock_guard<std::mutex> lock(mu);
    auto it = connections.find(socket.impl());
    if (it != connections.end()) Close(it);
  }

  // The deadline thread: cuts each connection that is late, until CutAll.
  void CutLateConnections() {
    std::unique_lock<std::mutex> lock(mu);
    while (!cutting_all) {
      const Clock::time_point now = Clock::now();
      Clock::time_point next = Clock::time_point::max();
      for (auto it = connections.begin(); it != connections.end();) {
        const Connection& c = it->second;
        if (c.in_body || c.deadline > now) {
          if (!c.in_body) next = std::min(next, c.deadline);
          ++it;
        } else if (!c.served && c.socket.impl()->referenceCount() > 1 && RequestWaiting(c)) {
          // A whole request waiting for a thread is served when its turn
          // comes (BeginServing).
          ++it;
        } else {
          // Late, or dropped by the server (its queue was full), so that
          // nothing but this table holds it.
          it = Cut(it);
        }
      }
      if (next == Clock::time_point::max()) {
        deadlines_changed.wait(lock);
      } else {
        deadlines_changed.wait_until(lock, next);
      }
    }
  }

  // Cuts every connection, in flight or waiting, and ends the deadline
  // thread; a connection accepted afterwards is closed at once.
  void CutAll() {
    std::lock_guard<std::mutex> lock(mu);
    cutting_all = true;
    for (auto it = connections.begin(); it != connections.end();) it = Cut(it);
    deadlines_changed.notify_all();
  }

 private:
  // Whether the whole head of a request has arrived and is still unread.
  static bool RequestWaiting(const Connection& c) {
    char buf[8192];
    const ssize_t n = ::recv(c.cut_fd, buf, sizeof(buf), MSG_PEEK | MSG_DONTWAIT);
    static const char kEndOfHead[] = "\r\n\r\n";
    return n > 0 && std::search(buf, buf + n, kEndOfHead, kEndOfHead + 4) != buf + n;
  }

  // Shuts the connection down both ways: a server thread blocked on it
  // returns at once, and so does the peer.
  Table::iterator Cut(Table::iterator it) {
    ::shutdown(it->second.cut_fd, SHUT_RDWR);
    return Close(it);
  }
  Table::iterator Close(Table::iterator it) {
    ::close(it->second.cut_fd);
    return connections.erase(it);
  }
};

namespace {

// Holds a body call of one request open for the stop's wait, and its
// connection's deadline with it.
class BodyCall {
 public:
  BodyCall(PrometheusEndpoint::Shared* shared, const Poco::Net::SocketImpl* connection)
      : shared_(shared), connection_(connection), entered_(shared->Enter()) {
    if (entered_) shared_->SetInBody(connection_, true);
  }
  ~BodyCall() {
    if (!entered_) return;
    shared_->SetInBody(connection_, false);
    shared_->Leave();
  }
  bool entered() const { return entered_; }

 private:
  PrometheusEndpoint::Shared* shared_;
  const Poco::Net::SocketImpl* connection_;
  const bool entered_;
};

// The connection a request came on (the key of its deadline); null for a
// request the server did not read from a connection.
const Poco::Net::SocketImpl* ConnectionOf(Poco::Net::HTTPServerRequest& request) {
  auto* impl = dynamic_cast<Poco::Net::HTTPServerRequestImpl*>(&request);
  return impl != nullptr ? impl->socket().impl() : nullptr;
}

// Enters each accepted connection with its deadline.
class DeadlineFilter : public Poco::Net::TCPServerConnectionFilter {
 public:
  explicit DeadlineFilter(std::shared_ptr<PrometheusEndpoint::Shared> shared) : shared_(std::move(shared)) {}
  bool accept(const Poco::Net::StreamSocket& socket) override { return shared_->Admit(socket); }

 private:
  std::shared_ptr<PrometheusEndpoint::Shared> shared_;
};

// An HTTP connection that is served only while it keeps its deadline, and
// leaves the deadline table when it ends.
class DeadlineConnection : public Poco::Net::HTTPServerConnection {
 public:
  DeadlineConnection(const Poco::Net::StreamSocket& socket, Poco::Net::HTTPServerParams::Ptr params,
                     Poco::Net::HTTPRequestHandlerFactory::Ptr handlers,
                     std::shared_ptr<PrometheusEndpoint::Shared> shared)
      : HTTPServerConnection(socket, params, handlers), shared_(std::move(shared)) {}

  void run() override {
    struct Forget {
      DeadlineConnection* connection;
      ~Forget() { connection->shared_->Forget(connection->socket()); }
    } forget{this};
    if (shared_->BeginServing(socket())) HTTPServerConnection::run();
  }

 private:
  std::shared_ptr<PrometheusEndpoint::Shared> shared_;
};

class DeadlineConnectionFactory : public Poco::Net::TCPServerConnectionFactory {
 public:
  DeadlineConnectionFactory(Poco::Net::HTTPServerParams::Ptr params, Poco::Net::HTTPRequestHandlerFactory::Ptr handlers,
                            std::shared_ptr<PrometheusEndpoint::Shared> shared)
      : params_(std::move(params)), handlers_(std::move(handlers)), shared_(std::move(shared)) {}
  Poco::Net::TCPServerConnection* createConnection(const Poco::Net::StreamSocket& socket) override {
    return new DeadlineConnection(socket, params_, handlers_, shared_);
  }

 private:
  Poco::Net::HTTPServerParams::Ptr params_;
  Poco::Net::HTTPRequestHandlerFactory::Ptr handlers_;
  std::shared_ptr<PrometheusEndpoint::Shared> shared_;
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
    // Stops accepting; a connection still in the listening queue is refused.
    server_->stop();
    Poco::Net::Socket(server_->socket()).close();
  }
  // Every connection accepted is cut, whether a server thread serves it,
  // is about to take it or it still waits for one, so a peer that never
  // finishes its request holds nothing up.
  shared_->CutAll();
  if (deadline_thread_.joinable()) deadline_thread_.join();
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
        std::string text;
        {
          BodyCall call(shared.get(), ConnectionOf(request));
          if (!call.entered()) {
            response.setStatus(Poco::Net::HTTPResponse::HTTP_SERVICE_UNAVAILABLE);
            response.send() << "503 Service Unavailable";
            return;
          }
          text = shared->body();
        }
        // Written under the answer's deadline.
        response.setStatus(Poco::Net::HTTPResponse::HTTP_OK);
        response.setContentType("text/plain");
        response.send() << text;
      } else {
        LOG(INFO) << "Prometheus endpoint uri not match, request uri: " << common::EscapeForLog(request.getURI())
                  << ", endpoint uri: " << shared->uri;
        response.setStatus(Poco::Net::HTTPResponse::HTTP_NOT_FOUND);
        std::ostream& os = response.send();
        os << "404 Not Found";
      }
    };
    // The time limit of a request and of an answer; zero is taken as 1 ms,
    // never as no limit.
    const uint32_t limit_ms = std::max<uint32_t>(FLAGS_common_metrics_prometheus_request_timeout_ms, 1);
    shared_->time_limit = std::chrono::milliseconds(limit_ms);
    Poco::Net::HTTPServerParams::Ptr params = new Poco::Net::HTTPServerParams();
    params->setKeepAlive(false);
    // Each wait of a read or a write is bounded by the same time (the
    // deadline thread bounds their sum).
    params->setTimeout(Poco::Timespan(static_cast<Poco::Timespan::TimeDiff>(limit_ms) * 1000));
    // Zero threads would accept connections that nobody serves.
    const uint32_t threads = FLAGS_common_metrics_prometheus_thread_num;
    params->setMaxThreads(threads > 0 ? static_cast<int>(threads) : 1);
    // Its own threads, so the stop can wait for them rather than leave them
    // to the process-wide pool, whose teardown at exit would wait instead.
    if (!threads_) threads_ = std::make_unique<Poco::ThreadPool>(1, static_cast<int>(params->getMaxThreads()));
    Poco::Net::HTTPRequestHandlerFactory::Ptr handlers = new SimpleHttpRequestHandlerFactory(handle);
    auto server = std::make_unique<Poco::Net::TCPServer>(
        new DeadlineConnectionFactory(params, handlers, shared_), *threads_, socket, params);
    server->setConnectionFilter(new DeadlineFilter(shared_));
    server->start();
    server_ = std::move(server);
    deadline_thread_ = std::thread([shared] {
      sigset_t all;
      sigfillset(&all);
      pthread_sigmask(SIG_BLOCK, &all, nullptr);
      shared->CutLateConnections();
    });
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
