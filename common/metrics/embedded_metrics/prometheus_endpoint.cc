#include "common/metrics/embedded_metrics/prometheus_endpoint.h"

#include <glog/logging.h>
#include <linux/sockios.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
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
#include <exception>
#include <limits>
#include <list>
#include <map>
#include <mutex>
#include <sstream>
#include <unordered_map>
#include <unordered_set>

#include "base/log_limit.h"
#include "common/common_flags.h"
#include "common/dir_util.h"
#include "common/string_util.h"
#include "platform/sockline/idle_order.h"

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
// descriptors or memory, and the poll thread after a poll that failed, so
// that a failure is not met with a spin.
constexpr std::chrono::milliseconds kBackOff(100);
// The longest the poll thread sleeps with nothing due (a stop wakes it).
constexpr std::chrono::milliseconds kLongestPollWait(60000);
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
// own server words it (HTTP/1.1, the status and its reason, no keep-alive),
// stating its empty body.
void SetErrorAnswer(Poco::Net::HTTPResponse& response, Poco::Net::HTTPResponse::HTTPStatus status) {
  response.setVersion(Poco::Net::HTTPMessage::HTTP_1_1);
  response.setStatusAndReason(status);
  response.setKeepAlive(false);
  response.setContentLength(0);
}

// Runs `log`, a logging statement, swallowing what it throws: a failure is
// logged where memory may have run out, and the logging must not turn it
// into a second failure.
template <typename Log>
void LogQuietly(Log log) noexcept {
  try {
    log();
  } catch (...) {
  }
}

// How often each of the endpoint's repeated lines is written at most: once
// in this interval, with the count of what it stands for.
constexpr std::chrono::seconds kLogInterval(10);
// The INFO line of a request for another path: this many in an interval.
constexpr uint64_t kWrongPathLines = 10;

// A client is judged by what it took of its answer over the last one to two
// of these spans, never by what it did before: the poll thread looks at
// every answer held twice a span, and an answer handed over less than a span
// ago is not judged yet. Over TCP the peer's kernel takes a never-reading
// client's first bytes into its receive buffer; a span later it takes none.
constexpr std::chrono::milliseconds kRateSpan(1000);
constexpr double kNever = std::numeric_limits<double>::infinity();
// A client that takes its answer at this rate or faster (bytes a second) is
// never cut: room and slots wait for it. Scrapers read many times faster,
// even on a crowded machine; clients slower than this may be cut when room
// or a slot is needed.
constexpr double kSteadyRate = 512 << 10;

double Seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Logs a failure of one poll step or one request within `limit`.
void LogFailure(base::LimitedLine& limit, const char* what, const std::exception* e) noexcept {
  LogQuietly([&] {
    LOG_LIMITED(limit.Take()) << what
                              << (e != nullptr ? common::EscapeForLog(e->what()) : std::string("unknown error"));
  });
}

// The client's unsent bytes in the socket (SIOCOUTQ): what went out and the
// client has not taken yet. -1 when it cannot be read.
int OutQueue(int fd) {
  int queued = 0;
  return ::ioctl(fd, SIOCOUTQ, &queued) == 0 ? queued : -1;
}

// Whether the peer will send nothing more (`events` POLLRDHUP: it hung up,
// or shut its side), or will take nothing more (0: it hung up).
bool PeerHungUp(int fd, short events = POLLRDHUP) {
  pollfd p{fd, events, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & (events | POLLHUP | POLLERR)) != 0;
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

struct Connection;
using ConnectionPtr = std::shared_ptr<Connection>;
// Raw pointers: the order only points at connections that the owner's tables
// hold, and each leaves the order before it leaves them.
using IdleOrder = sockline::IdleOrder<Connection*>;

// One call of the body function, whose text every request that arrived
// while it was being gathered shares.
struct Round {
  bool done = false;         // guarded by Shared::mu
  Clock::time_point ended;   // guarded by Shared::mu; set with done
  // Written by the thread that gathers it before done, read-only afterwards.
  bool refused = false;      // the endpoint was stopping: no body call
  std::string text;
  std::exception_ptr error;  // what the body call threw
};

// One accepted connection, from its accept to its close. Its fields change
// owner as the connection goes on: the poll thread owns them while the head
// arrives; a request thread from the hand-over of the whole head until it
// hands the rest of the answer back (or closes the connection); the poll
// thread again while it writes that rest. The owner of the moment alone
// touches them, but for those guarded by Shared::mu.
struct Connection : std::enable_shared_from_this<Connection> {
  explicit Connection(const Poco::Net::StreamSocket& s) : socket(s) {}

  Poco::Net::StreamSocket socket;
  // While the head arrives (poll thread).
  std::string bytes;          // what arrived: the head (leading blank lines left out), then maybe more
  size_t head_size = 0;       // the head's length in `bytes`, once it is whole
  size_t scanned = 0;         // where the search for the head's end goes on
  Clock::time_point deadline;  // the head must be whole by then
  bool reading = false;        // in the poll thread's lists of heads arriving
  std::list<ConnectionPtr>::iterator by_accept;
  // Set at the hand-over; read by the request thread.
  Clock::time_point arrived;           // when the whole head was there
  std::shared_ptr<const Round> round;  // a round gathered since, which it shares
  // The rest of the answer: filled by the request thread, written by the
  // poll thread. Its own bytes (the head, a small body) go first, then the
  // text it shares with every connection answered from the same round.
  std::string own;
  size_t own_at = 0;  // how much of `own` went out
  std::shared_ptr<const std::string> text;
  size_t text_at = 0;  // how much of `text` went out
  // Its place in an idle order: the poll thread's order of heads arriving,
  // then Shared::untaken (guarded by Shared::mu) while its answer waits,
  // idle since its client last took a byte.
  IdleOrder::Place idle;
  // Guarded by Shared::mu while its answer is held: its own bytes counted in
  // Shared::unsent_bytes, and whether its text is counted for it.
  size_t held = 0;
  bool holds_text = false;
  // What the client took of its answer. Set by the request thread at the
  // hand-over, then guarded by Shared::mu: the answer's bytes in all, those
  // written to the socket, the most the client was seen to have taken,
  // whether it hung up, and two looks at what it took, the newer one at
  // least kRateSpan after the older, which its recent rate is measured from.
  struct Look {
    Clock::time_point at;
    size_t taken = 0;
  };
  Clock::time_point began;  // the first byte sent
  size_t total = 0;
  size_t written = 0;
  size_t taken = 0;
  bool hung_up = false;
  Look older;
  Look newer;
  ConnectionPtr next_cut;  // guarded by Shared::mu: the next in Shared::cut

  // Takes what arrived; true once the head is whole.
  bool Take(const char* data, size_t n) {
    head_size = TakeRequestBytes(bytes, scanned, data, n);
    return head_size != 0;
  }
  int fd() const { return socket.impl()->sockfd(); }
};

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

  // The repeated lines, each within its own limit.
  base::LimitedLine failure_log{google::GLOG_ERROR, "Prometheus endpoint failed ", kLogInterval};
  base::LimitedLine room_log{google::GLOG_WARNING, "Prometheus endpoint cuts answers for room ", kLogInterval};
  base::LimitedLine accept_log{google::GLOG_WARNING, "Prometheus endpoint cannot accept a connection: ",
                               kLogInterval};
  base::LimitedLine cap_log{google::GLOG_WARNING, "Prometheus endpoint at its cap closes connections ", kLogInterval};
  base::LimitedLine full_log{google::GLOG_WARNING, "Prometheus endpoint at its cap of ", kLogInterval};
  base::LimitedLine wrong_path_log{google::GLOG_INFO, "Prometheus endpoint uri not match, request uri: ",
                                   kLogInterval, kWrongPathLines};

  mutable std::mutex mu;
  std::condition_variable work;      // a whole request waits, or the stop began
  std::condition_variable idle;      // the last body call returned
  std::condition_variable gathered;  // a round is done
  std::condition_variable room;      // an answer held was let go, or looked at
  std::function<std::string()> body;  // guarded by mu; emptied by the stop
  bool refusing = false;              // guarded by mu: no body call starts
  int active = 0;                     // guarded by mu: body calls under way
  bool stopping = false;              // guarded by mu
  // Guarded by mu: the poll thread stopped accepting, as every open
  // connection has a request; a connection that closes wakes it.
  bool full = false;
  std::deque<ConnectionPtr> waiting;  // guarded by mu: whole requests waiting for a thread
  // Guarded by mu: connections handed on by the poll thread (waiting, being
  // answered, or with the rest of their answer held), until they are closed.
  std::unordered_set<ConnectionPtr> handed;
  size_t reading = 0;  // guarded by mu: connections whose head arrives
  // Guarded by mu: the answers whose rest the poll thread holds, untaken
  // longest first (since their hand-over, or since their client last took
  // bytes); their bytes in all, each text counted once however many
  // connections share it; and how many connections hold each text.
  IdleOrder untaken;
  size_t unsent_bytes = 0;
  std::unordered_map<const std::string*, size_t> text_holders;
  // Guarded by mu: answers handed over that the poll thread has not taken
  // yet, and answers cut that it has not closed yet (linked by next_cut).
  std::deque<ConnectionPtr> outgoing;
  ConnectionPtr cut;
  // Guarded by mu: the round being gathered, and the round gathered last
  // while whole requests wait that may share it.
  std::shared_ptr<Round> gathering;
  std::shared_ptr<const Round> last;
  // Guarded by mu: the size of the text gathered last, what room the next
  // round is judged to need before it is gathered.
  size_t last_text_bytes = 0;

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
  // The poll thread stops accepting (true) or accepts again (false).
  void SetFull(bool now_full) {
    std::lock_guard<std::mutex> lock(mu);
    full = now_full;
  }

  // From the poll thread: a connection whose head is whole waits for a
  // request thread. False once the stop began (the caller closes it). May
  // throw std::bad_alloc; nothing changed then.
  bool Queue(const ConnectionPtr& c) {
    std::lock_guard<std::mutex> lock(mu);
    if (stopping) return false;
    auto placed = handed.insert(c);
    try {
      waiting.push_back(c);
    } catch (...) {
      handed.erase(placed.first);
      throw;
    }
    work.notify_one();
    return true;
  }
  bool Stopping() const {
    std::lock_guard<std::mutex> lock(mu);
    return stopping;
  }

  // From a request thread: the rest of the answer goes to the poll thread,
  // which writes it as the client takes it. When its bytes do not fit in the
  // room, room is made by the one rule (WaitForRoomLocked), waiting within
  // the time limit for clients that will soon be done. False once the stop
  // began (the caller closes the connection). May throw std::bad_alloc;
  // nothing changed then but answers cut by the rule.
  bool HandOverAnswer(const ConnectionPtr& c) {
    uint64_t cuts = 0;
    {
      std::unique_lock<std::mutex> lock(mu);
      const std::string* text = c->text.get();
      const size_t own = c->own.size() - c->own_at;
      // An answer of its own bytes only (a head, a short error) also fits
      // beside one text held alone.
      const auto fits = [&] {
        const size_t more = text != nullptr && text_holders.count(text) == 0 ? text->size() : 0;
        return unsent_bytes + own + more <= kPrometheusMaxUnsentAnswerBytes || OnlyTextLocked(text) ||
               (text == nullptr && text_holders.size() <= 1);
      };
      cuts = WaitForRoomLocked(lock, fits, text);
      if (stopping) {
        lock.unlock();
        LogRoomCuts(cuts);
        return false;
      }
      // Each step may throw std::bad_alloc: what was done is undone.
      auto holders = text != nullptr ? text_holders.try_emplace(text, 0).first : text_holders.end();
      try {
        untaken.MarkIdle(c->idle, c.get());
        try {
          outgoing.push_back(c);
        } catch (...) {
          untaken.MarkBusy(c->idle);
          throw;
        }
      } catch (...) {
        if (holders != text_holders.end() && holders->second == 0) text_holders.erase(holders);
        throw;
      }
      c->held = own;
      unsent_bytes += c->held;
      if (text != nullptr) {
        c->holds_text = true;
        if (++holders->second == 1) unsent_bytes += text->size();
      }
      // What the client took since the first write counts.
      TakenLocked(c.get(), Clock::now());
    }
    LogRoomCuts(cuts);
    Wake();
    return true;
  }
  // On the poll thread: the answers handed over since it looked last, and
  // the answers cut meanwhile (to be closed).
  void TakeHandedBack(std::deque<ConnectionPtr>* answers, ConnectionPtr* cut_list) {
    std::lock_guard<std::mutex> lock(mu);
    answers->swap(outgoing);
    cut_list->swap(cut);
  }
  // On the poll thread: the socket took `sent` more bytes of the answer;
  // its wait for the client starts afresh. False when the answer was cut
  // meanwhile.
  bool Wrote(Connection* c, size_t sent) {
    std::lock_guard<std::mutex> lock(mu);
    if (!c->idle.idle()) return false;
    c->written += sent;
    untaken.MarkIdleAfresh(c->idle, c);
    return true;
  }
  // On the poll thread, twice a kRateSpan: looks at what each client took,
  // cuts every answer whose client took no byte for the time limit, and
  // wakes the requests waiting for room. Returns when the next answer is
  // due to be cut (max() for none).
  Clock::time_point Look(Clock::time_point now) {
    std::lock_guard<std::mutex> lock(mu);
    for (Connection* c : HeldLocked()) TakenLocked(c, now);
    while (!untaken.empty() && untaken.oldest().since + time_limit <= now) {
      Connection* c = untaken.oldest().item;
      const size_t before = c->taken;
      if (TakenLocked(c, now) == before) CutLocked(c);
    }
    room.notify_all();
    return untaken.empty() ? Clock::time_point::max() : untaken.oldest().since + time_limit;
  }
  // On the poll thread, at the cap: cuts the answer whose client would hold
  // its connection longest (the one rule), if that is longer than a new
  // connection can wait, and it comes before a head idle since `head_since`
  // (max() for none: a head takes nothing, like a client taking nothing).
  // False when there is none such.
  bool CutForSlot(Clock::time_point head_since) {
    std::lock_guard<std::mutex> lock(mu);
    const Clock::time_point now = Clock::now();
    for (const Holder& h : OrderLocked(HeldLocked(), nullptr, now, false)) {
      if (!(h.hold > Seconds(time_limit))) return false;
      if (!h.may_cut) continue;
      if (h.hold == kNever ? h.since > head_since : head_since != Clock::time_point::max()) return false;
      for (Connection* c : h.members) CutLocked(c);
      return true;
    }
    return false;
  }
  // On the poll thread: whether an answer is held whose client would hold
  // its connection longer than a new connection can wait (the cap could
  // close it).
  bool CanCutForSlot() {
    std::lock_guard<std::mutex> lock(mu);
    const Clock::time_point now = Clock::now();
    for (Connection* c : HeldLocked()) {
      const Judgement j = JudgeLocked(c, now);
      if (j.may_cut && j.hold > Seconds(time_limit)) return true;
    }
    return false;
  }

  // On the poll thread, at the cap: whole requests waiting for a thread
  // whose client has hung up are closed; how many.
  size_t DropHungUpWaiting() {
    std::deque<ConnectionPtr> gone;
    {
      std::lock_guard<std::mutex> lock(mu);
      for (auto it = waiting.begin(); it != waiting.end();) {
        if (!PeerHungUp((*it)->fd())) {
          ++it;
          continue;
        }
        gone.push_back(std::move(*it));
        handed.erase(gone.back());
        it = waiting.erase(it);
      }
      if (waiting.empty()) last.reset();
    }
    for (const ConnectionPtr& c : gone) c->socket.close();
    return gone.size();
  }
  // A handed connection is done with: its answer's bytes are given back, it
  // leaves the table and is closed.
  void CloseHanded(const ConnectionPtr& c) {
    bool wake_poll = false;
    {
      std::lock_guard<std::mutex> lock(mu);
      GiveBackLocked(c.get());
      handed.erase(c);
      wake_poll = full;
    }
    c->socket.close();
    if (wake_poll) Wake();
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
      // A connection in `handed` is open: it is closed only after it is
      // taken out, under mu.
      for (const ConnectionPtr& c : handed) ::shutdown(c->fd(), SHUT_RDWR);
      work.notify_all();
      room.notify_all();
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

  // The text for a request: the round it shares, the round being gathered,
  // or a round of its own. Never throws what the body call threw (the round
  // holds it); may throw std::bad_alloc before a round of its own begins.
  std::shared_ptr<const Round> RoundFor(const Connection& c) {
    if (c.round) return c.round;
    std::unique_lock<std::mutex> lock(mu);
    if (gathering) {
      std::shared_ptr<const Round> round = gathering;
      gathered.wait(lock, [&round] { return round->done; });
      return round;
    }
    auto round = std::make_shared<Round>();
    gathering = round;
    // Room for its text is made before it is gathered, judged by the size
    // of the last (requests that come meanwhile share it). Should that fail
    // for want of memory, the hand-over makes room all the same.
    uint64_t cuts = 0;
    try {
      cuts = WaitForRoomLocked(
          lock,
          [this] {
            return unsent_bytes + last_text_bytes <= kPrometheusMaxUnsentAnswerBytes || text_holders.empty();
          },
          nullptr);
    } catch (const std::bad_alloc&) {
    }
    lock.unlock();
    LogRoomCuts(cuts);
    Gather(*round);
    lock.lock();
    round->done = true;
    round->ended = Clock::now();
    last_text_bytes = round->text.size();
    gathering.reset();
    // Whole requests waiting now arrived before it ended: they share it.
    if (!waiting.empty()) last = round;
    gathered.notify_all();
    return round;
  }

  // A request thread: serves the whole requests as they come, until the
  // stop. Each request is its own unit of failure: one that fails is logged
  // and its connection closed.
  void ServeRequests() {
    for (;;) {
      ConnectionPtr c;
      {
        std::unique_lock<std::mutex> lock(mu);
        work.wait(lock, [this] { return stopping || !waiting.empty(); });
        if (waiting.empty()) return;
        c = std::move(waiting.front());
        waiting.pop_front();
        if (last && c->arrived < last->ended) c->round = last;
        // Requests that come later arrive after it ended.
        if (waiting.empty()) last.reset();
      }
      try {
        Serve(c);
      } catch (const std::exception& e) {
        LogFailure(failure_log, "Prometheus endpoint request failed: ", &e);
        CloseHanded(c);
      } catch (...) {
        LogFailure(failure_log, "Prometheus endpoint request failed: ", nullptr);
        CloseHanded(c);
      }
    }
  }

 private:
  // One unit the rule cuts: the answers that hold one text (for room: a cut
  // frees a text only with all its holders), or one answer (for a slot).
  struct Holder {
    // How long its clients would still hold it, in seconds: the longest of
    // those taking their answer; kNever when none is.
    double hold = 0;
    bool taking = false;
    bool may_cut = true;  // whether each of its clients may be cut
    Clock::time_point since = Clock::time_point::max();  // idle longest of its answers
    std::vector<Connection*> members;
  };
  // What the rule makes of one answer held.
  struct Judgement {
    double hold;   // seconds its client would still hold it; kNever
    bool may_cut;  // false for a client taking kSteadyRate or more, or not judged yet
  };

  // Caller holds mu. The answers held.
  std::vector<Connection*> HeldLocked() const {
    std::vector<Connection*> held;
    for (const IdleOrder::Entry& e : untaken) held.push_back(e.item);
    return held;
  }
  // Caller holds mu; `c` is held. What its client has taken by `now`: what
  // went out less what waits in the socket, unless it hung up (which drops
  // what waits; marked in `hung_up`). Progress starts its wait afresh; the
  // looks its rate is measured from move on once the newer is a span old.
  size_t TakenLocked(Connection* c, Clock::time_point now) {
    c->hung_up = c->hung_up || PeerHungUp(c->fd(), 0);
    const int queued = c->hung_up ? -1 : OutQueue(c->fd());
    if (queued >= 0) {
      const size_t taken = c->written - std::min(c->written, static_cast<size_t>(queued));
      if (taken > c->taken) {
        c->taken = taken;
        untaken.MarkIdleAfresh(c->idle, c);
      }
    }
    if (now - c->newer.at >= kRateSpan) {
      c->older = c->newer;
      c->newer = Connection::Look{now, c->taken};
    }
    return c->taken;
  }
  // Caller holds mu; `c` is held. The one rule's view of its client: how
  // long it would still hold its answer, by what it took since the older
  // look (one to two spans ago): its bytes left over its rate since; kNever
  // when it took nothing since, or hung up. And whether it may be cut: not
  // while it has taken its answer at kSteadyRate or faster, on the whole or
  // since that look (so a scraper that a crowded machine stalls for a while
  // keeps its answer; the time limit still cuts one that takes no byte). An
  // answer handed over less than a span ago is not judged yet: the time
  // until it will be stands in.
  Judgement JudgeLocked(Connection* c, Clock::time_point now) {
    const size_t taken = TakenLocked(c, now);
    if (c->hung_up) return {kNever, true};
    const double span = Seconds(now - c->older.at);
    if (span < Seconds(kRateSpan)) return {Seconds(kRateSpan) - span, false};
    const bool steady = static_cast<double>(taken) >= kSteadyRate * Seconds(now - c->began);
    if (taken <= c->older.taken) return {kNever, !steady};
    const double rate = static_cast<double>(taken - c->older.taken) / span;
    return {static_cast<double>(c->total - taken) / rate, !steady && rate < kSteadyRate};
  }
  // Caller holds mu. The one rule's order: the answers `held`, by text
  // (`by_text`) or one by one, those whose clients would hold them longest
  // first, and among those taking nothing the one idle longest first.
  // `keep`'s holders are left out.
  std::vector<Holder> OrderLocked(const std::vector<Connection*>& held, const std::string* keep, Clock::time_point now,
                                  bool by_text) {
    std::vector<Holder> order;
    std::unordered_map<const void*, size_t> at;
    for (Connection* c : held) {
      if (keep != nullptr && c->holds_text && c->text.get() == keep) continue;
      const void* key = by_text && c->holds_text ? static_cast<const void*>(c->text.get()) : c;
      const auto placed = at.try_emplace(key, order.size());
      if (placed.second) order.emplace_back();
      Holder& h = order[placed.first->second];
      const Judgement j = JudgeLocked(c, now);
      if (j.hold != kNever) {
        h.taking = true;
        h.hold = std::max(h.hold, j.hold);
      }
      h.may_cut = h.may_cut && j.may_cut;
      h.since = std::min(h.since, c->idle.since());
      h.members.push_back(c);
    }
    for (Holder& h : order) {
      if (!h.taking) h.hold = kNever;
    }
    std::sort(order.begin(), order.end(),
              [](const Holder& a, const Holder& b) { return a.hold != b.hold ? a.hold > b.hold : a.since < b.since; });
    return order;
  }
  // Caller holds mu through `lock`. Makes room until `fits()` by the one
  // rule: texts are cut with all their holders in its order, where every
  // holder may be cut and they would hold it longer than what is left of
  // the time limit (counted from the call); the others are waited for.
  // `keep`'s holders are never cut (room is made for that text). Returns
  // the answers cut; returns at once at the stop.
  template <typename Fits>
  uint64_t WaitForRoomLocked(std::unique_lock<std::mutex>& lock, const Fits& fits, const std::string* keep) {
    const Clock::time_point deadline = Clock::now() + time_limit;
    uint64_t cuts = 0;
    while (!fits() && !stopping) {
      const Clock::time_point now = Clock::now();
      const double can_wait = now < deadline ? Seconds(deadline - now) : 0;
      for (const Holder& h : OrderLocked(HeldLocked(), keep, now, true)) {
        if (fits() || !(h.hold > can_wait)) break;
        if (!h.may_cut) continue;
        for (Connection* c : h.members) CutLocked(c);
        cuts += h.members.size();
      }
      if (cuts > 0) Wake();
      if (fits()) break;
      room.wait_until(lock, now < deadline ? std::min(deadline, now + kRateSpan / 4) : now + kRateSpan / 4);
    }
    return cuts;
  }
  // Caller holds mu. Whether `text` is the one text held, or would be.
  bool OnlyTextLocked(const std::string* text) const {
    return text != nullptr &&
           (text_holders.empty() || (text_holders.size() == 1 && text_holders.begin()->first == text));
  }
  void LogRoomCuts(uint64_t cuts) {
    if (cuts == 0) return;
    LogQuietly([&] {
      LOG_LIMITED(room_log.Take()) << "Prometheus endpoint cuts answers for room: " << cuts
                                   << " cut of those whose clients would hold them longest (room of "
                                   << (kPrometheusMaxUnsentAnswerBytes >> 20) << " MiB)";
    });
  }
  // Caller holds mu. The answer's bytes are given back (its text's when it
  // was the last to hold it) and it leaves the order.
  void GiveBackLocked(Connection* c) {
    if (c->idle.idle()) room.notify_all();
    untaken.MarkBusy(c->idle);
    unsent_bytes -= c->held;
    c->held = 0;
    if (c->holds_text) {
      c->holds_text = false;
      auto it = text_holders.find(c->text.get());
      if (--it->second == 0) {
        unsent_bytes -= c->text->size();
        text_holders.erase(it);
      }
    }
  }
  // Caller holds mu; `c` is held. Its answer is cut: its bytes are given
  // back, and the poll thread closes it.
  void CutLocked(Connection* c) {
    GiveBackLocked(c);
    ConnectionPtr owned = c->shared_from_this();
    owned->next_cut = std::move(cut);
    cut = std::move(owned);
  }
  // Calls the body function once for `round`; what it throws is kept there.
  void Gather(Round& round) noexcept;
  // Answers the request whose head arrived, one request per connection,
  // and hands what the client did not take at once to the poll thread.
  void Serve(const ConnectionPtr& c);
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
  bool dropping() const { return dropping_; }
  bool failed() const { return failed_; }
  std::string& unsent() { return unsent_; }
  // Sends what the socket takes of `p` now, after everything before it went
  // out; the bytes sent (0 when bytes before it wait), marking the answer
  // failed when the connection failed.
  size_t SendNow(const char* p, size_t n) {
    if (failed_ || !unsent_.empty()) return 0;
    const ssize_t got = SendSome(socket_, p, n);
    if (got < 0) failed_ = true;
    Count(got);
    return got < 0 ? 0 : static_cast<size_t>(got);
  }
  // The bytes sent, and when the first of them went out (none: never).
  size_t sent() const { return sent_; }
  std::chrono::steady_clock::time_point first_sent() const { return first_sent_; }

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
  void Count(ssize_t got) {
    if (got <= 0) return;
    if (sent_ == 0) first_sent_ = std::chrono::steady_clock::now();
    sent_ += static_cast<size_t>(got);
  }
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
      Count(got);
    }
    unsent_.append(p + sent, n - sent);
    return true;
  }

  Poco::Net::StreamSocket& socket_;
  std::string unsent_;
  bool dropping_ = false;
  bool failed_ = false;
  size_t sent_ = 0;
  std::chrono::steady_clock::time_point first_sent_ = std::chrono::steady_clock::time_point::max();
  char buf_[16384];
};

// The answer to one request, written straight to its connection as far as
// it takes it at once. Every answer states its length, so a client sees an
// answer cut short as cut.
class SocketResponse : public Poco::Net::HTTPServerResponse {
 public:
  explicit SocketResponse(Poco::Net::StreamSocket& socket) : buf_(socket), stream_(&buf_) {}

  void OmitBody() { omit_body_ = true; }
  // Sends what the socket takes now; false when the answer failed. What it
  // did not take is left to `c`: its own bytes, then the shared text from
  // where the socket stopped.
  bool Finish(Connection& c) {
    stream_.flush();
    c.own.swap(buf_.unsent());
    c.own_at = 0;
    if (text_ && text_at_ < text_->size()) {
      c.text = std::move(text_);
      c.text_at = text_at_;
    }
    // The client's progress is measured from the first byte sent.
    c.written = buf_.sent();
    c.total = c.written + c.own.size() + (c.text ? c.text->size() - c.text_at : 0);
    c.taken = 0;
    c.began = std::min(buf_.first_sent(), Clock::now());
    c.older = c.newer = Connection::Look{c.began, 0};
    return !buf_.failed();
  }
  // Answers with `text` as the body: the text itself is kept for the
  // client, not a copy, so every connection answered from one round shares
  // one copy.
  void SendText(std::shared_ptr<const std::string> text) {
    setContentLength64(static_cast<Poco::Int64>(text->size()));
    send();
    stream_.flush();
    if (buf_.dropping()) return;
    text_at_ = buf_.SendNow(text->data(), text->size());
    text_ = std::move(text);
  }

  std::ostream& send() override {
    if (sent_) throw Poco::IllegalStateException("the answer was sent already");
    if (getContentLength64() == UNKNOWN_CONTENT_LENGTH) {
      throw Poco::IllegalStateException("an answer must state its length");
    }
    sent_ = true;
    write(stream_);
    if (omit_body_) {
      stream_.flush();
      buf_.DropFromNowOn();
    }
    return stream_;
  }
  void sendBuffer(const void* buffer, std::size_t length) override {
    setContentLength64(static_cast<Poco::Int64>(length));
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
  std::shared_ptr<const std::string> text_;
  size_t text_at_ = 0;
  bool omit_body_ = false;
  bool sent_ = false;
};

// A request whose head the poll thread read: parsed by POCO from those
// bytes; what came after the head is its body stream.
class BufferedRequest : public Poco::Net::HTTPServerRequest {
 public:
  // Throws Poco::Net::MessageException for a head that is not HTTP.
  BufferedRequest(const Connection& c, SocketResponse& response, const Poco::Net::HTTPServerParams::Ptr& params)
      : connection_(c), response_(response), params_(params), body_(c.bytes.substr(c.head_size)) {
    std::istringstream head(c.bytes.substr(0, c.head_size));
    read(head);
    try {
      client_ = c.socket.peerAddress();
      server_ = c.socket.address();
    } catch (const Poco::Exception&) {
      // The peer is gone already; the answer will fail on its own.
    }
  }

  const Connection& connection() const { return connection_; }
  std::istream& stream() override { return body_; }
  const Poco::Net::SocketAddress& clientAddress() const override { return client_; }
  const Poco::Net::SocketAddress& serverAddress() const override { return server_; }
  const Poco::Net::HTTPServerParams& serverParams() const override { return *params_; }
  Poco::Net::HTTPServerResponse& response() const override { return response_; }
  bool secure() const override { return false; }

 private:
  const Connection& connection_;
  SocketResponse& response_;
  Poco::Net::HTTPServerParams::Ptr params_;
  std::istringstream body_;
  Poco::Net::SocketAddress client_;
  Poco::Net::SocketAddress server_;
};

// A request whose handling threw: 500, unless its answer has begun.
void AnswerFailure(SocketResponse& response) {
  if (response.sent()) return;
  SetErrorAnswer(response, Poco::Net::HTTPResponse::HTTP_INTERNAL_SERVER_ERROR);
  response.send();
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

void PrometheusEndpoint::Shared::Gather(Round& round) noexcept {
  BodyCall call(this);
  if (!call.entered()) {
    round.refused = true;
    return;
  }
  try {
    round.text = body();
  } catch (...) {
    round.error = std::current_exception();
  }
}

// On a request thread: answers the request; what the client does not take at
// once is left to the poll thread, so a request thread never waits on a
// client.
void PrometheusEndpoint::Shared::Serve(const ConnectionPtr& c) {
  SocketResponse response(c->socket);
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
    LogFailure(failure_log, "Prometheus endpoint request failed: ", &e);
    AnswerFailure(response);
  } catch (...) {
    LogFailure(failure_log, "Prometheus endpoint request failed: ", nullptr);
    AnswerFailure(response);
  }
  c->bytes = std::string();
  c->round.reset();
  if (!response.Finish(*c) || (c->own.empty() && !c->text) || !HandOverAnswer(c)) CloseHanded(c);
}

namespace {

// The poll thread: everything the endpoint does with its connections outside
// a request thread. It accepts them, keeps the connection cap, reads their
// heads and hands each whole one to the request threads, writes the rest of
// the answers their clients did not take at once, and cuts the connections
// whose head is late and the answers no client takes. Each step on one
// connection is its own unit of failure: one that fails is logged and that
// connection closed. Owns the listening socket, the connections whose head
// arrives and those whose answer it writes.
class PollLoop {
 public:
  PollLoop(std::shared_ptr<PrometheusEndpoint::Shared> shared, Poco::Net::ServerSocket listener,
           Poco::Net::StreamSocket wake)
      : shared_(std::move(shared)), listener_(std::move(listener)), wake_(std::move(wake)) {}

  void Run() {
    BlockSignals();
    while (!shared_->Stopping()) {
      try {
        Step();
        continue;
      } catch (const std::exception& e) {
        // A failed step, with no connection to blame.
        LogFailure(shared_->failure_log, "Prometheus endpoint poll failed: ", &e);
      } catch (...) {
        LogFailure(shared_->failure_log, "Prometheus endpoint poll failed: ", nullptr);
      }
      // What the failed step left undone (a wake-up it took, say) is done
      // by the next, after a rest: it does not wait for a new event.
      std::this_thread::sleep_for(kBackOff);
      retry_ = true;
    }
    while (!by_accept_.empty()) Close(by_accept_.front());
    while (!writing_.empty()) EndWriting(writing_.begin()->second);
    std::deque<ConnectionPtr> answers;
    ConnectionPtr cut;
    shared_->TakeHandedBack(&answers, &cut);
    for (const ConnectionPtr& c : answers) shared_->CloseHanded(c);
    CloseCut(std::move(cut));
    listener_.close();
  }

 private:
  // The connections already here come first, new ones last: a byte that
  // arrived before a new connection has moved its connection in the idle
  // order before the cap looks at it.
  void Step() {
    if (full_ && CanTakeOne()) {
      full_ = false;
      shared_->SetFull(false);
      listen_again_ = Clock::time_point();
    }
    Relisten();
    const Poco::Net::PollSet::SocketModeMap ready = poll_.poll(retry_ ? Poco::Timespan(0) : NextWait());
    retry_ = false;
    bool accept = false;
    for (const auto& [socket, mode] : ready) {
      if (socket == listener_) {
        accept = listening_;
      } else if (socket == wake_) {
        DrainWake();
      } else if (auto it = by_socket_.find(socket); it != by_socket_.end()) {
        Guarded(it->second, &PollLoop::Read);
      } else if (auto w = writing_.find(socket); w != writing_.end()) {
        Guarded(w->second, &PollLoop::Write);
      }
    }
    TakeHandedBack();
    CutLate();
    if (accept) Accept();
  }

  // Runs one step on `c`; a failure is logged and closes `c`.
  void Guarded(ConnectionPtr c, void (PollLoop::*step)(const ConnectionPtr&)) {
    try {
      (this->*step)(c);
      return;
    } catch (const std::exception& e) {
      LogFailure(shared_->failure_log, "Prometheus endpoint closes a connection after an error: ", &e);
    } catch (...) {
      LogFailure(shared_->failure_log, "Prometheus endpoint closes a connection after an error: ", nullptr);
    }
    if (c->reading) {
      Close(c);
    } else {
      EndWriting(c);
    }
  }

  Poco::Timespan NextWait() const {
    const Clock::time_point now = Clock::now();
    Clock::time_point next = std::min(now + kLongestPollWait, next_look_);
    if (!by_accept_.empty()) next = std::min(next, by_accept_.front()->deadline);
    if (!listening_ || !watching_wake_) next = std::min(next, listen_again_);
    // Rounded up, so the wait never ends just before what is due.
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count() + 1;
    return Poco::Timespan(std::max<int64_t>(ms, 0) * 1000);
  }

  // Puts the wake-up and the listening socket (back) in the poll set, at
  // first and after an accept's back-off; a failure is tried again after
  // another.
  void Relisten() {
    if ((listening_ && watching_wake_) || Clock::now() < listen_again_) return;
    try {
      if (!watching_wake_) {
        Watch(wake_);
        watching_wake_ = true;
      }
      if (!listening_) {
        Watch(listener_);
        listening_ = true;
      }
    } catch (const std::exception& e) {
      LogFailure(shared_->failure_log, "Prometheus endpoint cannot listen for a while: ", &e);
      listen_again_ = Clock::now() + kBackOff;
    }
  }
  // Puts `socket` in the poll set for reading. A failed add may have left it
  // in the kernel's set but not in POCO's, which a second add does not mend:
  // it is taken out first.
  void Watch(const Poco::Net::Socket& socket) {
    try {
      poll_.remove(socket);
    } catch (const Poco::Exception&) {
      // It was not there.
    }
    poll_.add(socket, Poco::Net::PollSet::POLL_READ);
  }
  // Rests the listening socket after an accept failed for want of
  // descriptors or memory.
  void RestListener() {
    listening_ = false;
    listen_again_ = Clock::now() + kBackOff;
    try {
      poll_.remove(listener_);
    } catch (const std::exception& e) {
      // Still polled: its readiness is ignored until the rest is over.
      LogFailure(shared_->failure_log, "Prometheus endpoint cannot rest its listening socket: ", &e);
    }
  }

  // One connection per step: the listening socket stays readable while
  // others wait. Room is made first: at the cap with no connection to close,
  // the listening socket leaves the poll set, and new connections wait in
  // the kernel's queue until one can be taken (a connection closes, or one
  // turns idle). The descriptor is taken by accept4 itself, close-on-exec,
  // so that no failure between the accept and the socket object leaks it.
  void Accept() {
    if (!shared_->Room() && !MakeRoom()) {
      StopListening();
      return;
    }
    const int fd = ::accept4(listener_.impl()->sockfd(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED || errno == EINTR) return;
      // Out of descriptors or memory: rest a while rather than spin.
      const int error = errno;
      LogQuietly([&] {
        LOG_LIMITED(shared_->accept_log.Take()) << "Prometheus endpoint cannot accept a connection: "
                                                << std::strerror(error);
      });
      RestListener();
      return;
    }
    try {
      Poco::Net::StreamSocket socket = Adopt(fd);
      try {
        Admit(socket);
      } catch (...) {
        socket.close();
        throw;
      }
    } catch (const std::exception& e) {
      LogFailure(shared_->failure_log, "Prometheus endpoint closes a connection after an error: ", &e);
    }
  }
  // At the cap with nothing to close: no connection is accepted until one
  // can be taken.
  void StopListening() {
    full_ = true;
    shared_->SetFull(true);
    listening_ = false;
    listen_again_ = Clock::time_point::max();
    try {
      poll_.remove(listener_);
    } catch (const std::exception& e) {
      // Still polled: its readiness is ignored until it is taken back.
      LogFailure(shared_->failure_log, "Prometheus endpoint cannot rest its listening socket: ", &e);
    }
    LogQuietly([&] {
      LOG_LIMITED(shared_->full_log.Take())
          << "Prometheus endpoint at its cap of " << shared_->cap
          << " connections, none of which may be closed now: new connections wait to be accepted";
    });
  }
  // Whether a connection could be taken now: there is room, or a connection
  // the cap may close.
  bool CanTakeOne() const { return shared_->Room() || !heads_.empty() || shared_->CanCutForSlot(); }

  // The socket object of an accepted descriptor; the descriptor is closed
  // should that fail.
  static Poco::Net::StreamSocket Adopt(int fd) {
    try {
      return Poco::Net::StreamSocket(new Poco::Net::StreamSocketImpl(fd));
    } catch (...) {
      ::close(fd);
      throw;
    }
  }

  // Takes the new connection in, or throws with nothing changed (the caller
  // closes it).
  void Admit(const Poco::Net::StreamSocket& socket) {
    auto c = std::make_shared<Connection>(socket);
    c->socket.setBlocking(false);
    std::list<ConnectionPtr> node{c};
    const auto placed = by_socket_.emplace(c->socket, c).first;
    try {
      heads_.MarkIdle(c->idle, c.get());
      try {
        poll_.add(c->socket, Poco::Net::PollSet::POLL_READ);
      } catch (...) {
        heads_.MarkBusy(c->idle);
        throw;
      }
    } catch (...) {
      by_socket_.erase(placed);
      throw;
    }
    c->deadline = Clock::now() + shared_->time_limit;
    c->by_accept = node.begin();
    by_accept_.splice(by_accept_.end(), node);
    c->reading = true;
    shared_->CountReading(1);
  }

  // At the cap: closes the connection idle longest, whether its head is
  // arriving or its answer waits untaken by a client that takes nothing;
  // else the whole requests waiting whose client hung up. False when every
  // connection has a request waiting or being served, or a client taking
  // its answer.
  bool MakeRoom() {
    const Clock::time_point head_since = heads_.empty() ? Clock::time_point::max() : heads_.oldest().since;
    if (shared_->CutForSlot(head_since)) {
      TakeHandedBack();
    } else if (!heads_.empty()) {
      Close(heads_.oldest().item->shared_from_this());
    } else if (shared_->DropHungUpWaiting() == 0) {
      return false;
    }
    LogQuietly([&] {
      LOG_LIMITED(shared_->cap_log.Take())
          << "Prometheus endpoint at its cap closes connections: of " << shared_->cap
          << ", the one whose client would hold it longest, or one whose client hung up";
    });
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
    heads_.MarkIdleAfresh(c->idle, c.get());
    const bool whole = c->Take(buf, static_cast<size_t>(n));
    if (whole && c->head_size <= kMaxHeadBytes) {
      HandOn(c);
    } else if (whole || c->bytes.size() > kMaxHeadBytes) {
      static const std::string kTooLong = ErrorAnswer(Poco::Net::HTTPResponse::HTTP_BAD_REQUEST);
      try {
        c->socket.sendBytes(kTooLong.data(), static_cast<int>(kTooLong.size()), MSG_NOSIGNAL | MSG_DONTWAIT);
      } catch (const Poco::Exception&) {
        // Closed below all the same.
      }
      Close(c);
    }
  }

  // Cuts each connection whose head is not whole by its deadline; when a
  // look is due, looks at the answers held (cutting those no client took a
  // byte of for the time limit).
  void CutLate() {
    const Clock::time_point now = Clock::now();
    while (!by_accept_.empty() && by_accept_.front()->deadline <= now) Close(by_accept_.front());
    if (now >= next_look_) {
      const Clock::time_point stall = shared_->Look(now);
      next_look_ = stall == Clock::time_point::max() ? stall : std::min(stall, now + kRateSpan / 2);
    }
    TakeHandedBack();
  }

  void DrainWake() {
    char drain[64];
    try {
      while (wake_.receiveBytes(drain, sizeof(drain)) > 0) {
      }
    } catch (const Poco::Exception&) {
      // Nothing more to read.
    }
  }
  // The answers left to this thread since it looked last are polled; those
  // cut meanwhile are closed.
  void TakeHandedBack() {
    std::deque<ConnectionPtr> answers;
    ConnectionPtr cut;
    shared_->TakeHandedBack(&answers, &cut);
    // New answers are looked at in this step.
    if (!answers.empty()) next_look_ = Clock::time_point();
    for (const ConnectionPtr& c : answers) Guarded(c, &PollLoop::StartWriting);
    CloseCut(std::move(cut));
  }
  void CloseCut(ConnectionPtr cut) {
    while (cut) {
      ConnectionPtr next = std::move(cut->next_cut);
      EndWriting(cut);
      cut = std::move(next);
    }
  }
  void StartWriting(const ConnectionPtr& c) {
    const auto placed = writing_.emplace(c->socket, c).first;
    try {
      poll_.add(c->socket, Poco::Net::PollSet::POLL_WRITE);
    } catch (...) {
      writing_.erase(placed);
      throw;
    }
  }
  // Writes what the socket takes now: the answer's own bytes, then its
  // text. The socket took more, so its client took bytes.
  void Write(const ConnectionPtr& c) {
    size_t sent = 0;
    if (!WriteSome(c->socket, c->own, &c->own_at, &sent) ||
        (c->own_at == c->own.size() && c->text && !WriteSome(c->socket, *c->text, &c->text_at, &sent))) {
      EndWriting(c);
      return;
    }
    const bool done = c->own_at == c->own.size() && (!c->text || c->text_at == c->text->size());
    if ((sent > 0 && !shared_->Wrote(c.get(), sent)) || done) EndWriting(c);
  }
  // Writes what the socket takes of `bytes` from `*at` on, moving `*at` and
  // adding to `*sent`; false when the connection failed.
  static bool WriteSome(Poco::Net::StreamSocket& socket, const std::string& bytes, size_t* at, size_t* sent) {
    const ssize_t n = SendSome(socket, bytes.data() + *at, bytes.size() - *at);
    if (n < 0) return false;
    *at += static_cast<size_t>(n);
    *sent += static_cast<size_t>(n);
    return true;
  }
  // The answer was taken, failed, or was cut: the connection is closed.
  void EndWriting(ConnectionPtr c) {
    try {
      poll_.remove(c->socket);
    } catch (const std::exception&) {
      // Not in the poll set.
    }
    writing_.erase(c->socket);
    shared_->CloseHanded(c);
  }

  // Takes the connection out of this thread's hands while its head arrives;
  // once only.
  void Release(const ConnectionPtr& c) {
    if (!c->reading) return;
    c->reading = false;
    try {
      poll_.remove(c->socket);
    } catch (const std::exception&) {
      // Not in the poll set.
    }
    by_accept_.erase(c->by_accept);
    heads_.MarkBusy(c->idle);
    by_socket_.erase(c->socket);
    shared_->CountReading(-1);
  }
  void Close(ConnectionPtr c) {
    Release(c);
    c->socket.close();
  }
  // The head is whole: the connection goes to the request threads. Should
  // that fail, the step's failure closes it.
  void HandOn(const ConnectionPtr& c) {
    Release(c);
    c->arrived = Clock::now();
    if (!shared_->Queue(c)) c->socket.close();
  }

  std::shared_ptr<PrometheusEndpoint::Shared> shared_;
  Poco::Net::ServerSocket listener_;
  Poco::Net::StreamSocket wake_;
  Poco::Net::PollSet poll_;
  // Whether the listening socket and the wake-up are in the poll set; when
  // not, they are put (back) at listen_again_.
  bool listening_ = false;
  bool watching_wake_ = false;
  Clock::time_point listen_again_;
  // Whether the listening socket is out of the poll set because the cap is
  // reached with no connection to close.
  bool full_ = false;
  // The connections whose head is arriving: by accept (so by deadline), by
  // their last byte (idle longest first), and by socket.
  std::list<ConnectionPtr> by_accept_;
  IdleOrder heads_;
  std::map<Poco::Net::Socket, ConnectionPtr> by_socket_;
  // The connections whose answer this thread writes, by socket, and when
  // the answers held are to be looked at next (max() for none held).
  std::map<Poco::Net::Socket, ConnectionPtr> writing_;
  Clock::time_point next_look_ = Clock::time_point::max();
  bool retry_ = false;  // the last step failed: the next polls without waiting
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
  counts.held = static_cast<size_t>(std::distance(shared_->untaken.begin(), shared_->untaken.end()));
  counts.unsent_bytes = shared_->unsent_bytes;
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
      // Every request here is one the poll thread read.
      const auto& buffered = dynamic_cast<const BufferedRequest&>(request);
      const std::shared_ptr<const Round> round = shared->RoundFor(buffered.connection());
      if (round->refused) {
        static const std::string kUnavailable = "503 Service Unavailable";
        response.setStatusAndReason(Poco::Net::HTTPResponse::HTTP_SERVICE_UNAVAILABLE);
        response.sendBuffer(kUnavailable.data(), kUnavailable.size());
        return;
      }
      if (round->error) std::rethrow_exception(round->error);
      response.setStatus(Poco::Net::HTTPResponse::HTTP_OK);
      response.setContentType("text/plain");
      // Every request is answered through the endpoint's own response.
      dynamic_cast<SocketResponse&>(response).SendText(std::shared_ptr<const std::string>(round, &round->text));
    } else {
      LOG_LIMITED(shared->wrong_path_log.Take())
          << "Prometheus endpoint uri not match, request uri: " << common::EscapeForLog(request.getURI())
          << ", endpoint uri: " << shared->uri;
      static const std::string kNotFound = "404 Not Found";
      response.setStatusAndReason(Poco::Net::HTTPResponse::HTTP_NOT_FOUND);
      response.sendBuffer(kNotFound.data(), kNotFound.size());
    }
  };
  // The time limit of a head, and of an answer's client taking no byte; zero
  // is taken as 1 ms, never as no limit.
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
  poll_thread_ = std::thread([loop = std::make_shared<PollLoop>(shared_, listener, wake.second)] { loop->Run(); });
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
