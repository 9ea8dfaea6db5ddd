#include "common/metrics/embedded_metrics/prometheus_endpoint.h"

#include <glog/logging.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <Poco/Exception.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/PollSet.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/Net/StreamSocketImpl.h>
#include <Poco/Timestamp.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <sstream>
#include <unordered_set>

#include "common/common_flags.h"
#include "common/dir_util.h"
#include "common/string_util.h"

namespace mirafs {
namespace embedded_metrics {

namespace {

using Clock = std::chrono::steady_clock;

// A request head longer than this is refused (400) and its connection
// closed: scrapers send a few hundred bytes, and every waiting connection may
// hold this much.
constexpr size_t kMaxHeadBytes = 16384;
// What one read of a waiting connection takes at most.
constexpr size_t kReadChunk = 4096;
// How long the listening socket rests after an accept failed for want of
// descriptors or memory, so that the failure is not met with a spin.
constexpr std::chrono::milliseconds kAcceptBackOff(100);
// The longest the poll thread sleeps with nothing due (a stop wakes it).
constexpr std::chrono::milliseconds kLongestPollWait(60000);
// The answer bytes that clients have not taken yet and the poll thread holds
// for them, in all. Beyond it, a request thread writes its answer itself.
constexpr size_t kMaxUnsentAnswerBytes = 64u << 20;

// Whether a POCO socket call failed only because it would have waited.
bool WouldBlock(const Poco::Exception& e) {
  return dynamic_cast<const Poco::TimeoutException*>(&e) != nullptr || e.code() == EAGAIN ||
         e.code() == EWOULDBLOCK;
}

// Sends what the non-blocking socket takes now; the bytes sent, or -1 when
// the connection failed.
ssize_t SendSome(Poco::Net::StreamSocket& socket, const char* p, size_t n) {
  size_t done = 0;
  while (done < n) {
    int sent = 0;
    try {
      sent = socket.sendBytes(p + done, static_cast<int>(std::min<size_t>(n - done, 1 << 20)), MSG_NOSIGNAL);
    } catch (const Poco::Exception& e) {
      if (WouldBlock(e)) break;
      return -1;
    }
    if (sent <= 0) break;
    done += static_cast<size_t>(sent);
  }
  return static_cast<ssize_t>(done);
}

// Blocks every signal on the calling thread: the endpoint's threads take none.
void BlockSignals() {
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
}

// Makes `response` the answer to a request that cannot be served, as POCO's
// own server words it: HTTP/1.1, the status and its reason, no keep-alive.
void SetErrorAnswer(Poco::Net::HTTPResponse& response, Poco::Net::HTTPResponse::HTTPStatus status) {
  response.setVersion(Poco::Net::HTTPMessage::HTTP_1_1);
  response.setStatusAndReason(status);
  response.setKeepAlive(false);
}

std::string ErrorAnswer(Poco::Net::HTTPResponse::HTTPStatus status) {
  Poco::Net::HTTPResponse response;
  SetErrorAnswer(response, status);
  std::ostringstream out;
  response.write(out);
  return out.str();
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

size_t TakeRequestBytes(std::string& bytes, size_t& scanned, const char* data, size_t n) {
  if (bytes.empty()) {
    while (n > 0 && IsBlank(*data)) ++data, --n;
  }
  bytes.append(data, n);
  for (size_t i = bytes.find('\n', scanned); i != std::string::npos; i = bytes.find('\n', i + 1)) {
    if (i + 1 < bytes.size() && bytes[i + 1] == '\n') return i + 2;
    if (i + 2 < bytes.size() && bytes[i + 1] == '\r' && bytes[i + 2] == '\n') return i + 3;
  }
  scanned = bytes.size() >= 2 ? bytes.size() - 2 : 0;
  return 0;
}

// One accepted connection, from its accept to its close.
struct Connection {
  explicit Connection(const Poco::Net::StreamSocket& s) : socket(s) {}

  Poco::Net::StreamSocket socket;
  std::string bytes;          // what arrived: the head (leading blank lines left out), then maybe more
  size_t head_size = 0;       // the head's length in `bytes`, once it is whole
  size_t scanned = 0;         // where the search for the head's end goes on
  Clock::time_point deadline;  // the head must be whole by then; then the answer must be taken by then
  std::string unsent;          // the end of an answer the client has not taken yet
  size_t unsent_at = 0;        // how much of `unsent` went out since
  // Places in the poll thread's lists, while the head arrives.
  std::list<std::shared_ptr<Connection>>::iterator by_accept;
  std::list<std::shared_ptr<Connection>>::iterator by_activity;

  // Takes what arrived; true once the head is whole.
  bool Take(const char* data, size_t n) {
    head_size = TakeRequestBytes(bytes, scanned, data, n);
    return head_size != 0;
  }
};
using ConnectionPtr = std::shared_ptr<Connection>;

// What the endpoint's threads use. It outlives the endpoint while a thread
// still holds it, but the body function is called only between Start and the
// stop.
struct PrometheusEndpoint::Shared {
  // Set by Start before the threads start; read-only afterwards.
  std::string uri;
  std::chrono::milliseconds time_limit{1};
  size_t cap = 1;
  Poco::Net::HTTPServerParams::Ptr params;
  Poco::Net::HTTPRequestHandlerFactory::Ptr handlers;
  Poco::Net::StreamSocket wake;  // the stop writes a byte here; the poll thread reads the other end

  mutable std::mutex mu;
  std::condition_variable work;  // a whole request waits, or the stop began
  std::condition_variable idle;  // the last body call returned
  std::function<std::string()> body;  // guarded by mu; emptied by the stop
  bool refusing = false;              // guarded by mu: no body call starts
  int active = 0;                     // guarded by mu: body calls under way
  bool stopping = false;              // guarded by mu
  std::deque<ConnectionPtr> waiting;  // guarded by mu: whole requests waiting for a thread
  // Guarded by mu: connections handed on by the poll thread (waiting, or
  // taken by a request thread), until their thread closes them.
  std::unordered_set<ConnectionPtr> handed;
  size_t reading = 0;  // guarded by mu: connections the poll thread holds
  // Guarded by mu: answers a request thread left for the poll thread to
  // write, and the unsent bytes of all answers the poll thread holds.
  std::deque<ConnectionPtr> outgoing;
  size_t unsent_bytes = 0;

  // Marks a body call under way; false once the endpoint is stopping.
  bool Enter() {
    std::lock_guard<std::mutex> lock(mu);
    if (refusing) return false;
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
    refusing = true;
  }
  // Waits for the body calls under way and lets the body function (and what
  // it captured) go. Refuse() ran before.
  void WaitAndDrop() {
    std::function<std::string()> dropped;
    std::unique_lock<std::mutex> lock(mu);
    idle.wait(lock, [this] { return active == 0; });
    dropped.swap(body);
  }

  size_t Open() const {
    std::lock_guard<std::mutex> lock(mu);
    return reading + handed.size();
  }
  // Whether the poll thread may take one more connection.
  bool Room() const { return Open() < cap; }
  void CountReading(int change) {
    std::lock_guard<std::mutex> lock(mu);
    reading = static_cast<size_t>(static_cast<long>(reading) + change);
  }

  // From the poll thread: a connection whose head is whole waits for a
  // request thread. False once the stop began (the caller closes it).
  bool Queue(const ConnectionPtr& c) {
    std::lock_guard<std::mutex> lock(mu);
    if (stopping) return false;
    handed.insert(c);
    waiting.push_back(c);
    work.notify_one();
    return true;
  }
  bool Stopping() const {
    std::lock_guard<std::mutex> lock(mu);
    return stopping;
  }

  // From a request thread: leaves the rest of an answer to the poll thread.
  // False once the stop began or when the poll thread holds too much
  // already (the request thread then writes it itself).
  bool LeaveToWriter(const ConnectionPtr& c) {
    {
      std::lock_guard<std::mutex> lock(mu);
      if (stopping || unsent_bytes + c->unsent.size() > kMaxUnsentAnswerBytes) return false;
      unsent_bytes += c->unsent.size();
      outgoing.push_back(c);
    }
    Wake();
    return true;
  }
  // On the poll thread: the answers left to it since it looked last.
  std::deque<ConnectionPtr> TakeOutgoing() {
    std::lock_guard<std::mutex> lock(mu);
    std::deque<ConnectionPtr> taken;
    taken.swap(outgoing);
    return taken;
  }
  // A handed connection is done with: it leaves the table and is closed.
  void Done(const ConnectionPtr& c, bool held_unsent) {
    {
      std::lock_guard<std::mutex> lock(mu);
      handed.erase(c);
      if (held_unsent) unsent_bytes -= c->unsent.size();
    }
    c->socket.close();
  }

  // The stop: no request thread takes another connection; the connections
  // waiting are closed and those being answered are shut down (the threads
  // answering them return at once); the poll thread is woken.
  void BeginStop() {
    std::deque<ConnectionPtr> dropped;
    {
      std::lock_guard<std::mutex> lock(mu);
      stopping = true;
      dropped.swap(waiting);
      for (const ConnectionPtr& c : dropped) handed.erase(c);
      // A connection in `handed` is open: its thread closes it only after
      // taking it out, under mu.
      for (const ConnectionPtr& c : handed) ::shutdown(c->socket.impl()->sockfd(), SHUT_RDWR);
      work.notify_all();
    }
    for (const ConnectionPtr& c : dropped) c->socket.close();
    Wake();
  }
  void Wake() {
    try {
      wake.sendBytes("x", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    } catch (const Poco::Exception&) {
      // Bytes enough wait there already, or the poll thread is gone.
    }
  }

  // A request thread: serves the whole requests as they come, until the stop.
  void ServeRequests() {
    for (;;) {
      ConnectionPtr c;
      {
        std::unique_lock<std::mutex> lock(mu);
        work.wait(lock, [this] { return stopping || !waiting.empty(); });
        if (waiting.empty()) return;
        c = std::move(waiting.front());
        waiting.pop_front();
      }
      if (!Serve(c)) Done(c, false);
    }
  }

 private:
  // True when the poll thread took the rest of the answer over.
  bool Serve(const ConnectionPtr& c);
};

namespace {

// Writes an answer to its non-blocking socket as far as the socket takes it
// at once, and keeps the rest, to be written as the client takes it. Once a
// write fails, everything later is dropped.
class AnswerBuf : public std::streambuf {
 public:
  explicit AnswerBuf(Poco::Net::StreamSocket& socket) : socket_(socket) { setp(buf_, buf_ + sizeof(buf_)); }

  // What follows is not sent (the answer to a HEAD request).
  void DropFromNowOn() { dropping_ = true; }
  bool failed() const { return failed_; }
  std::string& unsent() { return unsent_; }

 protected:
  int_type overflow(int_type ch) override {
    if (!Flush()) return traits_type::eof();
    if (!traits_type::eq_int_type(ch, traits_type::eof())) {
      *pptr() = traits_type::to_char_type(ch);
      pbump(1);
    }
    return traits_type::not_eof(ch);
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    if (n < static_cast<std::streamsize>(sizeof(buf_))) return std::streambuf::xsputn(s, n);
    return Flush() && Send(s, static_cast<size_t>(n)) ? n : 0;
  }
  int sync() override { return Flush() ? 0 : -1; }

 private:
  bool Flush() {
    const size_t n = static_cast<size_t>(pptr() - pbase());
    setp(buf_, buf_ + sizeof(buf_));
    return Send(buf_, n);
  }
  bool Send(const char* p, size_t n) {
    if (dropping_ || failed_) return !failed_;
    size_t sent = 0;
    if (unsent_.empty()) {
      const ssize_t got = SendSome(socket_, p, n);
      if (got < 0) {
        failed_ = true;
        return false;
      }
      sent = static_cast<size_t>(got);
    }
    unsent_.append(p + sent, n - sent);
    return true;
  }

  Poco::Net::StreamSocket& socket_;
  std::string unsent_;
  bool dropping_ = false;
  bool failed_ = false;
  char buf_[16384];
};

// The answer to one request, written straight to its connection. The
// client has the time limit from send() on to take it all.
class SocketResponse : public Poco::Net::HTTPServerResponse {
 public:
  SocketResponse(Poco::Net::StreamSocket& socket, std::chrono::milliseconds time_limit)
      : buf_(socket), stream_(&buf_), time_limit_(time_limit) {}

  void OmitBody() { omit_body_ = true; }
  // Sends what the socket takes now; false when the answer failed. What it
  // did not take is left in `unsent`, to be taken by `deadline`.
  bool Finish(std::string* unsent, Clock::time_point* deadline) {
    stream_.flush();
    unsent->swap(buf_.unsent());
    *deadline = deadline_;
    return !buf_.failed();
  }

  std::ostream& send() override {
    if (sent_) throw Poco::IllegalStateException("the answer was sent already");
    sent_ = true;
    deadline_ = Clock::now() + time_limit_;
    write(stream_);
    if (omit_body_) {
      stream_.flush();
      buf_.DropFromNowOn();
    }
    return stream_;
  }
  void sendBuffer(const void* buffer, std::size_t length) override {
    setContentLength(static_cast<std::streamsize>(length));
    send().write(static_cast<const char*>(buffer), static_cast<std::streamsize>(length));
  }
  bool sent() const override { return sent_; }
  // Not used by this server's handlers.
  void sendContinue() override { throw Poco::NotImplementedException("sendContinue"); }
  void sendFile(const std::string&, const std::string&) override { throw Poco::NotImplementedException("sendFile"); }
  void redirect(const std::string&, HTTPStatus) override { throw Poco::NotImplementedException("redirect"); }
  void requireAuthentication(const std::string&) override {
    throw Poco::NotImplementedException("requireAuthentication");
  }

 private:
  AnswerBuf buf_;
  std::ostream stream_;
  const std::chrono::milliseconds time_limit_;
  Clock::time_point deadline_;  // the answer must be taken by then
  bool omit_body_ = false;
  bool sent_ = false;
};

// A request whose head the poll thread read: parsed by POCO from those
// bytes; what came after the head is its body stream.
class BufferedRequest : public Poco::Net::HTTPServerRequest {
 public:
  // Throws Poco::Net::MessageException for a head that is not HTTP.
  BufferedRequest(const Connection& c, SocketResponse& response, const Poco::Net::HTTPServerParams::Ptr& params)
      : response_(response), params_(params), body_(c.bytes.substr(c.head_size)) {
    std::istringstream head(c.bytes.substr(0, c.head_size));
    read(head);
    try {
      client_ = c.socket.peerAddress();
      server_ = c.socket.address();
    } catch (const Poco::Exception&) {
      // The peer is gone already; the answer will fail on its own.
    }
  }

  std::istream& stream() override { return body_; }
  const Poco::Net::SocketAddress& clientAddress() const override { return client_; }
  const Poco::Net::SocketAddress& serverAddress() const override { return server_; }
  const Poco::Net::HTTPServerParams& serverParams() const override { return *params_; }
  Poco::Net::HTTPServerResponse& response() const override { return response_; }
  bool secure() const override { return false; }

 private:
  SocketResponse& response_;
  Poco::Net::HTTPServerParams::Ptr params_;
  std::istringstream body_;
  Poco::Net::SocketAddress client_;
  Poco::Net::SocketAddress server_;
};

}  // namespace

namespace {

// A request whose handling threw: 500, unless its answer has begun.
void AnswerFailure(SocketResponse& response) {
  if (response.sent()) return;
  SetErrorAnswer(response, Poco::Net::HTTPResponse::HTTP_INTERNAL_SERVER_ERROR);
  response.send();
}

}  // namespace

// Writes the rest of an answer on the calling thread, waiting for the
// client to take it until the deadline.
void WriteUnsent(Connection& c) {
  while (c.unsent_at < c.unsent.size()) {
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(c.deadline - Clock::now()).count();
    try {
      if (left <= 0 || !c.socket.poll(Poco::Timespan(left), Poco::Net::Socket::SELECT_WRITE)) return;
    } catch (const Poco::Exception&) {
      return;
    }
    const ssize_t sent = SendSome(c.socket, c.unsent.data() + c.unsent_at, c.unsent.size() - c.unsent_at);
    if (sent < 0) return;
    c.unsent_at += static_cast<size_t>(sent);
  }
}

// On a request thread: answers the request whose head arrived, one request
// per connection. What the client does not take at once is left to the poll
// thread, so a client that does not read holds no request thread.
bool PrometheusEndpoint::Shared::Serve(const ConnectionPtr& c) {
  SocketResponse response(c->socket, time_limit);
  try {
    BufferedRequest request(*c, response, params);
    response.setDate(Poco::Timestamp());
    response.setVersion(request.getVersion());
    response.setKeepAlive(false);
    if (request.getMethod() == Poco::Net::HTTPRequest::HTTP_HEAD) response.OmitBody();
    std::unique_ptr<Poco::Net::HTTPRequestHandler> handler(handlers->createRequestHandler(request));
    handler->handleRequest(request, response);
  } catch (const Poco::Net::MessageException&) {
    if (!response.sent()) {
      SetErrorAnswer(response, Poco::Net::HTTPResponse::HTTP_BAD_REQUEST);
      response.send();
    }
  } catch (const std::exception& e) {
    LOG_EVERY_T(ERROR, 10) << "Prometheus endpoint request failed: " << common::EscapeForLog(e.what());
    AnswerFailure(response);
  } catch (...) {
    LOG_EVERY_T(ERROR, 10) << "Prometheus endpoint request failed";
    AnswerFailure(response);
  }
  c->bytes = std::string();
  if (!response.Finish(&c->unsent, &c->deadline) || c->unsent.empty()) return false;
  if (LeaveToWriter(c)) return true;
  WriteUnsent(*c);
  return false;
}

namespace {

// The poll thread: accepts the connections, reads their heads, hands each
// whole one to the request threads, writes the answers their clients did not
// take at once, cuts those that are late and keeps the connection cap. Owns
// the listening socket, the connections whose head is arriving and those
// whose answer it writes.
class HeadReader {
 public:
  HeadReader(std::shared_ptr<PrometheusEndpoint::Shared> shared, Poco::Net::ServerSocket listener,
             Poco::Net::StreamSocket wake)
      : shared_(std::move(shared)), listener_(std::move(listener)), wake_(std::move(wake)) {}

  void Run() {
    BlockSignals();
    try {
      poll_.add(listener_, Poco::Net::PollSet::POLL_READ);
      poll_.add(wake_, Poco::Net::PollSet::POLL_READ);
      while (!shared_->Stopping()) Step();
    } catch (const Poco::Exception& e) {
      LOG(ERROR) << "Prometheus endpoint stops serving: " << e.displayText();
    }
    while (!by_accept_.empty()) Close(by_accept_.front());
    while (!by_write_deadline_.empty()) EndWriting(by_write_deadline_.begin()->second);
    for (const ConnectionPtr& c : shared_->TakeOutgoing()) shared_->Done(c, true);
    listener_.close();
  }

 private:
  void Step() {
    const Poco::Net::PollSet::SocketModeMap ready = poll_.poll(NextWait());
    for (const auto& [socket, mode] : ready) {
      if (socket == wake_) {
        TakeOutgoing();
      } else if (socket == listener_) {
        Accept();
      } else if (auto it = by_socket_.find(socket); it != by_socket_.end()) {
        Read(it->second);
      } else if (auto w = writing_.find(socket); w != writing_.end()) {
        Write(w->second);
      }
    }
    CutLate();
    if (!listening_ && Clock::now() >= listen_again_) {
      poll_.add(listener_, Poco::Net::PollSet::POLL_READ);
      listening_ = true;
    }
  }

  Poco::Timespan NextWait() const {
    const Clock::time_point now = Clock::now();
    Clock::time_point next = now + kLongestPollWait;
    if (!by_accept_.empty()) next = std::min(next, by_accept_.front()->deadline);
    if (!by_write_deadline_.empty()) next = std::min(next, by_write_deadline_.begin()->first);
    if (!listening_) next = std::min(next, listen_again_);
    // Rounded up, so the wait never ends just before what is due.
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count() + 1;
    return Poco::Timespan(std::max<int64_t>(ms, 0) * 1000);
  }

  // One connection per wake: the listening socket stays readable while
  // others wait.
  void Accept() {
    Poco::Net::StreamSocket socket;
    try {
      socket = listener_.acceptConnection();
    } catch (const Poco::TimeoutException&) {
      return;
    } catch (const Poco::Exception& e) {
      if (e.code() == EAGAIN || e.code() == ECONNABORTED || e.code() == EINTR) return;
      // Out of descriptors or memory: rest a while rather than spin.
      LOG_EVERY_T(WARNING, 10) << "Prometheus endpoint cannot accept a connection: " << e.displayText();
      poll_.remove(listener_);
      listening_ = false;
      listen_again_ = Clock::now() + kAcceptBackOff;
      return;
    }
    if (!shared_->Room() && !CloseIdleLongest()) {
      LOG_EVERY_T(WARNING, 10) << "Prometheus endpoint closes a new connection: all " << shared_->cap
                               << " open connections have a request";
      socket.close();
      return;
    }
    Admit(socket);
  }

  void Admit(const Poco::Net::StreamSocket& socket) {
    auto c = std::make_shared<Connection>(socket);
    try {
      c->socket.setBlocking(false);
      poll_.add(c->socket, Poco::Net::PollSet::POLL_READ);
    } catch (const Poco::Exception&) {
      c->socket.close();
      return;
    }
    c->deadline = Clock::now() + shared_->time_limit;
    c->by_accept = by_accept_.insert(by_accept_.end(), c);
    c->by_activity = by_activity_.insert(by_activity_.end(), c);
    by_socket_.emplace(c->socket, c);
    shared_->CountReading(1);
  }

  // At the cap: closes the connection that has waited longest without
  // sending anything; false when no connection is waiting for its head.
  bool CloseIdleLongest() {
    if (by_activity_.empty()) return false;
    LOG_EVERY_T(WARNING, 10) << "Prometheus endpoint at its cap of " << shared_->cap
                             << " connections closes the connection idle longest";
    Close(by_activity_.front());
    return true;
  }

  void Read(const ConnectionPtr& c) {
    char buf[kReadChunk];
    int n = 0;
    try {
      n = c->socket.receiveBytes(buf, sizeof(buf));
    } catch (const Poco::Exception& e) {
      if (!WouldBlock(e)) Close(c);
      return;
    }
    if (n < 0) return;  // nothing after all
    if (n == 0) {
      // The peer has sent all it will: what it sent is its request, if any.
      if (c->bytes.empty()) {
        Close(c);
      } else {
        c->head_size = c->bytes.size();
        HandOn(c);
      }
      return;
    }
    by_activity_.splice(by_activity_.end(), by_activity_, c->by_activity);
    if (c->Take(buf, static_cast<size_t>(n))) {
      HandOn(c);
    } else if (c->bytes.size() > kMaxHeadBytes) {
      static const std::string kTooLong = ErrorAnswer(Poco::Net::HTTPResponse::HTTP_BAD_REQUEST);
      try {
        c->socket.sendBytes(kTooLong.data(), static_cast<int>(kTooLong.size()), MSG_NOSIGNAL | MSG_DONTWAIT);
      } catch (const Poco::Exception&) {
        // Closed below all the same.
      }
      Close(c);
    }
  }

  // Cuts each connection whose head is not whole, or whose answer is not
  // taken, by its deadline.
  void CutLate() {
    const Clock::time_point now = Clock::now();
    while (!by_accept_.empty() && by_accept_.front()->deadline <= now) Close(by_accept_.front());
    while (!by_write_deadline_.empty() && by_write_deadline_.begin()->first <= now) {
      EndWriting(by_write_deadline_.begin()->second);
    }
  }

  // The wake-up: the answers left to this thread (or the stop).
  void TakeOutgoing() {
    char drain[64];
    try {
      while (wake_.receiveBytes(drain, sizeof(drain)) > 0) {
      }
    } catch (const Poco::Exception&) {
      // Nothing more to read.
    }
    for (const ConnectionPtr& c : shared_->TakeOutgoing()) {
      try {
        poll_.add(c->socket, Poco::Net::PollSet::POLL_WRITE);
      } catch (const Poco::Exception&) {
        shared_->Done(c, true);
        continue;
      }
      writing_.emplace(c->socket, c);
      by_write_deadline_.emplace(c->deadline, c);
    }
  }
  void Write(const ConnectionPtr& c) {
    const ssize_t sent = SendSome(c->socket, c->unsent.data() + c->unsent_at, c->unsent.size() - c->unsent_at);
    if (sent > 0) c->unsent_at += static_cast<size_t>(sent);
    if (sent < 0 || c->unsent_at == c->unsent.size()) EndWriting(c);
  }
  // The answer was taken, failed or is late: the connection is closed.
  void EndWriting(ConnectionPtr c) {
    try {
      poll_.remove(c->socket);
    } catch (const Poco::Exception&) {
      // Not in the poll set.
    }
    writing_.erase(c->socket);
    for (auto it = by_write_deadline_.find(c->deadline); it != by_write_deadline_.end() && it->first == c->deadline;
         ++it) {
      if (it->second == c) {
        by_write_deadline_.erase(it);
        break;
      }
    }
    shared_->Done(c, true);
  }

  // Takes the connection out of the poll thread's hands.
  void Release(ConnectionPtr c) {
    try {
      poll_.remove(c->socket);
    } catch (const Poco::Exception&) {
      // Not in the poll set.
    }
    by_accept_.erase(c->by_accept);
    by_activity_.erase(c->by_activity);
    by_socket_.erase(c->socket);
    shared_->CountReading(-1);
  }
  void Close(ConnectionPtr c) {
    Release(c);
    c->socket.close();
  }
  void HandOn(ConnectionPtr c) {
    Release(c);
    if (!shared_->Queue(c)) c->socket.close();
  }

  std::shared_ptr<PrometheusEndpoint::Shared> shared_;
  Poco::Net::ServerSocket listener_;
  Poco::Net::StreamSocket wake_;
  Poco::Net::PollSet poll_;
  bool listening_ = true;
  Clock::time_point listen_again_;
  // The connections whose head is arriving: by accept (so by deadline), by
  // their last byte (idle longest first), and by socket.
  std::list<ConnectionPtr> by_accept_;
  std::list<ConnectionPtr> by_activity_;
  std::map<Poco::Net::Socket, ConnectionPtr> by_socket_;
  // The connections whose answer this thread writes: by socket, and by
  // deadline.
  std::map<Poco::Net::Socket, ConnectionPtr> writing_;
  std::multimap<Clock::time_point, ConnectionPtr> by_write_deadline_;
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

// The two ends of a connected pair, for waking the poll thread.
std::pair<Poco::Net::StreamSocket, Poco::Net::StreamSocket> WakePair() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds) != 0) {
    throw Poco::Net::NetException(std::string("cannot make a socket pair: ") + std::strerror(errno), errno);
  }
  return {Poco::Net::StreamSocket(new Poco::Net::StreamSocketImpl(fds[0])),
          Poco::Net::StreamSocket(new Poco::Net::StreamSocketImpl(fds[1]))};
}

// Holds a body call open for the stop's wait.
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

}  // namespace

size_t PrometheusConnectionCap(uint32_t flag, uint64_t soft_descriptor_limit) {
  size_t cap = std::max<uint32_t>(flag, 1);
  if (soft_descriptor_limit == RLIM_INFINITY) return cap;
  const uint64_t quarter = soft_descriptor_limit / 4;
  const uint64_t room = quarter > kPrometheusFixedDescriptors
                            ? (quarter - kPrometheusFixedDescriptors) / kPrometheusDescriptorsPerConnection
                            : 0;
  return static_cast<size_t>(std::max<uint64_t>(std::min<uint64_t>(cap, room), 1));
}

PrometheusEndpoint::PrometheusEndpoint(std::function<std::string()> body, const std::string& endpoint,
                                       const std::string& uri)
    : shared_(std::make_shared<Shared>()), endpoint_(endpoint), uri_(uri) {
  shared_->body = std::move(body);
  shared_->uri = uri;
}

PrometheusEndpoint::~PrometheusEndpoint() {
  // First no new body call, then no new connection; every connection open is
  // closed or shut down.
  shared_->Refuse();
  shared_->BeginStop();
  if (poll_thread_.joinable()) poll_thread_.join();
  // A body call under way ends before the body function may go away.
  shared_->WaitAndDrop();
  for (std::thread& t : request_threads_) t.join();
}

std::chrono::milliseconds PrometheusEndpoint::request_time_limit() const {
  return started_ ? shared_->time_limit : std::chrono::milliseconds(0);
}
size_t PrometheusEndpoint::max_connections() const { return started_ ? shared_->cap : 0; }
PrometheusEndpoint::ConnectionCounts PrometheusEndpoint::connection_counts() const {
  std::lock_guard<std::mutex> lock(shared_->mu);
  ConnectionCounts counts;
  counts.reading = shared_->reading;
  counts.waiting = shared_->waiting.size();
  counts.answering = shared_->handed.size() - counts.waiting;
  return counts;
}

int PrometheusEndpoint::Start() {
  if (started_) {
    LOG(ERROR) << "Start" << " Prometheus server already started";
    return -1;
  }
  std::pair<Poco::Net::StreamSocket, Poco::Net::StreamSocket> wake;
  Poco::Net::ServerSocket listener;
  try {
    listener = !endpoint_.empty() && endpoint_[0] == '/' ? BindUnixSocket(endpoint_) : BindTcpSocket(endpoint_);
    listener.setBlocking(false);
    wake = WakePair();
  } catch (const Poco::Exception& e) {
    LOG(ERROR) << "Failed to start prometheus server on " << endpoint_ << " with uri " << uri_
               << ", error: " << e.displayText();
    return -1;
  }
  if (endpoint_[0] != '/') port_ = listener.address().port();

  // The handler factory lives in what it refers to, and is called only by
  // the threads that keep that alive.
  Shared* const shared = shared_.get();
  auto handle = [shared](Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) {
    if (request.getURI() == shared->uri) {
      std::string text;
      {
        BodyCall call(shared);
        if (!call.entered()) {
          response.setStatus(Poco::Net::HTTPResponse::HTTP_SERVICE_UNAVAILABLE);
          response.send() << "503 Service Unavailable";
          return;
        }
        text = shared->body();
      }
      // Written under the answer's own time limit, which starts here.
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
  // The time limit of a head and of an answer; zero is taken as 1 ms, never
  // as no limit.
  const uint32_t limit_ms = std::max<uint32_t>(FLAGS_common_metrics_prometheus_request_timeout_ms, 1);
  shared_->time_limit = std::chrono::milliseconds(limit_ms);
  rlimit files{};
  shared_->cap = PrometheusConnectionCap(FLAGS_common_metrics_prometheus_max_connections,
                                         ::getrlimit(RLIMIT_NOFILE, &files) == 0 ? files.rlim_cur : RLIM_INFINITY);
  // Zero threads would leave whole requests waiting for ever.
  const uint32_t threads = std::max<uint32_t>(FLAGS_common_metrics_prometheus_thread_num, 1);
  shared_->params = new Poco::Net::HTTPServerParams();
  shared_->params->setKeepAlive(false);
  shared_->params->setTimeout(Poco::Timespan(static_cast<Poco::Timespan::TimeDiff>(limit_ms) * 1000));
  shared_->params->setMaxThreads(static_cast<int>(threads));
  shared_->handlers = new SimpleHttpRequestHandlerFactory(handle);
  shared_->wake = wake.first;

  started_ = true;
  poll_thread_ = std::thread([reader = std::make_shared<HeadReader>(shared_, listener, wake.second)] { reader->Run(); });
  for (uint32_t i = 0; i < threads; ++i) {
    request_threads_.emplace_back([shared = shared_] {
      BlockSignals();
      shared->ServeRequests();
    });
  }
  LOG(INFO) << "Start prometheus server on " << endpoint_ << " with uri " << uri_;
  return 0;
}

}  // namespace embedded_metrics
}  // namespace mirafs
