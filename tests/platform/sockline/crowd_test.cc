// Crowds of clients that hold the control socket's connections and input
// room badly, each beside the honest clients it could cost something: small
// requests on new connections at the connection cap, a kept connection that
// sends a heartbeat every 100 ms, and a large request sent in one go within
// the cap. One row per kind of crowd; every row ends with the server holding
// nothing once every client has left.
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <atomic>
#include <chrono>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/sockline/room_lines.h"
#include "tests/platform/sockline/test_util.h"

namespace {

using sockline::BlockingClient;
using sockline::Connection;
using namespace sockline_test;

constexpr size_t kMiB = size_t{1} << 20;
constexpr size_t kBigReply = 2 * kMiB;
// The cap of the rows at the cap, and the crowd there: more than the cap.
constexpr size_t kCap = 40;
constexpr int kCrowdAtCap = 48;
// The crowd within the cap: enough that serving it a pace window at a time
// would take minutes.
constexpr int kCrowdWithinCap = 90;
// An honest request beside a crowd is waited for this long at most. How
// long each took is printed; each kind of crowd also has a bound of its own
// (CrowdKind::honest_bound_ms), a few times what the slowest took on a
// machine busy four times over, which only a crowd that holds honest
// requests up for good (or for minutes) passes. A crowd whose requests are
// answered is held to the line's turns instead (CrowdKind::judged_by_turns),
// which no machine's speed changes.
constexpr int kHonestWaitMs = 120000;
// While an honest request waits, the line lets each process of a crowd have
// one request a turn, and the request needs a few turns (its first
// socketful, then the rest); besides, requests read whole as room was free
// when it came may be answered: a few times the room's worth of requests of
// the largest size.
constexpr int kMostTurns = 4;
constexpr int kMostReadAside = 16;
// The bound of a kind that names none.
constexpr int kHonestBoundMs = 30000;

// Answers "big" with kBigReply bytes, "reply<n>" with n bytes, "hold..."
// once `gate` opens, and every other request with its size.
// Counts in `largest` (when given) the requests of the largest size it
// answered.
std::shared_ptr<sockline::Handler> CrowdHandler(Gate* gate, std::atomic<int>* largest = nullptr) {
  return std::make_shared<FnHandler>([gate, largest](std::shared_ptr<Connection> c, char* data, size_t n) {
    if (n == 3 && std::string(data, 3) == "big") return c->Send(std::string(kBigReply, 'b')) == 0;
    if (n >= 5 && std::string(data, 5) == "reply") {
      return c->Send(std::string(std::stoul(std::string(data + 5, n - 5)), 'r')) == 0;
    }
    if (n >= 4 && std::string(data, 4) == "hold") gate->Wait();
    if (largest != nullptr && n == sockline::kMaxFrameBytes) ++*largest;
    return c->Send(std::to_string(n)) == 0;
  });
}

// The room large requests may take, held: three requests of the largest
// size in handlers that wait on a gate, and a fourth sent in one go that
// waits in the line for room, the first part of it read. Let go (the gate
// opened, every reply read) when it ends. At the cap the fourth, a waiter
// whose client can send nothing more, is idle like any other and may be
// closed for a new connection.
class HeldRoom {
 public:
  HeldRoom(const std::string& path, Gate* gate, const sockline::Pollers& set) : gate_(gate) {
    held_ = HoldInHandlers(path, gate, 3);
    waiting_ = ConnectWide(path);
    writer_ = std::thread([this] {
      sent_ = waiting_ >= 0 && WriteAll(waiting_, Frame(std::string(sockline::kMaxFrameBytes, 'w')));
    });
    EXPECT_TRUE(WaitsBehindThreeHeld(set)) << "the fourth request never waited";
  }
  ~HeldRoom() {
    gate_->Open();
    writer_.join();
    std::string reply;
    for (int fd : held_) EXPECT_TRUE(ReadFrame(fd, &reply));
    if (sent_.load()) ReadFrame(waiting_, &reply);
    for (int fd : held_) close(fd);
    if (waiting_ >= 0) close(waiting_);
  }

 private:
  Gate* const gate_;
  std::vector<int> held_;
  int waiting_ = -1;
  std::atomic<bool> sent_{false};
  std::thread writer_;
};

// The first `bytes` of a request of `body` bytes.
std::string Part(size_t body, size_t bytes) {
  std::string part(sockline::kFrameHeaderBytes, '\0');
  sockline::EncodeFrameHeader(static_cast<uint32_t>(body), &part[0]);
  part.resize(bytes, 'c');
  return part;
}

// A new connection that has sent `bytes`, or -1.
int JoinWith(const std::string& path, const std::string& bytes) {
  const int fd = RawConnect(path);
  if (fd < 0) return -1;
  if (!WriteAll(fd, bytes)) {
    close(fd);
    return -1;
  }
  return fd;
}

// One member of a crowd: its connection and what it sent of its request.
struct Member {
  int fd = -1;
  size_t sent = 0;
  int phase = 0;  // where a member that changes what it does stands
};

// One kind of crowd: how a member joins, and what it does every `tick_ms`
// after (false once the server closed it).
struct CrowdKind {
  const char* what = "";
  std::function<Member(const std::string&)> join;
  int tick_ms = 0;
  std::function<bool(Member&)> tick;
  // Members closed by the server connect again at once.
  bool reconnects = false;
  // Its members are honest: each is answered.
  bool honest = false;
  // How many there are within the cap (kCrowdWithinCap unless set), and
  // whether the kind is a row at the cap too.
  int within_cap = kCrowdWithinCap;
  bool at_cap = true;
  // How long an honest request beside it may take at most (see
  // kHonestBoundMs).
  int honest_bound_ms = kHonestBoundMs;
  // Its members send requests of the largest size back to back and take
  // their replies: an honest request beside it is judged by how many of
  // them are answered while it waits (kMostTurns a process, and
  // kMostReadAside), not by the time it takes.
  bool judged_by_turns = false;
  // Within the cap, the members are spread over this many processes.
  int processes = 1;
};

bool SendByte(Member& m) { return !ShutDownByServer(m.fd) && WriteAll(m.fd, "x", 1000); }

// Sends what the socket takes at once of `bytes` past what `m` sent; false
// when the server closed it.
bool SendSome(Member& m, const std::string& bytes, size_t upto) {
  if (ShutDownByServer(m.fd)) return false;
  while (m.sent < upto) {
    const ssize_t n = send(m.fd, bytes.data() + m.sent, upto - m.sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    if (n <= 0) return false;
    m.sent += static_cast<size_t>(n);
  }
  return true;
}

// A request of the largest size, to be sent a part at a time; made on first
// use (the kinds are listed where no crowd runs).
const std::string& WholeRequest() {
  static const std::string whole = Part(sockline::kMaxFrameBytes, sockline::kFrameHeaderBytes + sockline::kMaxFrameBytes);
  return whole;
}

CrowdKind Kind(const char* what, std::function<Member(const std::string&)> join, int tick_ms = 0,
               std::function<bool(Member&)> tick = nullptr) {
  CrowdKind kind;
  kind.what = what;
  kind.join = std::move(join);
  kind.tick_ms = tick_ms;
  kind.tick = std::move(tick);
  return kind;
}

std::vector<CrowdKind> Kinds() {
  const size_t large = sockline::kMaxFrameBytes;
  const auto sends = [](std::string bytes) {
    return [bytes](const std::string& path) { return Member{JoinWith(path, bytes), bytes.size()}; };
  };
  const auto opens = [](const std::string& path) { return Member{RawConnect(path), 0}; };
  std::vector<CrowdKind> kinds;
  kinds.push_back(Kind("stop after 2 bytes of a length", sends(Part(large, 2))));
  kinds.push_back(Kind("stop after the length", sends(Part(large, 4))));
  kinds.push_back(Kind("stop within their first 64 KiB", sends(Part(large, 30 * 1024))));
  kinds.push_back(Kind("stop after 64 KiB", sends(Part(large, 68 * 1024))));
  CrowdKind thousand = Kind("stop after 68 KiB, a thousand of them (together past the room)", sends(Part(large, 68 * 1024)));
  thousand.within_cap = 1000;
  thousand.at_cap = false;
  kinds.push_back(thousand);
  kinds.push_back(Kind("stop after 136 KiB (ready)", sends(Part(large, 136 * 1024))));
  kinds.push_back(Kind("136 KiB, then a byte every second", sends(Part(large, 136 * 1024)), 1000, SendByte));
  CrowdKind steps = Kind("136 KiB, then 128 KiB every 5 s", sends(Part(large, 136 * 1024)), 5000, [](Member& m) {
    const std::string& whole = WholeRequest();
    return SendSome(m, whole, std::min(m.sent + 128 * 1024, whole.size() - 1));
  });
  steps.within_cap = 300;
  steps.at_cap = false;
  kinds.push_back(steps);
  kinds.push_back(Kind("trickle a byte every 100 ms", sends(Part(large, 4096)), 100, SendByte));
  // All but the last 4 KiB as fast as the server takes it, then a byte
  // every 5 ms; connecting again at once when closed.
  CrowdKind near = Kind("all but 4 KiB, then a byte every 5 ms, connecting again as they are closed", opens, 5,
                        [](Member& m) {
                          const std::string& whole = WholeRequest();
                          const size_t bulk = whole.size() - 4096;
                          return SendSome(m, whole, m.sent < bulk ? bulk : std::min(m.sent + 1, whole.size() - 1));
                        });
  near.within_cap = 32;
  near.at_cap = false;
  near.reconnects = true;
  near.honest_bound_ms = 60000;
  kinds.push_back(near);
  // Every 100 ms, just the bytes that would finish its request in 5 s at
  // that pace: its time to finish never grows, its request never ends.
  CrowdKind slowing = Kind("decelerating: every 100 ms what would finish in 5 s at that pace", opens, 100,
                           [](Member& m) {
                             const std::string& whole = WholeRequest();
                             const size_t left = whole.size() - m.sent;
                             return SendSome(m, whole, std::min(m.sent + std::max<size_t>(left / 50, 1),
                                                                whole.size() - 1));
                           });
  slowing.within_cap = 4;
  slowing.at_cap = false;
  kinds.push_back(slowing);
  // A client with many large requests: each sent as fast as the server
  // takes it, its reply read, the next sent at once on the same connection.
  CrowdKind back_to_back = Kind("16 MiB requests back to back on kept connections", opens, 2, [](Member& m) {
    const std::string& whole = WholeRequest();
    if (m.sent < whole.size()) return SendSome(m, whole, whole.size());
    if (ShutDownByServer(m.fd)) return false;
    char reply[64];
    const ssize_t n = recv(m.fd, reply, sizeof(reply), MSG_DONTWAIT);
    if (n == 0) return false;
    if (n > 0) m.sent = 0;  // its reply (a dozen bytes, one write) came: the next request
    return true;
  });
  back_to_back.within_cap = 64;
  back_to_back.at_cap = false;
  back_to_back.judged_by_turns = true;
  kinds.push_back(back_to_back);
  // The same from 64 processes, one connection each: processes take turns
  // in the line, so an honest request waits one turn of each.
  CrowdKind back_to_back_many = back_to_back;
  back_to_back_many.what = "16 MiB requests back to back on kept connections, 64 processes";
  back_to_back_many.processes = 64;
  kinds.push_back(back_to_back_many);
  // And with a new connection for each request: the reply taken, the
  // connection is closed and the member connects again with the next.
  CrowdKind renewing = Kind("16 MiB requests back to back, a new connection each, 64 processes", opens, 2,
                            [](Member& m) {
                              const std::string& whole = WholeRequest();
                              if (m.sent < whole.size()) return SendSome(m, whole, whole.size());
                              if (ShutDownByServer(m.fd)) return false;
                              char reply[64];
                              const ssize_t n = recv(m.fd, reply, sizeof(reply), MSG_DONTWAIT);
                              return n < 0;  // its reply came (or its end): it connects again
                            });
  renewing.within_cap = 64;
  renewing.at_cap = false;
  renewing.reconnects = true;
  renewing.judged_by_turns = true;
  renewing.processes = 64;
  kinds.push_back(renewing);
  // Fill their socket with the beginning of a request of the largest size,
  // fill it once more after the server's first read, then stop: ready
  // waiters that never finish.
  const auto fill_refill = [](const std::string& path) {
    Member m{RawConnect(path), 0};
    if (m.fd >= 0) SendSome(m, WholeRequest(), WholeRequest().size() - 1);
    return m;
  };
  const auto refill_once = [](Member& m) {
    if (m.phase > 0) return !ShutDownByServer(m.fd);
    const size_t before = m.sent;
    if (!SendSome(m, WholeRequest(), WholeRequest().size() - 1)) return false;
    if (m.sent > before) m.phase = 1;
    return true;
  };
  CrowdKind refill = Kind("fill their socket, fill it once more after the first read, then stop", fill_refill, 20,
                          refill_once);
  refill.within_cap = 300;
  refill.at_cap = false;
  kinds.push_back(refill);
  CrowdKind refill_many = refill;
  refill_many.what = "fill their socket, fill it once more after the first read, then stop, a thousand of them";
  refill_many.within_cap = 1000;
  kinds.push_back(refill_many);
  CrowdKind again = Kind("send 136 KiB and stop, connecting again as they are closed", sends(Part(large, 136 * 1024)));
  again.reconnects = true;
  kinds.push_back(again);
  kinds.push_back(Kind("leave one large reply unread", sends(Frame("big"))));
  std::string pipelined;
  for (int i = 0; i < 2000; ++i) pipelined += Frame("version");
  CrowdKind pipeliners = Kind("pipeline 2,000 small requests and never read, connecting again as they are closed",
                              [pipelined](const std::string& path) {
                                Member m{RawConnect(path), 0};
                                if (m.fd >= 0) SendSome(m, pipelined, pipelined.size());
                                return m;
                              });
  pipeliners.reconnects = true;
  kinds.push_back(pipeliners);
  CrowdKind honest = Kind("a whole request, then a half-close", [](const std::string& path) {
    const int fd = JoinWith(path, Frame(std::string(200 * 1024, 'h')));
    if (fd >= 0) shutdown(fd, SHUT_WR);
    return Member{fd, 0};
  });
  honest.honest = true;
  kinds.push_back(honest);
  return kinds;
}

// The index in Kinds() of the kind described as `what`; Kinds().size() when
// there is none.
size_t KindNamed(const std::string& what) {
  const std::vector<CrowdKind> kinds = Kinds();
  size_t i = 0;
  while (i < kinds.size() && what != kinds[i].what) ++i;
  return i;
}

// The crowd's process: the test executable started again on the test below,
// told what to do by its environment.
constexpr int kReadyFd = 900;  // it writes a byte here once its members joined
constexpr int kStopFd = 901;   // it stops once this ends

// A crowd of `size` members of the kind at `index` of Kinds(), kept up by a
// process of its own (as a crowd from another program is) until it is
// stopped; then every member is closed. The process is started afresh (not
// only forked), so that nothing another thread of the test holds at the
// fork stays held in it. With `processes` above 1, the members are spread
// over that many processes (the first forks the others, each with its share
// of the members), as a crowd of many programs is.
class Crowd {
 public:
  Crowd(size_t index, const std::string& path, int size, int processes = 1) {
    int ready[2];
    int stop[2];
    if (pipe2(ready, O_CLOEXEC) != 0 || pipe2(stop, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "no pipe for the crowd";
      return;
    }
    // Everything the child needs is made before the fork: it only moves
    // two descriptors and starts the executable.
    const std::string exe = "/proc/self/exe";
    std::vector<std::string> args = {exe};
    std::vector<std::string> env = {"MW_CROWD_PATH=" + path, "MW_CROWD_KIND=" + std::to_string(index),
                                    "MW_CROWD_SIZE=" + std::to_string(size),
                                    "MW_CROWD_PROCESSES=" + std::to_string(processes)};
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(&e[0]);
    envp.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      if (dup2(ready[1], kReadyFd) < 0 || dup2(stop[0], kStopFd) < 0) _exit(126);
      execve(exe.c_str(), argv.data(), envp.data());
      _exit(127);
    }
    close(ready[1]);
    close(stop[0]);
    stop_fd_ = stop[1];
    if (pid_ < 0) {
      ADD_FAILURE() << "no process for the crowd";
    } else {
      char joined;
      // Hundreds of processes, each started by a fork of a large executable,
      // may take a busy machine many seconds to join.
      const auto by = std::chrono::steady_clock::now() + std::chrono::milliseconds(kHonestWaitMs);
      EXPECT_TRUE(ReadyBy(ready[0], POLLIN, by) && read(ready[0], &joined, 1) == 1) << "the crowd never joined";
    }
    close(ready[0]);
  }
  ~Crowd() { Stop(); }
  // The crowd's first process (the one holding every member when it spans one).
  pid_t pid() const { return pid_; }

  // Stops the crowd; then whether each honest member was answered.
  bool Stop() {
    if (stop_fd_ >= 0) close(std::exchange(stop_fd_, -1));
    if (pid_ <= 0) return true;
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

  // The crowd's process: forks the others of the crowd (each joins its
  // share of the members and says so on a pipe), joins its own, says so on
  // kReadyFd once all have, and ticks until kStopFd ends. Exits 0, or 1
  // when an honest member (of any of its processes) was not answered.
  static int Run(const CrowdKind& kind, const std::string& path, int size, int processes) {
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
    processes = std::max(processes, 1);
    int joined[2];
    if (pipe(joined) != 0) return 2;
    std::vector<pid_t> others;
    for (int p = 1; p < processes; ++p) {
      const pid_t pid = fork();
      if (pid == 0) {
        close(joined[0]);
        _exit(Tick(kind, path, size / processes, joined[1]));
      }
      if (pid > 0) others.push_back(pid);
    }
    close(joined[1]);
    char byte;
    for (size_t p = 0; p < others.size(); ++p) {
      if (read(joined[0], &byte, 1) != 1) break;
    }
    close(joined[0]);
    bool answered = Tick(kind, path, size - (processes - 1) * (size / processes), kReadyFd) == 0;
    for (pid_t pid : others) {
      int status = 0;
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      answered = answered && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    return answered ? 0 : 1;
  }

  // One process of the crowd: joins `size` members, says so on `joined_fd`
  // and ticks until kStopFd ends.
  static int Tick(const CrowdKind& kind, const std::string& path, int size, int joined_fd) {
    std::vector<Member> members;
    for (int i = 0; i < size; ++i) members.push_back(kind.join(path));
    if (write(joined_fd, "j", 1) != 1) return 2;
    const int step_ms = kind.tick_ms > 0 ? kind.tick_ms : 20;
    // A kind that does nothing but connect again sleeps until the server
    // ends one of its members (or a connect failed), as such clients do: a
    // crowd of hundreds of processes waking every step would load the
    // machine far more than the clients it stands for.
    const bool on_hang_up = kind.tick_ms == 0 && kind.reconnects;
    std::vector<pollfd> wait;
    // Bounded: the rows last seconds, and this stops with them.
    for (int round = 0; round < 1000000; ++round) {
      wait.assign(1, pollfd{kStopFd, POLLIN, 0});
      bool all_joined = true;
      if (on_hang_up) {
        for (const Member& m : members) {
          all_joined = all_joined && m.fd >= 0;
          if (m.fd >= 0) wait.push_back(pollfd{m.fd, POLLRDHUP, 0});
        }
      }
      if (poll(wait.data(), wait.size(), on_hang_up && all_joined ? -1 : step_ms) < 0 && errno != EINTR) break;
      if (wait[0].revents != 0) break;
      if (kind.tick_ms == 0 && !kind.reconnects) continue;
      for (Member& m : members) {
        const bool open = m.fd >= 0 && (kind.tick ? kind.tick(m) : !ShutDownByServer(m.fd));
        if (open || !kind.reconnects) continue;
        if (m.fd >= 0) close(m.fd);
        m = kind.join(path);
      }
    }
    bool answered = true;
    for (Member& m : members) {
      if (m.fd < 0) continue;
      if (kind.honest) {
        std::string reply;
        answered = answered && ReadFrame(m.fd, &reply) && reply == std::to_string(200 * 1024);
      }
      close(m.fd);
    }
    return answered ? 0 : 1;
  }

 private:
  pid_t pid_ = -1;
  int stop_fd_ = -1;
};

// The process a Crowd starts: the test executable started again with the
// crowd's environment runs the crowd as it loads and exits, before any test
// is looked at (so no test list names it). Without that environment it
// does nothing.
const int kCrowdProcess = [] {
  const char* path = getenv("MW_CROWD_PATH");
  const char* kind = getenv("MW_CROWD_KIND");
  const char* size = getenv("MW_CROWD_SIZE");
  const char* processes = getenv("MW_CROWD_PROCESSES");
  if (path == nullptr || kind == nullptr || size == nullptr || processes == nullptr) return 0;
  const std::vector<CrowdKind> kinds = Kinds();
  const size_t index = std::strtoul(kind, nullptr, 10);
  if (index >= kinds.size()) _exit(3);
  _exit(Crowd::Run(kinds[index], path, std::atoi(size), std::atoi(processes)));
}();

// A connection kept open that sends a small request every 100 ms while it
// lives; whether every one was answered.
class Keeper {
 public:
  explicit Keeper(const std::string& path) : fd_(RawConnect(path)) {
    thread_ = std::thread([this] {
      std::string reply;
      for (int i = 0; !done_.load() && i < 100000; ++i) {
        if (fd_ < 0 || !WriteAll(fd_, Frame("beat")) || !ReadFrame(fd_, &reply) || reply != "4") {
          kept_ = false;
          return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    });
  }
  ~Keeper() {
    done_ = true;
    thread_.join();
    if (fd_ >= 0) close(fd_);
  }
  bool kept() const { return kept_.load(); }

 private:
  const int fd_;
  std::atomic<bool> done_{false};
  std::atomic<bool> kept_{true};
  std::thread thread_;
};

// Sends a request of `size` bytes in one go on a new connection (its send
// buffer the system's default, or `wide`); whether it was answered within
// kHonestWaitMs.
bool HonestAnswered(const std::string& path, size_t size, bool wide = false) {
  // Made before it connects, as the project's client does: a busy machine
  // may hold a thread filling megabytes for seconds.
  const std::string frame = Frame(std::string(size, 'o'));
  const auto began = std::chrono::steady_clock::now();
  const int fd = ConnectHonest(path, wide);
  std::string reply;
  const bool answered = fd >= 0 && WriteAll(fd, frame, kHonestWaitMs) &&
                        ReadyBy(fd, POLLIN, began + std::chrono::milliseconds(kHonestWaitMs)) &&
                        ReadFrame(fd, &reply) && reply == std::to_string(size);
  if (fd >= 0) close(fd);
  return answered;
}

int SmallOnNewConnections(const std::string& path, int count) {
  int answered = 0;
  for (int i = 0; i < count; ++i) {
    BlockingClient client;
    std::string reply;
    if (client.Start(path, Opts()) && client.SendAndReceive("hello", &reply) == 0 && reply == "5") ++answered;
  }
  return answered;
}

// At a cap of kCap, a crowd of another process larger than the cap: the
// process holding the most connections pays first (its idle longest, or,
// holding far more than its share with none idle, its oldest connection no
// poller serves), so small requests on new connections are answered, and a
// kept connection that joins after the crowd and sends a request every 100
// ms keeps its connection, whatever the crowd does: stop part-way, trickle,
// connect again as soon as it is closed, pipeline requests it never reads
// the replies of. A column holds the room large requests may take, so that
// the crowd's large requests wait in the line, where a waiter whose socket
// holds bytes of its request is never idle: the crowd still pays, as the
// process holding far more than its share, with its connections whose
// requests do not wait on the server (an honest crowd's requests, each
// whole in its socket, all do: ARequestWaitingOnTheServerIsNeverClosedByTheProcessRule
// holds what becomes of them, and the newcomers wait for room).
TEST(SocklineCrowds, AtTheConnectionCapHonestRequestsOnNewConnectionsAreAnswered) {
  // Fewer than the crowd holds of the cap, so the crowd, not the kept
  // connection, is what a new connection finds idle longest every time
  // (each may close one of the crowd, when the one before it is not gone
  // yet).
  constexpr int kSmall = 24;
  const std::vector<CrowdKind> kinds = Kinds();
  for (const bool room_held : {false, true}) {
  for (size_t k = 0; k < kinds.size(); ++k) {
    const CrowdKind& kind = kinds[k];
    if (!kind.at_cap || (kind.honest && room_held)) continue;
    SCOPED_TRACE(std::string(kind.what) + (room_held ? ", the room held" : ""));
    TempDir dir;
    Gate gate;
    Server server(dir.File("s.sock"), CrowdHandler(&gate), 5);
    sockline::Limits limits = NoTimeOuts();
    limits.max_connections = kCap;
    server.set->SetLimits(limits);
    const std::string path = server.listener->path();
    int answered = 0;
    bool kept = true;
    bool crowd_answered = true;
    {
      std::unique_ptr<HeldRoom> held;
      if (room_held) held = std::make_unique<HeldRoom>(path, &gate, *server.set);
      Crowd crowd(k, path, kCrowdAtCap);
      if (!kind.honest) {
        EXPECT_TRUE(WaitFor([&] { return server.Connections() == kCap; }));
      }
      // The crowd has been there as long as the rules give a waiter or a
      // client leaving its replies unread before it counts as idle.
      std::this_thread::sleep_for(
          std::chrono::milliseconds(std::max(sockline::kWaiterQuietMs, sockline::kUnreadRepliesAgeMs) + 200));
      // Joins the full cap, and is never idle longest from then on.
      Keeper keeper(path);
      answered = SmallOnNewConnections(path, kSmall);
      kept = keeper.kept();
      crowd_answered = crowd.Stop();
    }
    std::cout << kind.what << (room_held ? ", the room held: " : ": ") << answered << " of " << kSmall
              << " small requests answered at the cap" << (kept ? "" : ", the kept connection closed") << std::endl;
    // The crowd's process holds the most connections, so it pays, however
    // it paces itself; one that connects again at once may take a slot a
    // newcomer had just been given room for.
    EXPECT_GE(answered, kind.reconnects ? kSmall * 95 / 100 : kSmall);
    EXPECT_TRUE(kept) << "the kept connection was closed";
    EXPECT_TRUE(crowd_answered) << "an honest member of the crowd was not answered";
    EXPECT_TRUE(AllFreed(server));
  }
  }
}

// A kept connection that sends a small request every 100 ms, as a mount
// keeper's heartbeat does, connecting again when its connection fails;
// counts the beats sent and those answered.
class CountingKeeper {
 public:
  explicit CountingKeeper(const std::string& path) {
    thread_ = std::thread([this, path] {
      int fd = -1;
      std::string reply;
      for (int i = 0; !done_.load() && i < 100000; ++i) {
        if (fd < 0) fd = RawConnect(path);
        ++sent_;
        if (fd >= 0 && WriteAll(fd, Frame("beat")) && ReadFrame(fd, &reply) && reply == "4") {
          ++answered_;
        } else if (fd >= 0) {
          close(std::exchange(fd, -1));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      if (fd >= 0) close(fd);
    });
  }
  ~CountingKeeper() { Stop(); }
  void Stop() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
  }
  int sent() const { return sent_.load(); }
  int answered() const { return answered_.load(); }

 private:
  std::atomic<bool> done_{false};
  std::atomic<int> sent_{0};
  std::atomic<int> answered_{0};
  std::thread thread_;
};

// A crowd at a plain shell's cap: its kind, how many processes it spans, and
// how much of each kind of honest request must be answered (percent).
struct PlainShellRow {
  const char* name;
  int processes;
  int percent;
};
constexpr const char* kPipeliners = "pipeline 2,000 small requests and never read, connecting again as they are closed";
constexpr const char* kReadyStallers = "send 136 KiB and stop, connecting again as they are closed";

// Runs each row: a crowd of 300 clients, and beside it a keeper's
// heartbeats, small requests on new connections and 12 MiB requests.
void AnswersAtThePlainShellCap(const std::vector<PlainShellRow>& rows);

// The descriptor limit a daemon started by a plain shell has (1024), and
// the cap it takes from it (256): beside 300 clients of one process, or of
// two, that connect again as soon as they are closed, pipelining requests
// they never read the replies of or sending a ready part of a request and
// stopping, a keeper's heartbeats, small requests on new connections and
// large requests sent in one go by clients with default socket buffers are
// answered: a process over its share pays before the honest process, which
// holds its share.
TEST(SocklineCrowds, AtTheDescriptorLimitOfAPlainShellHonestClientsAreAnswered) {
  // Two processes, each over its share: a connection of theirs whose client
  // leaves its replies untaken counts as idle at once, whether its requests
  // keep a poller busy or not.
  AnswersAtThePlainShellCap(
      {{kPipeliners, 1, 95}, {kReadyStallers, 1, 95}, {kPipeliners, 2, 95}, {kReadyStallers, 2, 95}});
}

// Beside 300 pipeliners of 300 processes, each within its share, their
// connections take the cap's places in turn: a new connection finding none
// the rules let close waits for room, in the order it came. (Clients of as
// many processes that wait on the daemon keep their places until they have
// had their room; the README gives what that costs.)
TEST(SocklineCrowds, AtTheDescriptorLimitOfAPlainShellManyProcessesTakeTurns) {
  AnswersAtThePlainShellCap({{kPipeliners, 300, 90}});
}

void AnswersAtThePlainShellCap(const std::vector<PlainShellRow>& rows) {
  constexpr int kCrowd = 300;
  constexpr int kSmall = 60;
  constexpr int kLarge = 10;
  rlimit saved{};
  ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &saved));
  if (saved.rlim_max < 1024) GTEST_SKIP() << "the hard descriptor limit is under 1024";
  for (const PlainShellRow& row : rows) {
    const char* const name = row.name;
    const int processes = row.processes;
    const size_t kind = KindNamed(name);
    ASSERT_LT(kind, Kinds().size()) << name;
    SCOPED_TRACE(std::string(name) + ", processes: " + std::to_string(processes));
    TempDir dir;
    Gate gate;
    rlimit low = saved;
    low.rlim_cur = 1024;
    ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &low));
    int small = 0;
    int large = 0;
    int beats = 0;
    int beats_answered = 0;
    {
      Server server(dir.File("s.sock"), CrowdHandler(&gate), 5);
      sockline::Limits limits = NoTimeOuts();
      limits.max_connections = 0;  // taken from the descriptor limit
      server.set->SetLimits(limits);
      const std::string path = server.listener->path();
      {
        Crowd crowd(kind, path, kCrowd, processes);
        EXPECT_TRUE(WaitFor([&] { return server.Connections() == 256; }, kHonestWaitMs)) << server.Connections();
        CountingKeeper keeper(path);
        small = SmallOnNewConnections(path, kSmall);
        for (int i = 0; i < kLarge; ++i) large += HonestAnswered(path, 12 * kMiB) ? 1 : 0;
        keeper.Stop();
        beats = keeper.sent();
        beats_answered = keeper.answered();
        crowd.Stop();
      }
      EXPECT_TRUE(AllFreed(server));
    }
    ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &saved));
    std::cout << name << " (" << processes << (processes == 1 ? " process): " : " processes): ") << small << " of "
              << kSmall << " small requests, " << beats_answered << " of " << beats << " heartbeats, " << large
              << " of " << kLarge << " 12 MiB requests answered" << std::endl;
    EXPECT_GE(small * 100, kSmall * row.percent);
    EXPECT_GE(beats_answered * 100, beats * row.percent);
    EXPECT_GE(large * 100, kLarge * row.percent);
  }
}

// A swarm of one-connection processes drives every process's share of the
// cap down to its floor, so a process holding a few connections is over its
// share: its idle connections may pay, but a request of it waiting on the
// server (its bytes unread in its socket while the room is held: all of
// it, or a socketful its client is blocked behind) is never closed for a
// new connection, and is answered once the room frees. Rows: a process
// with four idle connections and one such request of a kept connection;
// one of 35 connections (the room held by four, and 31 such requests), far
// over its share with none idle, past the floor where connections that are
// not idle may pay: kept connections, first requests of 16 MiB from clients
// with the system's default buffers, and first requests sent whole.
TEST(SocklineCrowds, ARequestWaitingOnTheServerIsNeverClosedByTheProcessRule) {
  struct Row {
    const char* what;
    size_t cap;
    int idle;        // kept connections answered once, then idle
    int waiting;     // connections whose request waits
    bool first;      // it is their first request (otherwise they were answered once)
    size_t request;  // its size
  };
  const Row rows[] = {{"a few over the share", 24, 4, 1, false, 16 * kMiB},
                      {"far over the share, none idle", 48, 0, 31, false, 16 * kMiB},
                      {"far over the share, none idle, first requests", 48, 0, 31, true, 16 * kMiB},
                      {"far over the share, none idle, first requests sent whole", 48, 0, 31, true, 100 * 1024}};
  constexpr int kSwarm = 30;
  const size_t kind = KindNamed("send 136 KiB and stop, connecting again as they are closed");
  ASSERT_LT(kind, Kinds().size());
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string frame = Frame(std::string(row.request, 'w'));
    TempDir dir;
    Gate gate;
    Server server(dir.File("s.sock"), CrowdHandler(&gate), 5);
    sockline::Limits limits = NoTimeOuts();
    limits.max_connections = row.cap;
    server.set->SetLimits(limits);
    const std::string path = server.listener->path();
    auto held = std::make_unique<HeldRoom>(path, &gate, *server.set);
    std::vector<int> idle;
    std::vector<int> waiting;
    std::string reply;
    for (int i = 0; i < row.idle + row.waiting; ++i) {
      const int fd = RawConnect(path);
      if (row.first && i >= row.idle && fd >= 0) {
        waiting.push_back(fd);
        continue;
      }
      if (fd < 0 || !WriteAll(fd, Frame("hello")) || !ReadFrame(fd, &reply)) {
        ADD_FAILURE() << "kept connection " << i << " was not answered";
        if (fd >= 0) close(fd);
        break;
      }
      (i < row.idle ? idle : waiting).push_back(fd);
    }
    std::atomic<int> sent{0};
    std::vector<std::thread> writers;
    for (int fd : waiting) {
      writers.emplace_back([&frame, &sent, fd] { sent += WriteAll(fd, frame, kHonestWaitMs) ? 1 : 0; });
    }
    EXPECT_TRUE(WaitFor([&] { return server.set->input_waiting() >= waiting.size(); }))
        << server.set->input_waiting() << " waiting";
    int closed = 0;
    {
      Crowd swarm(kind, path, kSwarm, kSwarm);
      EXPECT_TRUE(WaitFor([&] { return server.Connections() == row.cap; }));
      // The swarm connects again as it is closed, for a few seconds.
      std::this_thread::sleep_for(std::chrono::seconds(3));
      for (int fd : waiting) closed += ShutDownByServer(fd) ? 1 : 0;
      swarm.Stop();
    }
    EXPECT_EQ(0, closed) << "requests waiting on the server were closed at the cap";
    held.reset();  // the room frees
    for (std::thread& t : writers) t.join();
    EXPECT_EQ(static_cast<int>(waiting.size()), sent.load());
    int answered = 0;
    for (int fd : waiting) {
      answered += ReadyBy(fd, POLLIN, std::chrono::steady_clock::now() + std::chrono::milliseconds(kHonestWaitMs)) &&
                          ReadFrame(fd, &reply) && reply == std::to_string(row.request)
                      ? 1
                      : 0;
    }
    EXPECT_EQ(static_cast<int>(waiting.size()), answered) << "requests waiting on the server were not answered";
    for (int fd : idle) close(fd);
    for (int fd : waiting) close(fd);
    EXPECT_TRUE(AllFreed(server));
  }
}

// Reads one framed message `chunk` bytes at a time, one every `every`: a
// client that takes its replies slowly but steadily; until `paced` is set,
// 8 KiB every 100 ms (slower still, as steadily). False when the stream
// ended first (`body` then holds what came of it). `*longest_gap_ms`: the
// longest time between two reads, the first included, which a busy
// machine may stretch.
bool ReadFrameSteadily(int fd, std::string* body, size_t chunk, std::chrono::milliseconds every,
                       const std::atomic<bool>& paced, int64_t* longest_gap_ms) {
  std::string bytes;
  size_t want = sockline::kFrameHeaderBytes;
  char buf[64 * 1024];
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kHonestWaitMs);
  const auto body_so_far = [&] {
    body->assign(bytes.size() > sockline::kFrameHeaderBytes ? bytes.substr(sockline::kFrameHeaderBytes) : "");
    return false;
  };
  *longest_gap_ms = 0;
  auto last_read = std::chrono::steady_clock::now();
  while (bytes.size() < want) {
    if (!ReadyBy(fd, POLLIN, deadline)) return body_so_far();
    const bool at_pace = paced.load();
    const ssize_t n = recv(fd, buf, std::min({at_pace ? chunk : 8 * 1024, sizeof(buf), want - bytes.size()}),
                           MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return body_so_far();
    const auto now = std::chrono::steady_clock::now();
    *longest_gap_ms = std::max<int64_t>(
        *longest_gap_ms, std::chrono::duration_cast<std::chrono::milliseconds>(now - last_read).count());
    last_read = now;
    bytes.append(buf, static_cast<size_t>(n));
    if (bytes.size() == sockline::kFrameHeaderBytes && want == sockline::kFrameHeaderBytes) {
      want += sockline::DecodeFrameHeader(bytes.data());
    }
    std::this_thread::sleep_for(at_pace ? every : std::chrono::milliseconds(100));
  }
  body->assign(bytes, sockline::kFrameHeaderBytes, std::string::npos);
  return true;
}

// A process over its share at the cap (four requests held in handlers
// beside a swarm of one-connection processes that hold every process's
// share at its floor), whose fifth connection takes a large reply slowly
// but steadily: its client takes its replies, so that connection ages like
// any other idle one and is never closed at once; the reply is read whole.
// Rows: 12 MiB taken at about 6 MB/s, 4 MiB at about 650 KB/s. Only a
// reader that a machine busy many times over holds up for a second or more
// between two reads has taken nothing that long, and may be closed.
TEST(SocklineCrowds, AClientTakingItsRepliesOverItsShareIsNeverClosedAsIdleAtOnce) {
  struct Row {
    const char* what;
    size_t bytes;
    size_t chunk;
    int every_ms;
  };
  const Row rows[] = {{"12 MiB at about 6 MB/s", 12 * kMiB, 64 * 1024, 10},
                      {"4 MiB at about 650 KB/s", 4 * kMiB, 8 * 1024, 12}};
  constexpr size_t kCap = 24;
  constexpr int kSwarm = 30;
  const size_t kind = KindNamed("send 136 KiB and stop, connecting again as they are closed");
  ASSERT_LT(kind, Kinds().size());
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    TempDir dir;
    Gate gate;
    Server server(dir.File("s.sock"), CrowdHandler(&gate), 8);
    sockline::Limits limits = NoTimeOuts();
    limits.max_connections = kCap;
    server.set->SetLimits(limits);
    const std::string path = server.listener->path();
    std::vector<int> held;
    for (int i = 0; i < 4; ++i) {
      const int fd = RawConnect(path);
      if (fd < 0 || !WriteAll(fd, Frame("hold")) || !gate.AwaitWaiting(i + 1)) {
        ADD_FAILURE() << "request " << i << " was not held in its handler";
        if (fd >= 0) close(fd);
        break;
      }
      held.push_back(fd);
    }
    // Its request sent and its reply begun before the swarm comes: from then
    // on it only takes its reply, slowly while the swarm comes, at the row's
    // pace once the cap is reached.
    const int reader = RawConnect(path);
    const bool asked = reader >= 0 && WriteAll(reader, Frame("reply" + std::to_string(row.bytes))) &&
                       ReadyBy(reader, POLLIN, std::chrono::steady_clock::now() + std::chrono::milliseconds(kGenerousMs));
    EXPECT_TRUE(asked) << "the large reply never began";
    std::string reply;
    bool whole = false;
    int64_t gap_ms = 0;
    if (asked) {
      std::atomic<bool> paced{false};
      std::thread taker([&] {
        whole = ReadFrameSteadily(reader, &reply, row.chunk, std::chrono::milliseconds(row.every_ms), paced,
                                  &gap_ms) &&
                reply.size() == row.bytes;
      });
      // The first look at its socket comes once it has taken its reply for
      // longer than replies may wait untaken (less than a socketful, so the
      // server has written nothing since): a newcomer of another process at
      // a cap just reached, which finds it over its share.
      std::this_thread::sleep_for(std::chrono::milliseconds(sockline::kUnreadRepliesAgeMs + 200));
      limits.max_connections = held.size() + 1;
      server.set->SetLimits(limits);
      {
        Crowd newcomer(KindNamed("stop after the length"), path, 1);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        newcomer.Stop();
      }
      limits.max_connections = kCap;
      server.set->SetLimits(limits);
      {
        Crowd swarm(kind, path, kSwarm, kSwarm);
        EXPECT_TRUE(WaitFor([&] { return server.Connections() == kCap; }));
        paced = true;
        taker.join();
        swarm.Stop();
      }
    }
    if (!whole && gap_ms >= sockline::kUnreadRepliesAgeMs) {
      std::cout << row.what << ": the machine held the reader up " << gap_ms << " ms between two reads; closed after "
                << reply.size() << " bytes" << std::endl;
    } else {
      EXPECT_TRUE(whole) << "a client taking its reply was closed, after " << reply.size()
                         << " bytes, its reads at most " << gap_ms << " ms apart";
    }
    gate.Open();
    for (int fd : held) EXPECT_TRUE(ReadFrame(fd, &reply));
    for (int fd : held) close(fd);
    close(reader);
    EXPECT_TRUE(AllFreed(server));
  }
}

// `count` connections that each send 136 KiB of a request of the largest
// size and stop: while the room is held they wait with their bytes ready,
// never idle, never waiting on the server.
std::vector<int> ReadyPartsAndStop(const std::string& path, int count) {
  std::vector<int> fds;
  for (int i = 0; i < count; ++i) {
    const int fd = JoinWith(path, Part(sockline::kMaxFrameBytes, 136 * 1024));
    if (fd < 0) {
      ADD_FAILURE() << "connection " << i << " could not send its part";
      break;
    }
    fds.push_back(fd);
  }
  return fds;
}

// A newcomer of another process connects at the cap: the line of the first
// connection closed for it, which names the process that paid ("" when none
// was closed).
std::string PaidForANewcomer(const std::string& path, WarningSink* warnings) {
  Crowd newcomer(KindNamed("stop after the length"), path, 1);
  EXPECT_TRUE(WaitFor([&] { return warnings->Count(sockline::RoomLines::kCapClosedLead) > 0; }))
      << "no connection was closed for the newcomer";
  newcomer.Stop();
  const std::vector<std::string> lines = warnings->Matching(sockline::RoomLines::kCapClosedLead);
  return lines.empty() ? std::string() : lines.front();
}

// Whether a line of PaidForANewcomer names `pid`, holding `count` connections.
bool NamesThePayer(const std::string& line, pid_t pid, int count) {
  return line.find("process " + std::to_string(pid) + ", which held " + std::to_string(count) + " connections") !=
         std::string::npos;
}

// A process over its share but holding fewer connections than the far-over
// floor pays at the cap only with its idle connections: here none is (the
// room held, eight of its connections wait with 136 KiB of a request ready
// in their sockets, the rest are handled or wait on the server), so a
// newcomer of another process finds none to close and waits; none of the
// eight is closed for it.
TEST(SocklineCrowds, UnderTheFarOverFloorAProcessPaysOnlyWithIdleConnections) {
  constexpr int kReady = 8;
  TempDir dir;
  Gate gate;
  Server server(dir.File("s.sock"), CrowdHandler(&gate), 5);
  sockline::Limits limits = NoTimeOuts();
  limits.max_connections = 4 + kReady;
  server.set->SetLimits(limits);
  const std::string path = server.listener->path();
  auto held = std::make_unique<HeldRoom>(path, &gate, *server.set);
  const std::vector<int> ready = ReadyPartsAndStop(path, kReady);
  ASSERT_TRUE(WaitFor([&] { return server.set->input_waiting() == 1 + kReady; }))
      << server.set->input_waiting() << " waiting";
  ASSERT_EQ(4u + kReady, server.Connections());
  // Long enough that any of them that could count as idle does.
  std::this_thread::sleep_for(std::chrono::milliseconds(sockline::kWaiterQuietMs + 200));
  int closed = 0;
  {
    Crowd newcomer(KindNamed("stop after the length"), path, 1);
    // The newcomer looks for room every few milliseconds meanwhile.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    for (int fd : ready) closed += ShutDownByServer(fd) ? 1 : 0;
    newcomer.Stop();
  }
  EXPECT_EQ(0, closed) << "a process under the far-over floor paid with connections that were not idle";
  held.reset();
  for (int fd : ready) close(fd);
  EXPECT_TRUE(AllFreed(server));
}

// Of the processes over their share at the cap, the one holding the most
// pays first: this process with 14 idle connections before another with 9
// that leave a large reply untaken (idle at once over their share), though
// both have connections the rules let close.
TEST(SocklineCrowds, AtTheCapTheProcessHoldingTheMostPaysFirst) {
  constexpr int kOwn = 14;
  constexpr int kOther = 9;
  TempDir dir;
  WarningSink warnings;
  Gate gate;
  Server server(dir.File("s.sock"), CrowdHandler(&gate), 5);
  sockline::Limits limits = NoTimeOuts();
  limits.max_connections = kOwn + kOther;
  server.set->SetLimits(limits);
  const std::string path = server.listener->path();
  std::vector<int> own;
  std::string reply;
  for (int i = 0; i < kOwn; ++i) {
    const int fd = RawConnect(path);
    ASSERT_TRUE(fd >= 0 && WriteAll(fd, Frame("hello")) && ReadFrame(fd, &reply));
    own.push_back(fd);
  }
  Crowd other(KindNamed("leave one large reply unread"), path, kOther);
  ASSERT_TRUE(WaitFor([&] { return server.Connections() == static_cast<size_t>(kOwn + kOther); }));
  // The other process's replies have waited untaken long enough to count.
  std::this_thread::sleep_for(std::chrono::milliseconds(sockline::kUnreadRepliesAgeMs + 200));
  const std::string paid = PaidForANewcomer(path, &warnings);
  EXPECT_TRUE(NamesThePayer(paid, getpid(), kOwn)) << paid;
  other.Stop();
  for (int fd : own) close(fd);
  EXPECT_TRUE(AllFreed(server));
}

// Every process over its share is asked before any connection of a process
// within it pays: this process holds the most but none the rules let close
// (the room held, its connections are handled or wait with their bytes
// ready, and it holds fewer than the far-over floor), so the next process
// over its share pays with a connection leaving its reply untaken, though
// a process within its share holds one idle longer.
TEST(SocklineCrowds, AtTheCapEveryProcessOverItsSharePaysBeforeOneWithinIt) {
  constexpr int kReady = 8;
  constexpr int kOver = 9;
  constexpr int kWithin = 2;
  TempDir dir;
  WarningSink warnings;
  Gate gate;
  Server server(dir.File("s.sock"), CrowdHandler(&gate), 5);
  sockline::Limits limits = NoTimeOuts();
  limits.max_connections = 4 + kReady + kOver + kWithin;
  server.set->SetLimits(limits);
  const std::string path = server.listener->path();
  const size_t untaken = KindNamed("leave one large reply unread");
  auto held = std::make_unique<HeldRoom>(path, &gate, *server.set);
  const std::vector<int> ready = ReadyPartsAndStop(path, kReady);
  Crowd within(untaken, path, kWithin);
  ASSERT_TRUE(WaitFor([&] { return server.Connections() == static_cast<size_t>(4 + kReady + kWithin); }));
  Crowd over(untaken, path, kOver);
  ASSERT_TRUE(WaitFor([&] { return server.Connections() == limits.max_connections; }));
  ASSERT_TRUE(WaitFor([&] { return server.set->input_waiting() == 1 + kReady; }));
  // Both crowds' replies have waited untaken long enough to count as idle.
  std::this_thread::sleep_for(std::chrono::milliseconds(sockline::kUnreadRepliesAgeMs + 200));
  const std::string paid = PaidForANewcomer(path, &warnings);
  EXPECT_TRUE(NamesThePayer(paid, over.pid(), kOver)) << paid;
  for (int fd : ready) EXPECT_FALSE(ShutDownByServer(fd)) << "a connection that was not idle paid";
  over.Stop();
  within.Stop();
  held.reset();
  for (int fd : ready) close(fd);
  EXPECT_TRUE(AllFreed(server));
}

// The test's own process holds every connection at the cap, far more than
// its share once another process connects, and none of them is idle: a
// small request of it is being handled (its oldest connection, which a
// poller serves), four large ones are being handled and take all the room
// large requests may take but 1 KiB, and 32 connections have sent the first
// 68 KiB of a large request each and wait for room with those bytes in
// their sockets. A client of another process connects: the oldest
// connection no poller serves pays, never the one being served, whose
// request is answered once its handler is let go.
TEST(SocklineCrowds, AtTheCapAFarOverShareProcessNeverPaysWithAConnectionBeingServed) {
  constexpr int kWaiters = 32;
  const size_t cap = 1 + 4 + kWaiters;
  const size_t large_bound = sockline::kMaxInputBytes - sockline::kSmallReadRoomBytes;
  const size_t kind = KindNamed("stop after the length");
  ASSERT_LT(kind, Kinds().size());
  TempDir dir;
  Gate gate;
  Server server(dir.File("s.sock"), CrowdHandler(&gate), 6);
  sockline::Limits limits = NoTimeOuts();
  limits.max_connections = cap;
  server.set->SetLimits(limits);
  const std::string path = server.listener->path();
  const int served = RawConnect(path);
  ASSERT_TRUE(served >= 0 && WriteAll(served, Frame("hold")));
  ASSERT_TRUE(gate.AwaitWaiting(1));
  const std::string largest = Frame("hold" + std::string(sockline::kMaxFrameBytes - 4, 'h'));
  std::vector<int> held;
  for (int i = 0; i < 3; ++i) {
    held.push_back(ConnectWide(path));
    ASSERT_TRUE(held.back() >= 0 && WriteAll(held.back(), largest));
    ASSERT_TRUE(gate.AwaitWaiting(2 + i));
  }
  ASSERT_LT(server.set->input_bytes() + 2 * kMiB, large_bound);
  const size_t body = large_bound - server.set->input_bytes() - 1024 - sockline::kFrameHeaderBytes;
  held.push_back(ConnectWide(path));
  ASSERT_TRUE(held.back() >= 0 && WriteAll(held.back(), Frame("hold" + std::string(body - 4, 'h'))));
  ASSERT_TRUE(gate.AwaitWaiting(5));
  std::vector<int> waiters;
  for (int i = 0; i < kWaiters; ++i) {
    waiters.push_back(JoinWith(path, Part(sockline::kMaxFrameBytes, 68 * 1024)));
    ASSERT_GE(waiters.back(), 0);
  }
  ASSERT_TRUE(WaitFor([&] { return server.set->input_waiting() == static_cast<size_t>(kWaiters); }))
      << server.set->input_waiting() << " waiting for room";
  ASSERT_EQ(cap, server.Connections());
  {
    Crowd newcomer(kind, path, 1);
    const auto paid = [&] {
      for (int fd : waiters) {
        if (ShutDownByServer(fd)) return true;
      }
      return ShutDownByServer(served);
    };
    EXPECT_TRUE(WaitFor(paid)) << "no connection was closed for the newcomer";
    EXPECT_FALSE(ShutDownByServer(served)) << "the connection being served was closed at the cap";
    EXPECT_TRUE(ShutDownByServer(waiters.front())) << "the oldest connection no poller serves did not pay";
    newcomer.Stop();
  }
  gate.Open();
  std::string reply;
  EXPECT_TRUE(ReadFrame(served, &reply) && reply == "4") << "the request being served was not answered";
  for (int fd : held) EXPECT_TRUE(ReadFrame(fd, &reply));
  close(served);
  for (int fd : held) close(fd);
  for (int fd : waiters) close(fd);
  EXPECT_TRUE(AllFreed(server));
}

// At a cap of 64 connections, 80 clients of another process each send the
// first 68 KiB of a request of the largest size and stop: some take the
// room, the rest wait for it with their bytes in their sockets (waiting on
// the server, so never idle). Their process holds the most connections, far
// more than its share, so it pays at the cap: 100 small requests on new
// connections and three requests of 12 MiB sent at once (with default
// socket buffers, and one with a wide send buffer) are all answered, and a
// connection that sends a small request every 100 ms from the start is
// kept throughout.
TEST(SocklineCrowds, WaitersOfAnotherProcessMakeRoomAtTheConnectionCap) {
  constexpr size_t kCap64 = 64;
  constexpr int kWaiters = 80;
  constexpr int kSmall = 100;
  const size_t kind = KindNamed("stop after 64 KiB");
  ASSERT_LT(kind, Kinds().size());
  TempDir dir;
  Gate gate;
  Server server(dir.File("s.sock"), CrowdHandler(&gate), 3);
  sockline::Limits limits = NoTimeOuts();
  limits.max_connections = kCap64;
  server.set->SetLimits(limits);
  const std::string path = server.listener->path();
  int small = 0;
  int large = 0;
  int beats = 0;
  int beats_answered = 0;
  {
    CountingKeeper keeper(path);
    Crowd crowd(kind, path, kWaiters);
    EXPECT_TRUE(WaitFor([&] { return server.Connections() == kCap64; }));
    std::thread smalls([&] { small = SmallOnNewConnections(path, kSmall); });
    for (int i = 0; i < 3; ++i) large += HonestAnswered(path, 12 * kMiB, i == 1) ? 1 : 0;
    smalls.join();
    keeper.Stop();
    beats = keeper.sent();
    beats_answered = keeper.answered();
    crowd.Stop();
  }
  std::cout << "at the cap beside " << kWaiters << " waiters: " << small << " of " << kSmall << " small requests, "
            << large << " of 3 large ones, " << beats_answered << " of " << beats << " heartbeats answered"
            << std::endl;
  EXPECT_EQ(kSmall, small);
  EXPECT_EQ(3, large);
  EXPECT_EQ(beats, beats_answered) << "the connection sending a request every 100 ms was closed";
  EXPECT_TRUE(AllFreed(server));
}

// Within the cap, a crowd (kCrowdWithinCap members, unless the kind says):
// requests of 12 MiB and of 100 KiB, each sent in one go on a new
// connection by a client with the system's default socket buffers, are
// answered. Such a client's writes block
// with about 200 KiB left in its socket, and it is woken only once the
// server reads nearly all of that: it is judged by what it could do.
class SocklineCrowdsWithinTheCap : public ::testing::TestWithParam<size_t> {};

TEST_P(SocklineCrowdsWithinTheCap, ALargeRequestSentInOneGoIsAnswered) {
  const std::vector<CrowdKind> kinds = Kinds();
  const size_t k = GetParam();
  ASSERT_LT(k, kinds.size());
  const CrowdKind& kind = kinds[k];
  {
    SCOPED_TRACE(kind.what);
    TempDir dir;
    Gate gate;
    std::atomic<int> crowd_served{0};
    Server server(dir.File("s.sock"), CrowdHandler(&gate, &crowd_served), 3);
    server.set->SetLimits(NoTimeOuts());
    const std::string path = server.listener->path();
    int64_t slowest_ms = 0;
    int most_overtaken = 0;
    int answered = 0;
    bool crowd_answered = true;
    {
      Crowd crowd(k, path, kind.within_cap, kind.processes);
      for (int i = 0; i < 5; ++i) {
        const auto began = std::chrono::steady_clock::now();
        const int served_before = crowd_served.load();
        answered += HonestAnswered(path, i == 2 ? 100 * 1024 : 12 * kMiB) ? 1 : 0;
        most_overtaken = std::max(most_overtaken, crowd_served.load() - served_before);
        slowest_ms = std::max<int64_t>(
            slowest_ms,
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began).count());
      }
      crowd_answered = crowd.Stop();
    }
    std::cout << kind.what << ": " << answered << " of 5 requests answered, the slowest in " << slowest_ms
              << " ms, at most " << most_overtaken << " of the crowd's requests answered while one waited" << std::endl;
    EXPECT_EQ(5, answered);
    if (kind.judged_by_turns) {
      EXPECT_LE(most_overtaken, kMostTurns * kind.processes + kMostReadAside)
          << "the crowd had more than its turns while an honest request waited";
    } else {
      EXPECT_LE(slowest_ms, kind.honest_bound_ms) << "an honest request waited past the bound of its crowd";
    }
    EXPECT_TRUE(crowd_answered) << "an honest member of the crowd was not answered";
    EXPECT_TRUE(AllFreed(server));
  }
}

INSTANTIATE_TEST_SUITE_P(EachKind, SocklineCrowdsWithinTheCap, ::testing::Range<size_t>(0, Kinds().size()),
                         [](const ::testing::TestParamInfo<size_t>& info) {
                           std::string name = Kinds()[info.param].what;
                           for (char& ch : name) {
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           }
                           return name;
                         });

}  // namespace
