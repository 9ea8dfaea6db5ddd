#include "common/metrics/embedded_metrics/prometheus_endpoint.h"

#include <glog/logging.h>
#include <linux/sockios.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <Poco/Exception.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/PollSet.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/ServerSocketImpl.h>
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
#include "common/metrics/embedded_metrics/answer_judge.h"
#include "common/common_flags.h"
#include "common/string_util.h"
#include "platform/sockline/idle_order.h"
#include "platform/sockline/socket_file.h"
#include "platform/sockline/wire.h"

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

// How often the poll thread looks at what each client took of its answer
// (the rule's samples), and how often a request waiting for room asks again.
constexpr std::chrono::milliseconds kLookEvery = AnswerJudge::kLookEvery;
constexpr std::chrono::milliseconds kAskAgain = kLookEvery / 2;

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
  uint64_t number = 0;       // set before it is shared: its text's key in Shared::judge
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
  Clock::time_point arrived;  // when the whole head was there
  // Guarded by Shared::mu: taken by a request thread and not yet past the
  // choice of its round (counted in Shared::unrounded).
  bool unrounded = false;
  // The rest of the answer: filled by the request thread, written by the
  // poll thread. Its own bytes (the head, a small body) go first, then the
  // text it shares with every connection answered from the same round.
  std::string own;
  size_t own_at = 0;  // how much of `own` went out
  std::shared_ptr<const std::string> text;
  size_t text_at = 0;  // how much of `text` went out
  // Its place in the poll thread's order of heads arriving, idle since the
  // last byte.
  IdleOrder::Place idle;
  // When its wait for room ends: set by the request thread at its first
  // wait, so that all its waits together last at most the time limit.
  Clock::time_point room_deadline = Clock::time_point::max();
  // What went out of its answer, and its bytes in all: set by the request
  // thread at the hand-over, then guarded by Shared::mu. Its answer's room,
  // and the rule's view of its client, are kept in Shared::judge.
  size_t total = 0;
  size_t written = 0;
  bool hung_up = false;  // guarded by Shared::mu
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

  // The repeated lines, each kind within its own limit: the failures a
  // client can cause (a request, a connection) never hold back the line
  // about the endpoint's own poll or listening socket.
  base::LimitedLine request_failure_log{google::GLOG_ERROR, "Prometheus endpoint request failed: ", kLogInterval};
  base::LimitedLine connection_failure_log{google::GLOG_ERROR,
                                           "Prometheus endpoint closes a connection after an error: ", kLogInterval};
  base::LimitedLine poll_failure_log{google::GLOG_ERROR, "Prometheus endpoint poll failed: ", kLogInterval};
  base::LimitedLine listen_failure_log{google::GLOG_ERROR, "Prometheus endpoint cannot ", kLogInterval};
  base::LimitedLine room_log{google::GLOG_WARNING, "Prometheus endpoint cuts answers for room ", kLogInterval};
  base::LimitedLine no_room_log{google::GLOG_WARNING, "Prometheus endpoint answers 503: no room ", kLogInterval};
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
  // Guarded by mu: the answers held for their clients (from the room made
  // for them until they are taken, fail or are cut), their room and the
  // rule for whom to cut. Set by Start before the threads start.
  AnswerJudge judge{{}};
  // Guarded by mu: answers handed over that the poll thread has not taken
  // yet, and answers cut that it has not closed yet (linked by next_cut).
  std::deque<ConnectionPtr> outgoing;
  ConnectionPtr cut;
  // Guarded by mu: the round being gathered, and the round gathered last,
  // kept while requests that may share it (those that arrived before it
  // ended) wait for a thread or have not chosen their round yet; and how
  // many of the latter there are.
  std::shared_ptr<Round> gathering;
  std::shared_ptr<const Round> last;
  size_t unrounded = 0;
  uint64_t rounds = 0;  // guarded by mu: the rounds begun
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
  // The poll thread stops accepting: marks the endpoint full, unless a
  // connection closed since the poll thread found no room (then false, and
  // it accepts). Judged and marked under one lock, so that every close after
  // it sees the mark and wakes the poll thread.
  bool MarkFullUnlessRoom() {
    std::lock_guard<std::mutex> lock(mu);
    if (reading + handed.size() < cap) return false;
    full = true;
    return true;
  }
  // The poll thread accepts again.
  void ClearFull() {
    std::lock_guard<std::mutex> lock(mu);
    full = false;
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

  // From a request thread, before the first byte of an answer with the
  // text of `round`: room for the text is made by the rule (AnswerJudge),
  // waiting for clients that may not be cut, and held for `c` from now.
  // False when no room could be made within `c`'s time limit (the caller
  // answers 503) or the stop began. May throw std::bad_alloc; nothing is
  // held then.
  bool ReserveRoom(Connection& c, const Round& round) {
    uint64_t cuts = 0;
    bool reserved = false;
    bool refused = false;
    {
      std::unique_lock<std::mutex> lock(mu);
      reserved = WaitForRoomLocked(lock, round.number, round.text.size(), RoomDeadline(c), &cuts);
      if (reserved) judge.Begin(&c, round.number, round.text.size());
      refused = !reserved && !stopping;
    }
    LogRoomCuts(cuts);
    if (refused) LogNoRoom();
    return reserved;
  }
  // From a request thread: the rest of the answer goes to the poll thread,
  // which writes it as the client takes it; the rule's clock for it starts
  // now. False once the stop began (the caller closes the connection). May
  // throw std::bad_alloc; nothing changed then.
  bool HandOverAnswer(const ConnectionPtr& c) {
    {
      std::lock_guard<std::mutex> lock(mu);
      if (stopping) return false;
      const Clock::time_point now = Clock::now();
      outgoing.push_back(c);
      try {
        judge.Answer(c.get(), c->own.size() - c->own_at, c->total, TakenLocked(c.get()), now);
      } catch (...) {
        outgoing.pop_back();
        throw;
      }
    }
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
    if (!judge.Holds(c)) return false;
    c->written += sent;
    judge.Wrote(c, Clock::now());
    return true;
  }
  // On the poll thread, every kLookEvery: looks at what each client took,
  // cuts every answer whose client took no byte for the time limit, and
  // wakes the requests waiting for room. Returns when the next answer is
  // due to be cut (max() for none).
  Clock::time_point Look(Clock::time_point now) {
    std::lock_guard<std::mutex> lock(mu);
    LookLocked(now);
    for (AnswerJudge::Id id : judge.CutLate(now)) CutLocked(Of(id));
    room.notify_all();
    return judge.NextLate();
  }
  // On the poll thread, at the cap: cuts the answer whose client would hold
  // its connection longest, if the rule lets it go, and it comes before a
  // head idle since `head_since` (max() for none: a head takes nothing, like
  // a client taking nothing). Judged by the step's look, taken before the
  // step's writes. False when there is none such.
  bool CutForSlot(Clock::time_point head_since) {
    std::lock_guard<std::mutex> lock(mu);
    const std::optional<AnswerJudge::Id> cut_one = judge.CutForSlot(Clock::now(), head_since);
    if (cut_one) CutLocked(Of(*cut_one));
    return cut_one.has_value();
  }
  // On the poll thread: whether an answer is held that the rule lets go for
  // a slot (the cap could close it), by the step's look.
  bool CanCutForSlot() const {
    std::lock_guard<std::mutex> lock(mu);
    return judge.CanCutForSlot(Clock::now());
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
      DropLastIfUnwantedLocked();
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
      RoundChosenLocked(*c);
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
  std::shared_ptr<const Round> RoundFor(Connection& c) {
    std::unique_lock<std::mutex> lock(mu);
    // A request that arrived while the last round was gathered shares it,
    // however late its thread comes here.
    std::shared_ptr<const Round> shared = last && c.arrived < last->ended ? last : nullptr;
    RoundChosenLocked(c);
    if (shared) return shared;
    if (gathering) {
      std::shared_ptr<const Round> round = gathering;
      gathered.wait(lock, [&round] { return round->done; });
      return round;
    }
    auto round = std::make_shared<Round>();
    round->number = ++rounds;
    gathering = round;
    // Room for its text is made before it is gathered, judged by the size
    // of the last (requests that come meanwhile share it). Should that fail
    // for want of memory, the room for the real text is made all the same.
    uint64_t cuts = 0;
    bool room_made = true;
    try {
      room_made = WaitForRoomLocked(lock, AnswerJudge::kNoText, last_text_bytes, RoomDeadline(c), &cuts);
    } catch (const std::bad_alloc&) {
    }
    lock.unlock();
    LogRoomCuts(cuts);
    if (room_made) {
      Gather(*round);
    } else {
      if (!Stopping()) LogNoRoom();
      round->refused = true;
    }
    lock.lock();
    round->done = true;
    round->ended = Clock::now();
    if (room_made) last_text_bytes = round->text.size();
    gathering.reset();
    // Requests waiting, or taken but not here yet, arrived before it ended:
    // they share it.
    last = round;
    DropLastIfUnwantedLocked();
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
        c->unrounded = true;
        ++unrounded;
      }
      try {
        Serve(c);
      } catch (const std::exception& e) {
        LogFailure(request_failure_log, "Prometheus endpoint request failed: ", &e);
        CloseHanded(c);
      } catch (...) {
        LogFailure(request_failure_log, "Prometheus endpoint request failed: ", nullptr);
        CloseHanded(c);
      }
    }
  }

 private:
  // Caller holds mu. `c` has chosen its round, or will choose none.
  void RoundChosenLocked(Connection& c) {
    if (!c.unrounded) return;
    c.unrounded = false;
    --unrounded;
    DropLastIfUnwantedLocked();
  }
  // Caller holds mu. The last round's text is let go once no request that
  // may share it is left (requests that come later arrive after it ended).
  void DropLastIfUnwantedLocked() {
    if (waiting.empty() && unrounded == 0) last.reset();
  }
  // Chooses no round for `c` (a request for another path, one that failed).
  void RoundChosen(Connection& c) {
    std::lock_guard<std::mutex> lock(mu);
    RoundChosenLocked(c);
  }

  static Connection* Of(AnswerJudge::Id id) { return static_cast<Connection*>(const_cast<void*>(id)); }

  // Caller holds mu; `c`'s answer is held. What its client has taken: what
  // went out less what waits in the socket, unless it hung up (which drops
  // what waits; marked in `hung_up`). `*drained`: none of it waits there.
  size_t TakenLocked(Connection* c, bool* drained = nullptr) {
    c->hung_up = c->hung_up || PeerHungUp(c->fd(), 0);
    const int queued = c->hung_up ? -1 : OutQueue(c->fd());
    if (drained != nullptr) *drained = queued == 0;
    return queued >= 0 ? c->written - std::min(c->written, static_cast<size_t>(queued)) : 0;
  }
  // Caller holds mu. Tells the rule what each client whose answer was
  // handed over has taken by now (the others are their request thread's
  // until then).
  void LookLocked(Clock::time_point now) {
    for (AnswerJudge::Id id : judge.Answered()) {
      Connection* c = Of(id);
      bool drained = false;
      const size_t taken = TakenLocked(c, &drained);
      if (c->hung_up) judge.HungUp(id);
      judge.Took(id, taken, now, drained && c->written < c->total);
    }
  }
  // When `c`'s wait for room ends: the time limit from its first wait.
  Clock::time_point RoomDeadline(Connection& c) const {
    if (c.room_deadline == Clock::time_point::max()) c.room_deadline = Clock::now() + time_limit;
    return c.room_deadline;
  }
  // Caller holds mu through `lock`. Makes room for `bytes` of `text`
  // (kNoText: a text not gathered yet) by the rule, cutting what it cuts
  // (counted in `cuts`) and waiting as it says, until `deadline` at most.
  // True when the answer may go on; false when the rule refuses it at the
  // deadline, or at the stop.
  bool WaitForRoomLocked(std::unique_lock<std::mutex>& lock, AnswerJudge::TextKey text, size_t bytes,
                         Clock::time_point deadline, uint64_t* cuts) {
    for (;;) {
      if (stopping) return false;
      const Clock::time_point now = Clock::now();
      if (!judge.Fits(text, bytes)) LookLocked(now);
      const AnswerJudge::Room made = judge.MakeRoom(text, bytes, now, deadline);
      for (AnswerJudge::Id id : made.cut) CutLocked(Of(id));
      *cuts += made.cut.size();
      if (!made.cut.empty()) Wake();
      if (made.kind != AnswerJudge::Room::kWait) return made.kind == AnswerJudge::Room::kGo;
      room.wait_until(lock, std::min(deadline, now + kAskAgain));
    }
  }
  void LogRoomCuts(uint64_t cuts) {
    if (cuts == 0) return;
    LogQuietly([&] {
      LOG_LIMITED(room_log.Take()) << "Prometheus endpoint cuts answers for room: " << cuts
                                   << " cut of those whose clients would hold them longest (room of "
                                   << (kPrometheusMaxUnsentAnswerBytes >> 20)
                                   << " MiB; none would be done within the time limit)";
    });
  }
  void LogNoRoom() {
    LogQuietly([&] {
      LOG_LIMITED(no_room_log.Take())
          << "Prometheus endpoint answers 503: no room for another answer within the time limit (room of "
          << (kPrometheusMaxUnsentAnswerBytes >> 20)
          << " MiB, held by clients that will be done within the time limit or wait on the endpoint)";
    });
  }
  // Caller holds mu. The answer's bytes are given back (its text's when it
  // was the last to hold it).
  void GiveBackLocked(Connection* c) {
    if (judge.End(c)) room.notify_all();
  }
  // Caller holds mu; the rule ended `c`'s answer. The poll thread closes it.
  void CutLocked(Connection* c) {
    room.notify_all();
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
  // The bytes sent.
  size_t sent() const { return sent_; }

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
    if (got > 0) sent_ += static_cast<size_t>(got);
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
  char buf_[16384];
};

// The answer to one request, written straight to its connection as far as
// it takes it at once. Every answer states its length, so a client sees an
// answer cut short as cut.
class SocketResponse : public Poco::Net::HTTPServerResponse {
 public:
  explicit SocketResponse(Poco::Net::StreamSocket& socket) : buf_(socket), stream_(&buf_) {}

  void OmitBody() { omit_body_ = true; }
  bool omits_body() const { return omit_body_; }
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
    c.written = buf_.sent();
    c.total = c.written + c.own.size() + (c.text ? c.text->size() - c.text_at : 0);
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
  BufferedRequest(Connection& c, SocketResponse& response, const Poco::Net::HTTPServerParams::Ptr& params)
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

  Connection& connection() const { return connection_; }
  std::istream& stream() override { return body_; }
  const Poco::Net::SocketAddress& clientAddress() const override { return client_; }
  const Poco::Net::SocketAddress& serverAddress() const override { return server_; }
  const Poco::Net::HTTPServerParams& serverParams() const override { return *params_; }
  Poco::Net::HTTPServerResponse& response() const override { return response_; }
  bool secure() const override { return false; }

 private:
  Connection& connection_;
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
    LogFailure(request_failure_log, "Prometheus endpoint request failed: ", &e);
    AnswerFailure(response);
  } catch (...) {
    LogFailure(request_failure_log, "Prometheus endpoint request failed: ", nullptr);
    AnswerFailure(response);
  }
  c->bytes = std::string();
  RoundChosen(*c);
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
        LogFailure(shared_->poll_failure_log, "Prometheus endpoint poll failed: ", &e);
      } catch (...) {
        LogFailure(shared_->poll_failure_log, "Prometheus endpoint poll failed: ", nullptr);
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
  // order before the cap looks at it. The step's look at the answers comes
  // before its writes, which refill the sockets of the clients that wait on
  // the endpoint.
  void Step() {
    Relisten();
    const Poco::Net::PollSet::SocketModeMap ready = poll_.poll(retry_ ? Poco::Timespan(0) : NextWait());
    retry_ = false;
    const bool accept = listening_ && ready.count(listener_) != 0;
    const Clock::time_point now = Clock::now();
    if (now >= next_look_ || ((accept || full_) && !shared_->Room())) Look(now);
    for (const auto& [socket, mode] : ready) {
      if (socket == wake_) {
        DrainWake();
      } else if (auto it = by_socket_.find(socket); it != by_socket_.end()) {
        Guarded(it->second, &PollLoop::Read);
      } else if (auto w = writing_.find(socket); w != writing_.end()) {
        Guarded(w->second, &PollLoop::Write);
      }
    }
    TakeHandedBack();
    CutLateHeads();
    if (full_ && CanTakeOne()) {
      full_ = false;
      shared_->ClearFull();
      listen_again_ = Clock::time_point();
    }
    if (accept) Accept();
  }

  // Runs one step on `c`; a failure is logged and closes `c`.
  void Guarded(ConnectionPtr c, void (PollLoop::*step)(const ConnectionPtr&)) {
    try {
      (this->*step)(c);
      return;
    } catch (const std::exception& e) {
      LogFailure(shared_->connection_failure_log, "Prometheus endpoint closes a connection after an error: ", &e);
    } catch (...) {
      LogFailure(shared_->connection_failure_log, "Prometheus endpoint closes a connection after an error: ", nullptr);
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
      LogFailure(shared_->listen_failure_log, "Prometheus endpoint cannot listen for a while: ", &e);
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
      LogFailure(shared_->listen_failure_log, "Prometheus endpoint cannot rest its listening socket: ", &e);
    }
  }

  // One connection per step: the listening socket stays readable while
  // others wait. Room is made first: at the cap with no connection to close,
  // the listening socket leaves the poll set, and new connections wait in
  // the kernel's queue until one can be taken (a connection closes, or a
  // look finds one the rule lets go). The descriptor is taken by accept4 itself, close-on-exec,
  // so that no failure between the accept and the socket object leaks it.
  void Accept() {
    if (!shared_->Room() && !MakeRoom() && StopListening()) return;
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
      LogFailure(shared_->connection_failure_log, "Prometheus endpoint closes a connection after an error: ", &e);
    }
  }
  // At the cap with nothing to close: no connection is accepted until one
  // can be taken. False when a connection closed meanwhile: the caller
  // accepts into its slot.
  bool StopListening() {
    if (!shared_->MarkFullUnlessRoom()) return false;
    full_ = true;
    listening_ = false;
    listen_again_ = Clock::time_point::max();
    try {
      poll_.remove(listener_);
    } catch (const std::exception& e) {
      // Still polled: its readiness is ignored until it is taken back.
      LogFailure(shared_->listen_failure_log, "Prometheus endpoint cannot rest its listening socket: ", &e);
    }
    LogQuietly([&] {
      LOG_LIMITED(shared_->full_log.Take())
          << "Prometheus endpoint at its cap of " << shared_->cap
          << " connections, none of which may be closed now: new connections wait to be accepted";
    });
    return true;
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

  // At the cap: closes the connection the rule lets go first: the answer
  // whose client would hold its slot longest, past the time limit (of
  // those taking nothing, the one idle longest), or a head still arriving
  // when it has been idle longer or the answer is still being taken; else
  // the whole requests waiting whose client hung up. False when none of
  // these is there: every connection has a request waiting or being served,
  // or a client the rule does not let go.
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

  // Looks at the answers held, cutting those no client took a byte of for
  // the time limit.
  void Look(Clock::time_point now) {
    const Clock::time_point stall = shared_->Look(now);
    next_look_ = stall == Clock::time_point::max() ? stall : std::min(stall, now + kLookEvery);
  }
  // Cuts each connection whose head is not whole by its deadline, and closes
  // the answers cut meanwhile.
  void CutLateHeads() {
    const Clock::time_point now = Clock::now();
    while (!by_accept_.empty() && by_accept_.front()->deadline <= now) Close(by_accept_.front());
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

// A server socket made of a listening descriptor.
class AdoptedServerSocketImpl : public Poco::Net::ServerSocketImpl {
 public:
  explicit AdoptedServerSocketImpl(int fd) { reset(fd); }
};
class AdoptedServerSocket : public Poco::Net::ServerSocket {
 public:
  explicit AdoptedServerSocket(int fd) : Poco::Net::ServerSocket(new AdoptedServerSocketImpl(fd), true) {}
};

// Listens on the Unix-domain socket bound at `path` with mode 0660
// (sockline::ListenAtPath: starts sharing the path take turns). A socket left
// at the path by an earlier run (nobody listens on it) is removed first;
// anything else there, a socket that accepts connections included, is kept
// and makes the start fail, as does a lock on the path that another process
// holds past sockline::kLockWaitBound.
Poco::Net::ServerSocket BindUnixSocket(const std::string& path) {
  sockline::ListenStep step = sockline::ListenStep::kNone;
  const int fd = sockline::ListenAtPath(path, 0660, 64, false, &step);
  if (fd >= 0) return AdoptedServerSocket(fd);
  switch (step) {
    case sockline::ListenStep::kNotASocket:
      throw Poco::Net::NetException("path exists and is not a socket: " + path);
    case sockline::ListenStep::kLiveSocket:
      throw Poco::Net::NetException("a socket that accepts connections is at the path, kept: " + path);
    case sockline::ListenStep::kStaleSocket:
      throw Poco::Net::NetException("cannot remove stale socket " + path + ": " + sockline::ErrorText(-fd), -fd);
    default: {
      // A lock held past the wait, or a lock file refused, is named.
      const std::string lock = sockline::LockFailureText(path, step, -fd);
      if (!lock.empty()) throw Poco::Net::NetException(lock, -fd);
      throw Poco::Net::NetException("cannot listen on " + path + " (" + sockline::ListenStepName(step) +
                                        "): " + sockline::ErrorText(-fd),
                                    -fd);
    }
  }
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
  counts.held = shared_->judge.answers();
  counts.unsent_bytes = shared_->judge.held_bytes();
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
      // Every request here is one the poll thread read, answered through
      // the endpoint's own response.
      auto& buffered = dynamic_cast<BufferedRequest&>(request);
      auto& answer = dynamic_cast<SocketResponse&>(response);
      const std::shared_ptr<const Round> round = shared->RoundFor(buffered.connection());
      // The room for the text is made before its first byte goes out.
      if (round->refused || (!round->error && !answer.omits_body() &&
                             !shared->ReserveRoom(buffered.connection(), *round))) {
        static const std::string kUnavailable = "503 Service Unavailable";
        response.setStatusAndReason(Poco::Net::HTTPResponse::HTTP_SERVICE_UNAVAILABLE);
        response.sendBuffer(kUnavailable.data(), kUnavailable.size());
        return;
      }
      if (round->error) std::rethrow_exception(round->error);
      response.setStatus(Poco::Net::HTTPResponse::HTTP_OK);
      response.setContentType("text/plain");
      answer.SendText(std::shared_ptr<const std::string>(round, &round->text));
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
  shared_->judge = AnswerJudge({shared_->time_limit, kPrometheusMaxUnsentAnswerBytes});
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
