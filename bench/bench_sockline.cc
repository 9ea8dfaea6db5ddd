// Round trip of a 200-byte request and a 200-byte reply over a Unix socket:
// sockline (one-poller server, BlockingClient) against the simplest blocking
// echo server with the same framing.
//
//   BM_RoundTrip/sockline        what the product does: a fresh BlockingClient
//                                (connect, one exchange, close) per request
//   BM_RoundTrip/raw_echo        the same with a plain socket client and a
//                                blocking accept/read/write echo thread
//   BM_RoundTripVsRawEcho        the two fresh-connection rows alternated in
//                                one loop, so both see the same machine:
//                                counters "ratio" (wall) and "cpu_ratio"
//                                (process CPU), sockline / raw echo (goal:
//                                at most 1.25)
//   BM_RoundTripReuse/...        one connection kept for all exchanges
//   BM_OneClientPollers/<n>      one kept connection served by n pollers:
//                                server CPU and context switches per request;
//                                runs after /1 also report their CPU per
//                                request as a multiple of /1's (goal for 3
//                                pollers: at most 1.3)
//   BM_HeldConnections/<kind>/<n>  n connections that each sent 68 KiB of a
//                                request of the largest size and stopped,
//                                while the room for large requests is held
//                                (so they wait for room in line: "waiters"),
//                                or n connections that sent nothing
//                                ("idle"): the process's CPU share while
//                                nothing else happens; the waiters' runs
//                                report it as a multiple of the idle run of
//                                the same n ("vs_idle"), and "extra", the
//                                share above that run. The line looks at a
//                                bounded number of waiters each retry step,
//                                so "extra" is a fixed cost while anyone
//                                waits (goal: /5000's no more than /1000's)
//   BM_HeldConnections/silent_beside_held/<n>  the room held as for the
//                                waiters, and n connections that sent
//                                nothing, every other one of them hung up:
//                                the hung-up ones are dropped at once, the
//                                rest take no room and no turn ("vs_idle"
//                                near 1, "connections" about n/2)
//   BM_HeldConnections/small_waiters_beside_held/<n>  all of the input
//                                room held by requests in their handlers
//                                (four large ones and enough of 60 KiB to
//                                fill the room of small reads, so nothing
//                                may be closed for room), and n connections
//                                that each sent a whole small request, all
//                                of which wait for room ("waiting" about
//                                n): small waiters are handed to the
//                                pollers as room frees, as many as it
//                                serves, the first also every retry step,
//                                so "extra" stays under a few percent of a
//                                core (goal: /5000's no more than twice
//                                /1000's)
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <time.h>

#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench/raw_echo.h"
#include "platform/sockline/sockline.h"

namespace {

constexpr size_t kPayload = 200;

const std::string& Payload() {
  static const std::string payload = [] {
    std::string s(kPayload, '\0');
    for (size_t i = 0; i < kPayload; ++i) s[i] = static_cast<char>(i * 37 + 11);
    return s;
  }();
  return payload;
}

using bench_support::Connect;
using bench_support::RawEchoServer;
using bench_support::ReadFrame;
using bench_support::SendFrame;

// --------------------------------------------------------------- sockline

class EchoHandler : public sockline::Handler {
 public:
  bool HandleRequest(std::shared_ptr<sockline::Connection> c, char* data, size_t n) override {
    return c->Send(std::string(data, n)) == 0;
  }
};

struct SocklineServer {
  explicit SocklineServer(const std::string& path, size_t pollers = 1)
      : listener((unlink(path.c_str()), std::make_shared<sockline::UnixStreamListener>(path))),
        set(pollers, std::make_shared<EchoHandler>()) {
    if (set.AddListener(listener, -1) != 0 || set.Start() != 0) std::abort();
  }
  std::shared_ptr<sockline::UnixStreamListener> listener;
  sockline::Pollers set;
};

// The product's client options: the common send and receive time-outs.
sockline::BlockingClient::Options ProductOptions() {
  sockline::BlockingClient::Options o;
  o.apply_to_connect = true;
  o.send_ms = 1000;
  o.recv_ms = 3000;
  return o;
}

std::string g_dir;

void BM_SocklineFresh(benchmark::State& state) {
  SocklineServer server(g_dir + "/sl.sock");
  const auto options = ProductOptions();
  std::string reply;
  for (auto _ : state) {
    sockline::BlockingClient client;
    if (!client.Start(server.listener->path(), options) || client.SendAndReceive(Payload(), &reply) != 0 ||
        reply.size() != kPayload) {
      state.SkipWithError("exchange failed");
      break;
    }
  }
}

void BM_RawFresh(benchmark::State& state) {
  const std::string path = g_dir + "/raw.sock";
  RawEchoServer server(path);
  std::string reply;
  for (auto _ : state) {
    const int fd = Connect(path);
    const bool ok = fd >= 0 && SendFrame(fd, Payload()) && ReadFrame(fd, &reply) && reply.size() == kPayload;
    if (fd >= 0) close(fd);
    if (!ok) {
      state.SkipWithError("exchange failed");
      break;
    }
  }
}

void BM_SocklineReuse(benchmark::State& state) {
  SocklineServer server(g_dir + "/slr.sock");
  sockline::BlockingClient client;
  if (!client.Start(server.listener->path(), ProductOptions())) {
    state.SkipWithError("connect failed");
    return;
  }
  std::string reply;
  for (auto _ : state) {
    if (client.SendAndReceive(Payload(), &reply) != 0 || reply.size() != kPayload) {
      state.SkipWithError("exchange failed");
      break;
    }
  }
}

void BM_RawReuse(benchmark::State& state) {
  const std::string path = g_dir + "/rawr.sock";
  RawEchoServer server(path);
  const int fd = Connect(path);
  std::string reply;
  for (auto _ : state) {
    if (fd < 0 || !SendFrame(fd, Payload()) || !ReadFrame(fd, &reply) || reply.size() != kPayload) {
      state.SkipWithError("exchange failed");
      break;
    }
  }
  if (fd >= 0) close(fd);
}

// CPU time of the whole process, in nanoseconds.
int64_t ProcessCpuNs() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

int64_t ThreadCpuNs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

// Context switches, voluntary and not, of the process or the calling thread.
int64_t ContextSwitches(int who) {
  rusage usage{};
  getrusage(who, &usage);
  return usage.ru_nvcsw + usage.ru_nivcsw;
}

// Wall and process CPU nanoseconds `exchange` took (the process's CPU
// includes the server's threads); false when it failed.
template <typename Fn>
bool Timed(Fn exchange, int64_t* wall_ns, int64_t* cpu_ns) {
  const int64_t cpu_before = ProcessCpuNs();
  const auto start = std::chrono::steady_clock::now();
  if (!exchange()) return false;
  *wall_ns += std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count();
  *cpu_ns += ProcessCpuNs() - cpu_before;
  return true;
}

// The fresh-connection round trips of sockline and of the raw echo server,
// alternated: counters per exchange, and "ratio" (wall) and "cpu_ratio"
// (process CPU), sockline over raw echo.
void BM_RoundTripVsRawEcho(benchmark::State& state) {
  SocklineServer server(g_dir + "/slv.sock");
  const std::string raw_path = g_dir + "/rawv.sock";
  RawEchoServer raw(raw_path);
  const auto options = ProductOptions();
  std::string reply;
  int64_t sockline_ns = 0, sockline_cpu_ns = 0, raw_ns = 0, raw_cpu_ns = 0;
  for (auto _ : state) {
    const bool ok = Timed(
                        [&] {
                          sockline::BlockingClient client;
                          return client.Start(server.listener->path(), options) &&
                                 client.SendAndReceive(Payload(), &reply) == 0 && reply.size() == kPayload;
                        },
                        &sockline_ns, &sockline_cpu_ns) &&
                    Timed(
                        [&] {
                          const int fd = Connect(raw_path);
                          const bool sent = fd >= 0 && SendFrame(fd, Payload()) && ReadFrame(fd, &reply) &&
                                            reply.size() == kPayload;
                          if (fd >= 0) close(fd);
                          return sent;
                        },
                        &raw_ns, &raw_cpu_ns);
    if (!ok) {
      state.SkipWithError("exchange failed");
      break;
    }
  }
  const double n = static_cast<double>(std::max<int64_t>(state.iterations(), 1));
  state.counters["sockline_ns"] = static_cast<double>(sockline_ns) / n;
  state.counters["raw_echo_ns"] = static_cast<double>(raw_ns) / n;
  state.counters["ratio"] = raw_ns > 0 ? static_cast<double>(sockline_ns) / static_cast<double>(raw_ns) : 0;
  state.counters["cpu_ratio"] =
      raw_cpu_ns > 0 ? static_cast<double>(sockline_cpu_ns) / static_cast<double>(raw_cpu_ns) : 0;
}

// Answers "hold..." once Release is called, every other request with its
// size.
class HoldHandler : public sockline::Handler {
 public:
  bool HandleRequest(std::shared_ptr<sockline::Connection> c, char* data, size_t n) override {
    if (n >= 4 && std::string(data, 4) == "hold") {
      std::unique_lock<std::mutex> lock(mu_);
      ++held_;
      released_.wait(lock, [this] { return released; });
    }
    return c->Send(std::to_string(n)) == 0;
  }
  int held() {
    std::lock_guard<std::mutex> lock(mu_);
    return held_;
  }
  void Release() {
    std::lock_guard<std::mutex> lock(mu_);
    released = true;
    released_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable released_;
  bool released = false;
  int held_ = 0;
};

// A connection that has sent `bytes` (blocking until its socket took them).
int ConnectAndSend(const std::string& path, const std::string& bytes) {
  const int fd = Connect(path);
  if (fd < 0) return -1;
  size_t off = 0;
  while (off < bytes.size()) {
    const ssize_t n = send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n <= 0) {
      close(fd);
      return -1;
    }
    off += static_cast<size_t>(n);
  }
  return fd;
}

// The first `bytes` of a request of `body` bytes.
std::string PartOf(size_t body, size_t bytes) {
  std::string part(sockline::kFrameHeaderBytes, '\0');
  sockline::EncodeFrameHeader(static_cast<uint32_t>(body), &part[0]);
  part.resize(bytes, 'p');
  return part;
}

// A whole request of `body` bytes that HoldHandler holds until released.
std::string HoldFrame(size_t body) {
  return PartOf(body, sockline::kFrameHeaderBytes) + "hold" + std::string(body - 4, 'h');
}

// Process CPU share of the last "idle" run, by connection count.
std::map<int64_t, double> g_idle_share;

// n connections held by a three-poller server, waiting for room or idle
// (see the table at the top): one iteration is a second of wall time.
enum class Held { kIdle, kWaiters, kSilentBesideHeld, kSmallWaitersBesideHeld };

void BM_HeldConnections(benchmark::State& state, Held kind) {
  const bool waiters = kind == Held::kWaiters;
  const bool room_held = kind != Held::kIdle;
  const int64_t n = state.range(0);
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  const rlim_t want = static_cast<rlim_t>(2 * n + 1024);
  if (limit.rlim_cur < want) {
    limit.rlim_cur = std::min(want, limit.rlim_max);
    setrlimit(RLIMIT_NOFILE, &limit);
  }
  if (limit.rlim_cur < want) {
    state.SkipWithError("the descriptor limit is too low");
    return;
  }
  const std::string path = g_dir + "/held" + std::to_string(static_cast<int>(kind)) + "_" + std::to_string(n) + ".sock";
  unlink(path.c_str());
  auto handler = std::make_shared<HoldHandler>();
  auto listener = std::make_shared<sockline::UnixStreamListener>(path);
  const bool small_waiters = kind == Held::kSmallWaitersBesideHeld;
  // Three of them held in handlers, three serving; with small waiters, a
  // poller for each request that holds the room too.
  sockline::Pollers set(small_waiters ? 160 : 6, handler);
  sockline::Limits limits;
  limits.idle_timeout_ms = -1;
  limits.stall_timeout_ms = -1;
  limits.max_connections = static_cast<size_t>(n + 400);
  set.SetLimits(limits);
  if (set.AddListener(listener, -1) != 0 || set.Start() != 0) std::abort();
  std::vector<int> fds;
  std::vector<std::thread> writers;
  const std::string hold = HoldFrame(sockline::kMaxFrameBytes);
  const std::string fourth =
      small_waiters ? HoldFrame(11 << 20)
                    : PartOf(sockline::kMaxFrameBytes, sockline::kFrameHeaderBytes + sockline::kMaxFrameBytes);
  if (room_held) {
    for (int i = 0; i < 4; ++i) {
      const int fd = Connect(path);
      fds.push_back(fd);
      // The first three are held in their handlers, the fourth waits for
      // room ahead of the crowd, each once the one before is where it stays.
      const std::string& frame = i < 3 ? hold : fourth;
      writers.emplace_back([fd, &frame] {
        for (size_t off = 0; fd >= 0 && off < frame.size();) {
          const ssize_t k = send(fd, frame.data() + off, frame.size() - off, MSG_NOSIGNAL);
          if (k <= 0) return;
          off += static_cast<size_t>(k);
        }
      });
      const auto there = [&] {
        return i < 3 || small_waiters ? handler->held() > i : set.input_waiting() > 0;
      };
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (!there() && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    // The fourth asks for room again once its first bytes are read: it
    // stays waiting.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  if (small_waiters) {
    // The rest of the room held by requests under 64 KiB in their handlers,
    // one after another until one waits for room (or every poller but
    // three holds one).
    const std::string small_hold = HoldFrame(60 * 1024);
    for (int held = 4; held < 157 && set.input_waiting() == 0; ++held) {
      fds.push_back(ConnectAndSend(path, small_hold));
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
      while (handler->held() <= held && set.input_waiting() == 0 && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
  }
  const std::string small_whole = PartOf(7, sockline::kFrameHeaderBytes + 7);
  const std::string part = waiters ? PartOf(sockline::kMaxFrameBytes, 68 * 1024) : std::string();
  for (int64_t i = 0; i < n; ++i) {
    fds.push_back(waiters                                      ? ConnectAndSend(path, part)
                  : small_waiters ? ConnectAndSend(path, small_whole)
                                                               : Connect(path));
    if (kind == Held::kSilentBesideHeld && i % 2 == 1 && fds.back() >= 0) shutdown(fds.back(), SHUT_WR);
  }
  const int64_t staying = kind == Held::kSilentBesideHeld ? n / 2 : n;
  const auto settle = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (static_cast<int64_t>(set.connection_count()) < staying && std::chrono::steady_clock::now() < settle) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  int64_t cpu_ns = 0;
  int64_t wall_ns = 0;
  for (auto _ : state) {
    const int64_t before = ProcessCpuNs();
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    wall_ns += std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count();
    cpu_ns += ProcessCpuNs() - before;
  }
  const double share = wall_ns > 0 ? static_cast<double>(cpu_ns) / static_cast<double>(wall_ns) : 0;
  state.counters["cpu_share"] = share;
  state.counters["waiting"] = static_cast<double>(set.input_waiting());
  state.counters["connections"] = static_cast<double>(set.connection_count());
  state.counters["input_MiB"] = static_cast<double>(set.input_bytes()) / (1 << 20);
  if (kind == Held::kIdle) {
    g_idle_share[n] = share;
  } else if (g_idle_share.count(n) > 0 && g_idle_share[n] > 0) {
    state.counters["vs_idle"] = share / g_idle_share[n];
    state.counters["extra"] = share - g_idle_share[n];
  }
  handler->Release();
  for (int fd : fds) {
    if (fd >= 0) shutdown(fd, SHUT_RDWR);
  }
  for (std::thread& t : writers) t.join();
  for (int fd : fds) {
    if (fd >= 0) close(fd);
  }
  set.Stop();
}

// Server CPU per request of the last one-poller run.
double g_one_poller_cpu_ns = 0;

// One client on one kept connection, served by `pollers` pollers: the
// server's CPU and context switches per request (the process's less the
// client thread's), which idle pollers should not add to.
void BM_OneClientPollers(benchmark::State& state) {
  SocklineServer server(g_dir + "/slp" + std::to_string(state.range(0)) + ".sock",
                        static_cast<size_t>(state.range(0)));
  sockline::BlockingClient client;
  if (!client.Start(server.listener->path(), ProductOptions())) {
    state.SkipWithError("connect failed");
    return;
  }
  std::string reply;
  const int64_t process_before = ProcessCpuNs();
  const int64_t client_before = ThreadCpuNs();
  const int64_t process_switches_before = ContextSwitches(RUSAGE_SELF);
  const int64_t client_switches_before = ContextSwitches(RUSAGE_THREAD);
  for (auto _ : state) {
    if (client.SendAndReceive(Payload(), &reply) != 0 || reply.size() != kPayload) {
      state.SkipWithError("exchange failed");
      break;
    }
  }
  const int64_t server_ns = (ProcessCpuNs() - process_before) - (ThreadCpuNs() - client_before);
  const int64_t server_switches = (ContextSwitches(RUSAGE_SELF) - process_switches_before) -
                                  (ContextSwitches(RUSAGE_THREAD) - client_switches_before);
  const double requests = static_cast<double>(std::max<int64_t>(state.iterations(), 1));
  const double cpu_ns = static_cast<double>(server_ns) / requests;
  state.counters["server_cpu_ns_per_req"] = cpu_ns;
  state.counters["server_switches_per_req"] = static_cast<double>(server_switches) / requests;
  if (state.range(0) == 1) {
    g_one_poller_cpu_ns = cpu_ns;
  } else if (g_one_poller_cpu_ns > 0) {
    state.counters["cpu_vs_one_poller"] = cpu_ns / g_one_poller_cpu_ns;
  }
}

}  // namespace

int main(int argc, char** argv) {
  char tmpl[] = "/tmp/mwXXXXXX";
  if (mkdtemp(tmpl) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  g_dir = tmpl;
  benchmark::RegisterBenchmark("BM_RoundTrip/sockline", BM_SocklineFresh);
  benchmark::RegisterBenchmark("BM_RoundTrip/raw_echo", BM_RawFresh);
  benchmark::RegisterBenchmark("BM_RoundTripVsRawEcho", BM_RoundTripVsRawEcho);
  benchmark::RegisterBenchmark("BM_RoundTripReuse/sockline", BM_SocklineReuse);
  benchmark::RegisterBenchmark("BM_RoundTripReuse/raw_echo", BM_RawReuse);
  benchmark::RegisterBenchmark("BM_OneClientPollers", BM_OneClientPollers)->Arg(1)->Arg(3)->UseRealTime();
  const std::pair<Held, const char*> held_kinds[] = {{Held::kIdle, "BM_HeldConnections/idle"},
                                                     {Held::kWaiters, "BM_HeldConnections/waiters"},
                                                     {Held::kSilentBesideHeld, "BM_HeldConnections/silent_beside_held"},
                                                     {Held::kSmallWaitersBesideHeld,
                                                      "BM_HeldConnections/small_waiters_beside_held"}};
  for (const auto& held : held_kinds) {
    const Held kind = held.first;
    benchmark::RegisterBenchmark(held.second, [kind](benchmark::State& state) { BM_HeldConnections(state, kind); })
        ->Arg(1000)
        ->Arg(5000)
        ->Iterations(3)
        ->UseRealTime();
  }
  benchmark::Initialize(&argc, argv);
  int rc = 0;
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
    rc = 1;
  } else {
    benchmark::RunSpecifiedBenchmarks();
  }
  benchmark::Shutdown();
  std::error_code ec;
  std::filesystem::remove_all(g_dir, ec);
  return rc;
}
