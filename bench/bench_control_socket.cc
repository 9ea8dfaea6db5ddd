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
//
// Large requests, each alone on a fresh connection of a client with the
// system's default socket buffers, as a user's client sends them:
//   BM_LargeRequest/N    a version request padded to N MiB (1, 4, 12, 16),
//                        parsed and answered by MountWarden on the daemon's
//                        three pollers; counter "faults": the page faults
//                        of the process per request (a buffer mapped afresh
//                        for each would show thousands)
//   BM_LargeRawEcho/N    the same bytes echoed back by the blocking echo
//                        server
//   BM_LargeVsFour/N     an N MiB request and a 4 MiB one alternated in one
//                        loop; counter "per_byte_ratio": the time a byte of
//                        the N MiB one over the time a byte of the 4 MiB
//                        one (goal: at most 2)
// The program carries the daemon's allocator options (allocator_options.cc).
//
// And a Prometheus scrape across mount keepers, each size beside its floor
// (N = 2, 10, 100 and 1000; the same keepers serve both rows of a size):
//   BM_Scrape/N         MountWarden::GetAllMetrics with N keepers of 200
//                       series each (registry text, keeper exchanges, merge)
//   BM_DirectFetch/N    the floor: the same N metrics replies fetched one
//                       after another by a plain client over a fresh
//                       connection each, not parsed. Goal: BM_Scrape/N at
//                       most 1.5 times this at every size.
//   BM_ScrapeVsFetch/N  the two alternated in one loop (counter "ratio")
//   BM_MergeOnly/N      the merge of the N texts alone
//   BM_ExchangesOnly/N  the N exchanges alone, as a scrape runs them
//   BM_ReadReply        one keeper's reply read by the message reader
// BM_Scrape also counts the page faults of a scrape.
//
// And the same scrape of 10 keepers through the Prometheus endpoint, over its
// Unix socket, a fresh connection each:
//   BM_EndpointScrape/0        with no other connection on the endpoint
//   BM_EndpointScrape/1        with 200 idle and 20 trickling connections held
//   BM_EndpointScrape/2        beside 100 clients that send a request, never
//                       read and connect again (each every 100 ms)
//   BM_EndpointScrapeHeldVsClean  /1 and /0 alternated in one loop, on two
//                       endpoints (counter "ratio", held / clean). Goal: under
//                       1.5, the held connections costing no request thread.
//   BM_EndpointScrapeGreedyVsClean  /2 and /0 alternated in one loop (counter
//                       "ratio", greedy / clean). Goal: under 1.5, the
//                       never-reading clients holding no request thread and
//                       their requests sharing the scrapes under way.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gflags/gflags.h>
#include <glog/logging.h>

#include "bench/pool_monitor.h"
#include "bench/raw_echo.h"
#include "common/common_flags.h"
#include "common/json.h"
#include "common/metrics/embedded_metrics/exposition_merge.h"
#include "common/metrics/embedded_metrics/metrics_registry.h"
#include "common/metrics/embedded_metrics/prometheus_endpoint.h"
#include "mountwarden/keeper_exchanges.h"
#include "mountwarden/mountwarden.h"
#include "tests/support/self_sender.h"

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

constexpr size_t kMiB = size_t{1} << 20;

// A version request of `bytes` bytes (an unknown key's text pads it), framed.
std::string PaddedVersionFrame(size_t bytes) {
  const std::string head = R"({"messageType":"GETVERSIONREQ","pad":")";
  const std::string tail = R"("})";
  char length[sockline::kFrameHeaderBytes];
  sockline::EncodeFrameHeader(static_cast<uint32_t>(bytes), length);
  return std::string(length, sizeof(length)) + head + std::string(bytes - head.size() - tail.size(), 'p') + tail;
}

// The page faults of this process so far.
long PageFaults() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt + usage.ru_majflt;
}

// One framed request and its reply on a fresh connection to `path`. The
// client allocates nothing large per request (the reply's buffer is kept),
// so the figures are the server's.
bool FreshExchange(const std::string& path, const std::string& frame, std::string* reply) {
  const int fd = bench_support::Connect(path);
  const bool ok = fd >= 0 && bench_support::WriteAll(fd, frame.data(), frame.size()) &&
                  bench_support::ReadFrame(fd, reply);
  if (fd >= 0) close(fd);
  return ok && !reply->empty();
}

// MountWarden serving the control socket at `dir`/mw.sock on the daemon's
// three pollers.
class ServedMonitor {
 public:
  explicit ServedMonitor(const std::string& dir)
      : path_(dir + "/mw.sock"),
        handler_(std::make_shared<mirafs::mountwarden::MountWarden::UDSHandler>(&monitor_)),
        pollers_(3, handler_) {
    ok_ = pollers_.AddListener(std::make_shared<sockline::UnixStreamListener>(path_), -1) == 0 &&
          pollers_.Start() == 0;
  }
  ~ServedMonitor() { pollers_.Stop(); }
  bool ok() const { return ok_; }
  const std::string& path() const { return path_; }

 private:
  const std::string path_;
  mirafs::mountwarden::MountWarden monitor_{mirafs::mountwarden::MountWarden::Opts()};
  std::shared_ptr<mirafs::mountwarden::MountWarden::UDSHandler> handler_;
  sockline::Pollers pollers_;
  bool ok_ = false;
};

void BM_LargeRequest(benchmark::State& state) {
  gflags::FlagSaver saver;
  FLAGS_minloglevel = google::GLOG_ERROR;
  const std::string dir = TempDir();
  const std::string request = PaddedVersionFrame(static_cast<size_t>(state.range(0)) * kMiB);
  {
    ServedMonitor served(dir);
    if (!served.ok()) {
      state.SkipWithError("cannot serve");
      return;
    }
    std::string reply;
    // One to warm up: the first request of a size maps its buffers.
    if (!FreshExchange(served.path(), request, &reply)) state.SkipWithError("exchange failed");
    const long faults = PageFaults();
    for (auto _ : state) {
      if (!FreshExchange(served.path(), request, &reply)) {
        state.SkipWithError("exchange failed");
        break;
      }
    }
    state.counters["faults"] = benchmark::Counter(static_cast<double>(PageFaults() - faults) /
                                                  static_cast<double>(std::max<int64_t>(state.iterations(), 1)));
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(request.size()));
  std::filesystem::remove_all(dir);
}

void BM_LargeRawEcho(benchmark::State& state) {
  const std::string dir = TempDir();
  const std::string request = PaddedVersionFrame(static_cast<size_t>(state.range(0)) * kMiB);
  {
    bench_support::RawEchoServer server(dir + "/raw.sock");
    std::string reply;
    for (auto _ : state) {
      if (!FreshExchange(dir + "/raw.sock", request, &reply)) {
        state.SkipWithError("exchange failed");
        break;
      }
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(request.size()));
  std::filesystem::remove_all(dir);
}

// The dispatch alone, without the socket: where the version request's time
// above goes beyond the transport.
void BM_VersionDispatchOnly(benchmark::State& state) {
  mirafs::mountwarden::MountWarden monitor{mirafs::mountwarden::MountWarden::Opts()};
  const sockline::PeerIdentity& sender = mirafs::testing_support::SelfSender::Self();  // the client is this process
  for (auto _ : state) {
    benchmark::DoNotOptimize(monitor.ProcessSocketRequest(kRequest, sender));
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
  const sockline::PeerIdentity& sender = mirafs::testing_support::SelfSender::Self();  // the client is this process
  for (auto _ : state) {
    benchmark::DoNotOptimize(pool.monitor()->ProcessSocketRequest(acquire, sender));
    benchmark::DoNotOptimize(pool.monitor()->ProcessSocketRequest(release, sender));
  }
  state.SetItemsProcessed(state.iterations() * 2);
}


// --------------------------------------------------------------- scrape

constexpr int kSeriesPerKeeper = 200;

// A keeper's text: 200 series in ten families shared by every keeper.
std::string KeeperMetrics(int keeper) {
  std::string text;
  for (int f = 0; f < 10; ++f) {
    const std::string name = "mirafs_mountkeeper_family" + std::to_string(f);
    text += "# TYPE " + name + " gauge\n";
    for (int i = 0; i < kSeriesPerKeeper / 10; ++i) {
      text += name + "{op=\"op" + std::to_string(i) + "\",vip=\"10.0.0." + std::to_string(keeper % 250) +
              "\",mountpoint=\"/mnt/data" + std::to_string(i) + "\"} " + std::to_string(i * 1000 + keeper) + "\n";
    }
  }
  return text;
}

// N in-process mount keepers, each answering get-metrics on its own socket
// under <dir>/socket with a reply built once.
class Keepers {
 public:
  explicit Keepers(int n) : dir_(TempDir()) {
    std::filesystem::create_directories(dir_ + "/socket");
    for (int k = 0; k < n; ++k) {
      const std::string name = "keeper" + std::to_string(k);
      mirafs::proto::UDSMessage reply;
      reply.set_message_type(mirafs::proto::GETMETRICSRSP);
      reply.mutable_get_metrics_rsp()->mutable_status()->set_code(mirafs::proto::OK);
      reply.mutable_get_metrics_rsp()->set_metrics(KeeperMetrics(k));
      auto handler = std::make_shared<bench_support::FixedReplyHandler>(mirafs::common::MessageToJsonString(reply).second);
      auto pollers = std::make_unique<sockline::Pollers>(1, handler);
      const std::string path = dir_ + "/socket/mountkeeper_" + name + ".socket";
      if (pollers->AddListener(std::make_shared<sockline::UnixStreamListener>(path), -1) != 0 ||
          pollers->Start() != 0) {
        ok_ = false;
        return;
      }
      names_.push_back(name);
      paths_.push_back(path);
      servers_.push_back(std::move(pollers));
    }
  }
  ~Keepers() {
    for (auto& server : servers_) server->Stop();
    std::filesystem::remove_all(dir_);
  }
  bool ok() const { return ok_; }
  const std::string& dir() const { return dir_; }
  const std::vector<std::string>& names() const { return names_; }
  const std::vector<std::string>& paths() const { return paths_; }

  // The keepers of size n, started on first use and shared by the rows of
  // that size (a thousand keepers take a while to start).
  static Keepers& Of(int n) {
    static std::map<int, std::unique_ptr<Keepers>> sizes;
    auto& keepers = sizes[n];
    if (!keepers) keepers = std::make_unique<Keepers>(n);
    return *keepers;
  }

 private:
  const std::string dir_;
  bool ok_ = true;
  std::vector<std::string> names_;
  std::vector<std::string> paths_;
  std::vector<std::unique_ptr<sockline::Pollers>> servers_;
};

std::string GetMetricsRequest(const std::string& name) {
  mirafs::proto::UDSMessage request;
  request.set_message_type(mirafs::proto::GETMETRICSREQ);
  request.mutable_get_metrics_req()->set_instance_name(name);
  return mirafs::common::MessageToJsonString(request).second;
}

// The monitor's own registry serving Prometheus text, as a daemon whose
// endpoint is on runs it; its text is part of every scrape.
void StartRegistry() {
  static const bool started = [] {
    mirafs::embedded_metrics::MetricsOptions options;
    options.mode = mirafs::embedded_metrics::kMetricsModePrometheus;
    return mirafs::embedded_metrics::MetricsRegistry::GetGlobalRegistry().Initialize(options) == 0;
  }();
  static_cast<void>(started);
}

// A monitor that knows every keeper of `keepers` (one heartbeat each).
class ScrapingMonitor {
 public:
  explicit ScrapingMonitor(const Keepers& keepers) : keepers_(keepers) {
    FLAGS_common_work_dir = keepers.dir();
    monitor_ = std::make_unique<mirafs::mountwarden::MountWarden>(mirafs::mountwarden::MountWarden::Opts());
    for (const auto& name : keepers.names()) {
      mirafs::proto::UDSMessage heartbeat;
      heartbeat.set_message_type(mirafs::proto::MOUNTKEEPERHEARTBEATREQ);
      heartbeat.mutable_mountkeeper_heartbeat_req()->set_instance_name(name);
      monitor_->ProcessMountKeeperHeartbeat(heartbeat, mirafs::testing_support::SelfSender::Self());
    }
    // A daemon is scraped over and over: the figures are those of a scrape
    // after the first.
    size_t bytes = 0;
    Scrape(&bytes);
  }
  // One scrape; false when a keeper's text is missing from it.
  bool Scrape(size_t* bytes) {
    const std::string text = monitor_->GetAllMetrics();
    *bytes = text.size();
    return keepers_.ok() && text.size() >= keepers_.names().size() * kSeriesPerKeeper * 20;
  }
  // One scrape's text, as the Prometheus endpoint's body function returns it.
  std::string Text() { return monitor_->GetAllMetrics(); }

 private:
  const Keepers& keepers_;
  std::unique_ptr<mirafs::mountwarden::MountWarden> monitor_;
};

// The floor: every keeper's reply fetched in turn, a fresh connection each.
class PlainFetch {
 public:
  explicit PlainFetch(const Keepers& keepers) : keepers_(keepers) {
    for (const auto& name : keepers.names()) requests_.push_back(GetMetricsRequest(name));
    FetchAll();  // the keepers' first exchanges are not the figure either
  }
  bool FetchAll() {
    for (size_t k = 0; k < requests_.size(); ++k) {
      const int fd = bench_support::Connect(keepers_.paths()[k]);
      const bool ok = fd >= 0 && bench_support::SendFrame(fd, requests_[k]) && bench_support::ReadFrame(fd, &reply_);
      if (fd >= 0) close(fd);
      if (!ok) return false;
    }
    return true;
  }

 private:
  const Keepers& keepers_;
  std::vector<std::string> requests_;
  std::string reply_;
};

void BM_Scrape(benchmark::State& state) {
  gflags::FlagSaver saver;
  FLAGS_minloglevel = google::GLOG_FATAL;
  StartRegistry();
  ScrapingMonitor monitor(Keepers::Of(static_cast<int>(state.range(0))));
  size_t bytes = 0;
  rusage r0;
  getrusage(RUSAGE_SELF, &r0);
  for (auto _ : state) {
    if (!monitor.Scrape(&bytes)) {
      state.SkipWithError("scrape incomplete");
      break;
    }
  }
  state.counters["scrape_bytes"] = static_cast<double>(bytes);
  rusage r1;
  getrusage(RUSAGE_SELF, &r1);
  // Page faults per scrape, the whole process's (the keepers' few included).
  state.counters["faults"] =
      benchmark::Counter(static_cast<double>(r1.ru_minflt - r0.ru_minflt), benchmark::Counter::kAvgIterations);
}

void BM_DirectFetch(benchmark::State& state) {
  PlainFetch fetch(Keepers::Of(static_cast<int>(state.range(0))));
  for (auto _ : state) {
    if (!fetch.FetchAll()) {
      state.SkipWithError("fetch failed");
      break;
    }
  }
}

// Runs `first` and `second` in turn, once each an iteration, and reports the
// ratio of their times as the counter "ratio", so both see the same machine.
// Either returning false ends the row with `failure`.
template <typename First, typename Second>
void TimeAlternated(benchmark::State& state, First first, Second second, const char* failure) {
  using Clock = std::chrono::steady_clock;
  Clock::duration first_time{}, second_time{};
  for (auto _ : state) {
    const auto t0 = Clock::now();
    const bool a = first();
    const auto t1 = Clock::now();
    const bool b = second();
    const auto t2 = Clock::now();
    if (!a || !b) {
      state.SkipWithError(failure);
      break;
    }
    first_time += t1 - t0;
    second_time += t2 - t1;
  }
  state.counters["ratio"] = second_time.count() > 0 ? static_cast<double>(first_time.count()) /
                                                           static_cast<double>(second_time.count())
                                                     : 0;
}

// An N MiB request and a 4 MiB one alternated on the same server, so both
// see the same machine: "per_byte_ratio" is the time a byte of the first
// over the time a byte of the second.
void BM_LargeVsFour(benchmark::State& state) {
  gflags::FlagSaver saver;
  FLAGS_minloglevel = google::GLOG_ERROR;
  const std::string dir = TempDir();
  const std::string large = PaddedVersionFrame(static_cast<size_t>(state.range(0)) * kMiB);
  const std::string four = PaddedVersionFrame(4 * kMiB);
  {
    ServedMonitor served(dir);
    if (!served.ok()) {
      state.SkipWithError("cannot serve");
      return;
    }
    std::string reply;
    if (!FreshExchange(served.path(), large, &reply) || !FreshExchange(served.path(), four, &reply)) {
      state.SkipWithError("exchange failed");
    }
    TimeAlternated(
        state, [&] { return FreshExchange(served.path(), large, &reply); },
        [&] { return FreshExchange(served.path(), four, &reply); }, "exchange failed");
  }
  state.counters["per_byte_ratio"] =
      state.counters["ratio"] * static_cast<double>(four.size()) / static_cast<double>(large.size());
  state.counters.erase("ratio");
  std::filesystem::remove_all(dir);
}

// The scrape and its floor timed alternately in one loop (wall-clock time:
// both wait on the keepers), so that both see the same machine state;
// reports scrape / fetch as the counter "ratio".
void BM_ScrapeVsFetch(benchmark::State& state) {
  gflags::FlagSaver saver;
  FLAGS_minloglevel = google::GLOG_FATAL;
  StartRegistry();
  const Keepers& keepers = Keepers::Of(static_cast<int>(state.range(0)));
  ScrapingMonitor monitor(keepers);
  PlainFetch fetch(keepers);
  size_t bytes = 0;
  TimeAlternated(
      state, [&] { return monitor.Scrape(&bytes); }, [&] { return fetch.FetchAll(); }, "scrape or fetch failed");
}

// The merge of those texts alone, without any exchange.
void BM_MergeOnly(benchmark::State& state) {
  std::vector<std::string> texts;
  std::vector<std::string> names;
  for (int k = 0; k < state.range(0); ++k) {
    texts.push_back(KeeperMetrics(k));
    names.push_back("keeper" + std::to_string(k));
  }
  for (auto _ : state) {
    mirafs::embedded_metrics::ExpositionMerger merger;
    for (size_t k = 0; k < texts.size(); ++k) merger.AddKeeper(texts[k], names[k]);
    benchmark::DoNotOptimize(merger.Finish());
  }
}

// The keeper exchanges of a scrape alone (as many at once as a scrape runs),
// the replies neither read nor merged.
void BM_ExchangesOnly(benchmark::State& state) {
  const Keepers& keepers = Keepers::Of(static_cast<int>(state.range(0)));
  std::vector<mirafs::mountwarden::KeeperRequest> requests;
  for (size_t k = 0; k < keepers.names().size(); ++k) {
    requests.push_back({keepers.paths()[k], GetMetricsRequest(keepers.names()[k])});
  }
  mirafs::mountwarden::KeeperExchangeLimits limits;
  limits.in_flight = mirafs::mountwarden::MountWarden::kScrapeParallelism;
  size_t replies = 0;
  for (auto _ : state) {
    mirafs::mountwarden::RunKeeperExchanges(
        requests, limits, [&](size_t, mirafs::mountwarden::KeeperReply reply) { replies += reply.error.IsOk(); });
  }
  if (replies != requests.size() * state.iterations()) state.SkipWithError("exchange failed");
}

// One keeper's reply read by the message reader, as a scrape reads it.
void BM_ReadReply(benchmark::State& state) {
  mirafs::proto::UDSMessage reply;
  reply.set_message_type(mirafs::proto::GETMETRICSRSP);
  reply.mutable_get_metrics_rsp()->mutable_status()->set_code(mirafs::proto::OK);
  reply.mutable_get_metrics_rsp()->set_metrics(KeeperMetrics(1));
  const std::string text = mirafs::common::MessageToJsonString(reply).second;
  for (auto _ : state) {
    mirafs::proto::UDSMessage read;
    benchmark::DoNotOptimize(mirafs::common::JsonStringToMessage(text, &read));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

// Each scrape size right after its floor, so the two see the same machine,
// then the two alternated in one loop.
BENCHMARK(BM_DirectFetch)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Scrape)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DirectFetch)->Arg(10)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Scrape)->Arg(10)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DirectFetch)->Arg(100)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Scrape)->Arg(100)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DirectFetch)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Scrape)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ScrapeVsFetch)->Arg(2)->Arg(10)->Arg(100)->Arg(1000)->MinTime(2)->Unit(benchmark::kMillisecond)->UseRealTime();
// Where a scrape's time goes: the exchanges, the reading of one reply, the
// merge.
BENCHMARK(BM_ExchangesOnly)->Arg(2)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReadReply);
BENCHMARK(BM_MergeOnly)->Arg(2)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);

BENCHMARK(BM_VersionRequest);
BENCHMARK(BM_Acquire);
BENCHMARK(BM_AcquireDispatchOnly);
BENCHMARK(BM_PoolHeartbeat);
BENCHMARK(BM_VersionDispatchOnly);
BENCHMARK(BM_RawEcho);
BENCHMARK(BM_LargeRequest)->Arg(1)->Arg(4)->Arg(12)->Arg(16)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LargeRawEcho)->Arg(1)->Arg(4)->Arg(12)->Arg(16)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LargeVsFour)->Arg(1)->Arg(12)->Arg(16)->Unit(benchmark::kMillisecond)->UseRealTime();


// What else an endpoint serves while it is timed.
enum class Beside {
  kNothing = 0,
  kHeld = 1,    // 200 idle connections and 20 that trickle a request head
  kGreedy = 2,  // 100 clients that send a request, never read and connect again
};

// An endpoint serving the scrape of `monitor` on a Unix socket, with what
// `beside` names held on it until destroyed: the trickling connections send
// a byte each every 20 ms; the never-reading clients are renewed ten every
// 10 ms, so each connects again every 100 ms.
class ScrapedEndpoint {
 public:
  ScrapedEndpoint(ScrapingMonitor* monitor, const std::string& dir, const std::string& name, Beside beside)
      : path_(dir + "/" + name),
        endpoint_(
            [monitor] { return monitor->Text(); },
            path_, "/metrics") {
    ok_ = endpoint_.Start() == 0;
    if (!ok_) return;
    if (beside == Beside::kHeld) {
      for (int i = 0; i < 220; ++i) {
        const int fd = bench_support::Connect(path_);
        if (fd < 0) {
          ok_ = false;
          return;
        }
        (i < 200 ? idle_ : trickling_).push_back(fd);
      }
      side_ = std::thread([this] { Trickle(); });
    } else if (beside == Beside::kGreedy) {
      greedy_.assign(100, -1);
      side_ = std::thread([this] { NeverRead(); });
    }
  }
  ~ScrapedEndpoint() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    if (side_.joinable()) side_.join();
    for (int fd : idle_) close(fd);
    for (int fd : trickling_) close(fd);
    for (int fd : greedy_) {
      if (fd >= 0) close(fd);
    }
  }
  bool ok() const { return ok_; }

  // One scrape over a fresh connection: the whole answer, read to its end.
  bool Scrape(std::string* answer) {
    const int fd = bench_support::Connect(path_);
    if (fd < 0) return false;
    bool ok = bench_support::WriteAll(fd, kScrapeRequest.data(), kScrapeRequest.size());
    answer->clear();
    char buf[65536];
    for (ssize_t n; ok && (n = recv(fd, buf, sizeof(buf), 0)) != 0;) {
      if (n < 0) {
        ok = errno == EINTR;
        continue;
      }
      answer->append(buf, static_cast<size_t>(n));
    }
    close(fd);
    return ok && answer->compare(0, 15, "HTTP/1.1 200 OK") == 0;
  }

 private:
  static inline const std::string kScrapeRequest = "GET /metrics HTTP/1.1\r\nHost: localhost\r\n\r\n";

  void Trickle() {
    std::unique_lock<std::mutex> lock(mu_);
    const std::string head = "GET /metrics HTTP/1.1\r\nX-Slow: " + std::string(8000, 'a');
    for (size_t at = 0; at < head.size(); ++at) {
      if (cv_.wait_for(lock, std::chrono::milliseconds(20), [this] { return stop_; })) return;
      for (int fd : trickling_) static_cast<void>(send(fd, &head[at], 1, MSG_NOSIGNAL | MSG_DONTWAIT));
    }
  }
  void NeverRead() {
    std::unique_lock<std::mutex> lock(mu_);
    for (size_t next = 0;;) {
      lock.unlock();
      for (int i = 0; i < 10; ++i, next = (next + 1) % greedy_.size()) {
        if (greedy_[next] >= 0) close(greedy_[next]);
        greedy_[next] = bench_support::Connect(path_);
        if (greedy_[next] >= 0) {
          static_cast<void>(send(greedy_[next], kScrapeRequest.data(), kScrapeRequest.size(), MSG_NOSIGNAL));
        }
      }
      lock.lock();
      if (cv_.wait_for(lock, std::chrono::milliseconds(10), [this] { return stop_; })) return;
    }
  }

  const std::string path_;
  mirafs::embedded_metrics::PrometheusEndpoint endpoint_;
  bool ok_ = false;
  std::vector<int> idle_;
  std::vector<int> trickling_;
  std::vector<int> greedy_;  // touched by the side thread only while it runs
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;  // guarded by mu_
  std::thread side_;
};

void BM_EndpointScrape(benchmark::State& state) {
  gflags::FlagSaver saver;
  FLAGS_minloglevel = google::GLOG_FATAL;
  // The held connections stay for the whole row.
  FLAGS_common_metrics_prometheus_request_timeout_ms = 600000;
  StartRegistry();
  const Keepers& keepers = Keepers::Of(10);
  ScrapingMonitor monitor(keepers);
  const std::string dir = TempDir();
  {
    ScrapedEndpoint endpoint(&monitor, dir, "metrics.socket", static_cast<Beside>(state.range(0)));
    std::string answer;
    if (!endpoint.ok() || !endpoint.Scrape(&answer)) state.SkipWithError("endpoint failed");
    for (auto _ : state) {
      if (!endpoint.Scrape(&answer)) {
        state.SkipWithError("scrape failed");
        break;
      }
    }
    state.counters["answer_bytes"] = static_cast<double>(answer.size());
  }
  std::filesystem::remove_all(dir);
}

// The scrape through an endpoint serving `beside` and through one serving
// nothing else, alternated in one loop so that both see the same machine;
// reports beside / clean as the counter "ratio".
void TimeScrapeBesideVsClean(benchmark::State& state, Beside beside) {
  gflags::FlagSaver saver;
  FLAGS_minloglevel = google::GLOG_FATAL;
  FLAGS_common_metrics_prometheus_request_timeout_ms = 600000;
  StartRegistry();
  const Keepers& keepers = Keepers::Of(10);
  ScrapingMonitor monitor(keepers);
  const std::string dir = TempDir();
  {
    ScrapedEndpoint clean(&monitor, dir, "clean.socket", Beside::kNothing);
    ScrapedEndpoint busy(&monitor, dir, "busy.socket", beside);
    std::string answer;
    if (!clean.ok() || !busy.ok() || !clean.Scrape(&answer) || !busy.Scrape(&answer)) {
      state.SkipWithError("endpoint failed");
    }
    TimeAlternated(
        state, [&] { return busy.Scrape(&answer); }, [&] { return clean.Scrape(&answer); }, "scrape failed");
  }
  std::filesystem::remove_all(dir);
}
void BM_EndpointScrapeHeldVsClean(benchmark::State& state) { TimeScrapeBesideVsClean(state, Beside::kHeld); }
void BM_EndpointScrapeGreedyVsClean(benchmark::State& state) { TimeScrapeBesideVsClean(state, Beside::kGreedy); }

// The endpoint's rows: a scrape of 10 keepers alone, beside held
// connections and beside never-reading clients, then each alternated with
// the scrape alone.
BENCHMARK(BM_EndpointScrape)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_EndpointScrapeHeldVsClean)->MinTime(2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_EndpointScrapeGreedyVsClean)->MinTime(2)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
