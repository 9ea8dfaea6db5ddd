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
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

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
