// DaemonPool::Handle alone, without the socket: acquire and release of
// distinct mountpoints in a pool of 1,000 healthy slots that already holds a
// given number of live routes (the argument). The cost per request must not
// grow with the number of routes.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <string>

#include <glog/logging.h>

#include "mountwarden/daemon_pool.h"

namespace {

using mirafs::mountwarden::DaemonPool;

constexpr int kSlots = 1000;

mirafs::proto::UDSMessage Acquire(const std::string& mountpoint, const std::string& client) {
  mirafs::proto::UDSMessage m;
  m.set_message_type(mirafs::proto::ACQUIREDAEMONREQ);
  m.mutable_acquire_daemon_req()->set_instance_name("nevo");
  m.mutable_acquire_daemon_req()->set_mountpoint(mountpoint);
  if (!client.empty()) m.mutable_acquire_daemon_req()->set_client_id(client);
  return m;
}

mirafs::proto::UDSMessage Release(const std::string& mountpoint, const std::string& uds_path) {
  mirafs::proto::UDSMessage m;
  m.set_message_type(mirafs::proto::RELEASEDAEMONREQ);
  m.mutable_release_daemon_req()->set_instance_name("nevo");
  m.mutable_release_daemon_req()->set_mountpoint(mountpoint);
  m.mutable_release_daemon_req()->set_uds_path(uds_path);
  return m;
}

// Acquire then release one new mountpoint per iteration (two requests).
void BM_PoolHandleAcquireRelease(benchmark::State& state) {
  // Level 3 keeps glog quiet below FATAL, so log lines written while handling requests stay out of
  // the measured time.
  FLAGS_minloglevel = 3;
  // mkdtemp rewrites the XXXXXX in place, so the pattern must be a writable array; on failure it
  // returns null and the run is skipped.
  char pattern[] = "/tmp/mwpoolXXXXXX";
  const char* made = mkdtemp(pattern);
  if (made == nullptr) {
    state.SkipWithError("no temp dir");
    return;
  }
  const std::filesystem::path dir = made;
  mirafs::mountwarden::PoolConfigs configs;
  configs["nevo"] = mirafs::mountwarden::PoolConfig{kSlots, 300, 0, 0};
  DaemonPool pool(std::move(configs), std::chrono::seconds(3600));
  // Discovery runs over the work and conf subdirectories of the new temp dir; if it fails, the run
  // is skipped before any heartbeat.
  if (!pool.Discover(dir / "work", dir / "conf")) {
    state.SkipWithError("discovery failed");
    return;
  }
  // A single time point serves the setup and every request, so no time passes inside the pool
  // between calls.
  const auto now = DaemonPool::Clock::now();
  for (int i = 0; i < kSlots; ++i) {
    mirafs::proto::MountKeeperHeartbeatReq beat;
    beat.set_instance_name("nevo");
    beat.set_is_exist_mountpoint(false);
    // Each slot gets its own name from SlotName(i) and its own pid, 1000 + i, and reports
    // generation 1 in the running state.
    beat.set_process_name(DaemonPool::SlotName("nevo", static_cast<uint64_t>(i)));
    beat.set_pid(1000 + i);
    beat.set_generation(1);
    beat.set_daemon_state(mirafs::proto::kRunning);
    pool.Heartbeat(beat, now);
  }
  // Called once all 1,000 heartbeats are in and before the first Handle call.
  pool.FinishReconcile();
  const int64_t routes = state.range(0);
  // Pre-fill: one acquire per live route on distinct /mnt/live/ mountpoints, never released;
  // owners cycle through 997 ids, e.g. route 1000 belongs to owner-3.
  for (int64_t i = 0; i < routes; ++i) {
    pool.Handle(Acquire("/mnt/live/" + std::to_string(i), "owner-" + std::to_string(i % 997)), now);
  }
  // The counter gives each iteration a fresh /mnt/bench/ mountpoint (iteration 5 uses
  // /mnt/bench/5), which is disjoint from the pre-filled routes; clients cycle through 64 ids.
  uint64_t i = 0;
  for (auto _ : state) {
    const std::string mountpoint = "/mnt/bench/" + std::to_string(i);
    auto acquired = pool.Handle(Acquire(mountpoint, "client-" + std::to_string(i % 64)), now);
    // The release names the uds_path from the acquire reply. Only the release status is checked,
    // and a non-OK code ends the loop with an error.
    auto released = pool.Handle(Release(mountpoint, acquired.acquire_daemon_rsp().uds_path()), now);
    if (released.release_daemon_rsp().status().code() != mirafs::proto::OK) {
      state.SkipWithError("release failed");
      break;
    }
    ++i;
  }
  // Each iteration makes two requests, so the item rate counts acquires and releases alike.
  state.SetItemsProcessed(state.iterations() * 2);
  state.counters["routes"] = static_cast<double>(routes);
  // The error_code overload keeps a failed cleanup from throwing after the results are taken.
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

// Routes 0, 1,000 and 100,000: time per request should stay flat across the three rows.
BENCHMARK(BM_PoolHandleAcquireRelease)->Arg(0)->Arg(1000)->Arg(100000);

}  // namespace

BENCHMARK_MAIN();
