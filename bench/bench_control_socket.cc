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
#include <vector>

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
  // The requests are made before timing, so the figures are the monitor's.
  constexpr size_t kDistinct = 4096;
  std::vector<std::string> acquires, releases;
  for (size_t i = 0; i < kDistinct; ++i) {
    const std::string mountpoint = "/mnt/bench/" + std::to_string(i);
    acquires.push_back(pool.AcquireRequest(mountpoint, "client-" + std::to_string(i % 64)));
    releases.push_back(pool.ReleaseRequest(mountpoint, pool.SlotSocket(pool.AffinitySlot("client-" + std::to_string(i % 64)))));
  }
  std::string reply;
  uint64_t i = 0;
  for (auto _ : state) {
    const size_t k = (i / 2) % kDistinct;
    const std::string& request = i % 2 == 0 ? acquires[k] : releases[k];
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
  std::vector<std::string> beats;
  for (int slot = 0; slot < 20; ++slot) beats.push_back(pool.HeartbeatRequest(slot));
  std::string reply;
  uint64_t i = 0;
  for (auto _ : state) {
    if (client.SendAndReceive(beats[i++ % 20], &reply) != 0 ||
        reply.find("\"OK\"") == std::string::npos) {
      state.SkipWithError("exchange failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

// The pool requests' dispatch alone, without the socket: an acquire and its
// release per iteration.
void BM_AcquireDispatchOnly(benchmark::State& state) {
  bench_support::PoolMonitor pool;
  if (!pool.ok()) {
    state.SkipWithError("cannot start the pool monitor");
    return;
  }
  const std::string acquire = pool.AcquireRequest("/mnt/bench/d", "client-d");
  const std::string release = pool.ReleaseRequest("/mnt/bench/d", pool.SlotSocket(pool.AffinitySlot("client-d")));
  for (auto _ : state) {
    benchmark::DoNotOptimize(pool.monitor()->ProcessSocketRequest(acquire));
    benchmark::DoNotOptimize(pool.monitor()->ProcessSocketRequest(release));
  }
  state.SetItemsProcessed(state.iterations() * 2);
}

BENCHMARK(BM_VersionRequest);
BENCHMARK(BM_Acquire);
BENCHMARK(BM_AcquireDispatchOnly);
BENCHMARK(BM_PoolHeartbeat);
BENCHMARK(BM_VersionDispatchOnly);
BENCHMARK(BM_RawEcho);

}  // namespace

BENCHMARK_MAIN();
