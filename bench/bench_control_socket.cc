// A version request through the monitor's real dispatch and a sockline
// server, beside the same bytes through the simplest blocking echo server.
//
//   BM_VersionRequest   request parsed, dispatched and answered by MountWarden
//   BM_RawEcho          the request text echoed back unchanged
//   BM_Acquire          pool mode, 20 healthy slots: one request per iteration,
//                       acquires and releases of distinct mountpoints in turn
//   BM_PoolHeartbeat    pool mode: one pool heartbeat per iteration
// All keep one client connection for all exchanges, so the figures compare
// the work per request rather than connection set-up.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "bench/pool_monitor.h"
#include "bench/raw_echo.h"
#include "mountwarden/mountwarden.h"

namespace {

const std::string kRequest = R"({"messageType":"GETVERSIONREQ"})";

std::string TempDir() {
  char pattern[] = "/tmp/mwbenchXXXXXX";
  const char* made = mkdtemp(pattern);
  return made != nullptr ? made : "/tmp";
}

void BM_VersionRequest(benchmark::State& state) {
  const std::string dir = TempDir();
  const std::string path = dir + "/mw.sock";
  mirafs::mountwarden::MountWarden monitor{mirafs::mountwarden::MountWarden::Opts()};
  auto handler = std::make_shared<mirafs::mountwarden::MountWarden::UDSHandler>(&monitor);
  sockline::Pollers pollers(1, handler);
  if (pollers.AddListener(std::make_shared<sockline::UnixStreamListener>(path), -1) != 0 || pollers.Start() != 0) {
    state.SkipWithError("cannot serve");
    return;
  }
  sockline::BlockingClient client;
  sockline::BlockingClient::Options options;
  options.send_ms = 1000;
  options.recv_ms = 3000;
  if (!client.Start(path, options)) {
    state.SkipWithError("cannot connect");
    return;
  }
  std::string reply;
  for (auto _ : state) {
    if (client.SendAndReceive(kRequest, &reply) != 0 || reply.empty()) {
      state.SkipWithError("exchange failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  pollers.Stop();
  std::filesystem::remove_all(dir);
}

void BM_RawEcho(benchmark::State& state) {
  const std::string dir = TempDir();
  const std::string path = dir + "/raw.sock";
  {
    bench_support::RawEchoServer server(path);
    const int fd = bench_support::Connect(path);
    std::string reply;
    for (auto _ : state) {
      if (fd < 0 || !bench_support::SendFrame(fd, kRequest) || !bench_support::ReadFrame(fd, &reply)) {
        state.SkipWithError("exchange failed");
        break;
      }
    }
    if (fd >= 0) close(fd);
  }
  state.SetItemsProcessed(state.iterations());
  std::filesystem::remove_all(dir);
}

// The dispatch alone, without the socket: where the version request's time
// above goes beyond the transport.
void BM_VersionDispatchOnly(benchmark::State& state) {
  mirafs::mountwarden::MountWarden monitor{mirafs::mountwarden::MountWarden::Opts()};
  for (auto _ : state) {
    benchmark::DoNotOptimize(monitor.ProcessSocketRequest(kRequest));
  }
  state.SetItemsProcessed(state.iterations());
}

// One client connection to a monitor running in pool mode.
bool Connect(const std::string& path, sockline::BlockingClient* client) {
  sockline::BlockingClient::Options options;
  options.send_ms = 1000;
  options.recv_ms = 3000;
  return client->Start(path, options);
}

void BM_Acquire(benchmark::State& state) {
  bench_support::PoolMonitor pool;
  sockline::BlockingClient client;
  if (!pool.ok() || !Connect(pool.socket(), &client)) {
    state.SkipWithError("cannot start the pool monitor");
    return;
  }
  std::string reply;
  uint64_t i = 0;
  for (auto _ : state) {
    const std::string mountpoint = "/mnt/bench/" + std::to_string(i / 2);
    const std::string request = i % 2 == 0 ? pool.AcquireRequest(mountpoint, "client-" + std::to_string(i % 64))
                                           : pool.ReleaseRequest(mountpoint, reply);
    if (client.SendAndReceive(request, &reply) != 0 || reply.find("\"OK\"") == std::string::npos) {
      state.SkipWithError("exchange failed");
      break;
    }
    ++i;
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_PoolHeartbeat(benchmark::State& state) {
  bench_support::PoolMonitor pool;
  sockline::BlockingClient client;
  if (!pool.ok() || !Connect(pool.socket(), &client)) {
    state.SkipWithError("cannot start the pool monitor");
    return;
  }
  std::string reply;
  uint64_t i = 0;
  for (auto _ : state) {
    if (client.SendAndReceive(pool.HeartbeatRequest(i++ % 20), &reply) != 0 ||
        reply.find("\"OK\"") == std::string::npos) {
      state.SkipWithError("exchange failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_VersionRequest);
BENCHMARK(BM_Acquire);
BENCHMARK(BM_PoolHeartbeat);
BENCHMARK(BM_VersionDispatchOnly);
BENCHMARK(BM_RawEcho);

}  // namespace

BENCHMARK_MAIN();
