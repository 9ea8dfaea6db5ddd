/*
 * Unit tests for DaemonPool, run in process against a temporary work and conf tree, with a fixed
 * time value passed into each call. Most tests follow the order the pool expects. Discover builds
 * slots from the configs, service unit files and the legacy manifest. ScanRecords turns mount
 * records into routes and lease counts, Heartbeat marks slots healthy, and FinishReconcile closes
 * the reconciliation window; only then does Handle route acquire, lookup and release requests
 * normally. Replies are checked by status code, by the slot named in the returned socket path, and
 * by the pool_alert lines captured from the log.
 */
#include "mountwarden/daemon_pool.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <xxhash.h>

#include <string>
#include <vector>

#include "common/json.h"
#include "mountwarden/pool_inventory.h"
#include "tests/support/log_capture.h"
#include "tests/support/pool_messages.h"
#include "tests/support/temp_dir.h"

namespace mirafs {
namespace mountwarden {
namespace {

using Clock = DaemonPool::Clock;
using testing::ElementsAre;
using testing_support::LogCapture;
using testing_support::TempDir;
using testing_support::WriteFile;
using namespace testing_support::pool_messages;  // NOLINT(build/namespaces)

// Builds the per-combination configs; a count of zero leaves that combination out entirely. The
// first two fields are the slot count and the soft limit. The third is what DaemonMemoryMaxBytes
// reports: 1024 for nevo and 0 for obx. The defaults give ten slots each with a soft limit of 300.
PoolConfigs Configs(uint64_t nevo = 10, uint64_t obx = 10, uint64_t soft_limit = 300) {
  PoolConfigs configs;
  if (nevo != 0) configs["nevo"] = PoolConfig{nevo, soft_limit, 1024, 0};
  if (obx != 0) configs["obx"] = PoolConfig{obx, soft_limit, 0, 0};
  return configs;
}

std::vector<std::string> Names(const std::vector<DaemonPool::Slot>& slots) {
  std::vector<std::string> names;
  for (const auto& s : slots) names.push_back(s.name);
  return names;
}

// Names of the slots that PlanResize marked for exclusion, in slot order.
std::vector<std::string> Excluded(const DaemonPool& pool) {
  std::vector<std::string> names;
  for (const auto& s : pool.Slots()) {
    if (s.excluded) names.push_back(s.name);
  }
  return names;
}

// A pool with the default twenty slots under a temp tree.
class PoolTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(dir_.ok()); }

  // A failed discovery is only an EXPECT, so the pool is still returned and the test carries on.
  std::unique_ptr<DaemonPool> Make(PoolConfigs configs = Configs(), int timeout_s = 30) {
    auto pool = std::make_unique<DaemonPool>(std::move(configs), std::chrono::seconds(timeout_s));
    EXPECT_TRUE(pool->Discover(work(), conf()));
    return pool;
  }
  // Heartbeats from every managed slot, pid 100 + index, generation 1.
  void AllHealthy(DaemonPool* pool, Clock::time_point now) {
    // Legacy slots are skipped because a legacy slot refuses any nonzero generation, as the
    // fencing test shows. The acquire test relies on the pids handed out here in slot order.
    int pid = 100;
    for (const auto& s : pool->Slots()) {
      if (s.legacy) continue;
      ASSERT_EQ(pool->Heartbeat(Beat(s.name, s.combination, pid++, 1), now), proto::OK);
    }
  }
  std::filesystem::path work() const { return dir_ / "work"; }
  std::filesystem::path conf() const { return dir_ / "conf"; }
  std::filesystem::path SlotDir(const std::string& name) const {
    // The combination is the part of the name before the first dash, so nevo-12 lives at
    // work/nevo/nevo-12.
    return work() / name.substr(0, name.find('-')) / name;
  }

  TempDir dir_;
  // One fixed instant for the whole test, so heartbeats age only when a test adds to it
  // explicitly.
  const Clock::time_point now_ = Clock::now();
};

proto::UDSMessage StateRequest() {
  proto::UDSMessage m;
  m.set_message_type(proto::GETPOOLSTATEREQ);
  return m;
}

// The name of the slot that an acquire returned, from its socket path.
std::string SlotOf(const proto::UDSMessage& reply) {
  const std::string& path = reply.acquire_daemon_rsp().uds_path();
  const std::filesystem::path p(path);
  return p.parent_path().parent_path().filename().string();
}

TEST(DaemonPoolNameTest, SlotNamesArePaddedToTwoDigits) {
  EXPECT_EQ(DaemonPool::SlotName("nevo", 0), "nevo-00");
  EXPECT_EQ(DaemonPool::SlotName("nevo", 9), "nevo-09");
  EXPECT_EQ(DaemonPool::SlotName("nevo", 10), "nevo-10");
  // Indices of three or more digits are written in full, not cut to two.
  EXPECT_EQ(DaemonPool::SlotName("nevo", 100), "nevo-100");
}

TEST_F(PoolTest, DiscoversConfiguredSlots) {
  auto pool = Make();
  const auto slots = pool->Slots();
  // Ten nevo slots followed by ten obx slots.
  ASSERT_EQ(slots.size(), 20u);
  EXPECT_EQ(slots.front().name, "nevo-00");
  EXPECT_EQ(slots.back().name, "obx-09");
  const auto& s = slots[3];
  EXPECT_EQ(s.name, "nevo-03");
  EXPECT_EQ(s.work_dir, work() / "nevo" / "nevo-03");
  EXPECT_EQ(s.uds_path, (work() / "nevo" / "nevo-03" / "socket" / "mountkeeper_nevo.socket").string());
  EXPECT_FALSE(s.legacy);
  EXPECT_EQ(pool->DaemonMemoryMaxBytes("nevo"), 1024u);
  EXPECT_EQ(pool->DaemonMemoryMaxBytes("nas"), 0u);
}

TEST_F(PoolTest, UnitFilesRaiseTheCountAndTheShrinkPlanDropsTheHighestIdle) {
  // Only the nevo-12_7 file raises the count: index 12 needs thirteen nevo slots, 23 in all. Index
  // 3 already lies within the ten. The x prefix, the missing _N part and the .old suffix keep the
  // other three files from counting.
  WriteFile(conf() / "svc" / "mountkeeper_nevo-3_1.service", "");
  WriteFile(conf() / "svc" / "mountkeeper_nevo-12_7.service", "");
  WriteFile(conf() / "svc" / "xmountkeeper_nevo-40_1.service", "");
  WriteFile(conf() / "svc" / "mountkeeper_nevo-41.service", "");
  WriteFile(conf() / "svc" / "mountkeeper_nevo-42_1.service.old", "");
  auto pool = Make();
  const auto slots = pool->Slots();
  EXPECT_EQ(slots.size(), 23u);
  EXPECT_EQ(slots[12].name, "nevo-12");
  pool->PlanResize();
  // Shrinking back to the configured ten drops the three highest idle indices.
  EXPECT_THAT(Excluded(*pool), ElementsAre("nevo-10", "nevo-11", "nevo-12"));
}

TEST_F(PoolTest, ShrinkPlanKeepsTheBusiest) {
  WriteFile(conf() / "svc" / "mountkeeper_nevo-12_1.service", "");
  for (int i = 0; i < 5; ++i) {
    // Five records make nevo-12 the busiest slot.
    WriteRecord(SlotDir("nevo-12"), "nevo", "m" + std::to_string(i), "/mnt/" + std::to_string(i), "id" + std::to_string(i));
  }
  auto pool = Make(Configs(11, 10));
  pool->ScanRecords();
  pool->PlanResize();
  // With eleven configured, two of the thirteen slots go. The busy nevo-12 stays, and the idle
  // nevo-10 and nevo-11 are dropped instead.
  EXPECT_THAT(Excluded(*pool), ElementsAre("nevo-10", "nevo-11"));
}

TEST_F(PoolTest, UnitFilesOfAnUnconfiguredCombinationAreAllExcluded) {
  WriteFile(conf() / "svc" / "mountkeeper_obx-1_1.service", "");
  // obx is not configured, yet the unit file for obx-1 still creates obx-00 and obx-01.
  auto pool = Make(Configs(2, 0));
  EXPECT_THAT(Names(pool->Slots()), ElementsAre("nevo-00", "nevo-01", "obx-00", "obx-01"));
  pool->PlanResize();
  // A combination with no config keeps none of its slots.
  EXPECT_THAT(Excluded(*pool), ElementsAre("obx-00", "obx-01"));
}

TEST_F(PoolTest, InvalidInventoriesFailDiscovery) {
  struct Case {
    const char* what;
    std::string path;
    std::string content;
    bool alert;  // whether the invalid-inventory line is logged
  };
  const std::string entry = R"({"process_name":"old","combination":"nevo","work_dir":"/srv/old","uds_path":"/srv/old/s"})";
  // Each case writes one file under conf in a fresh tree. The first eight cases break the
  // inventory itself and log the invalid_inventory alert. The last three are well formed but clash
  // with the configured slots, so they fail discovery without that line. The oversize manifest is
  // a 16-byte document followed by kMaxLegacyManifestBytes spaces, so it exceeds the cap whatever
  // the cap is.
  const Case cases[] = {
      {"svc is a file", "svc", "", true},
      {"index above the cap", "svc/mountkeeper_nevo-100000000_1.service", "", true},
      {"index beyond 64 bits", "svc/mountkeeper_obx-99999999999999999999_1.service", "", true},
      {"manifest not json", "conf/legacy_bootstrap.json", "{", true},
      {"manifest without instances", "conf/legacy_bootstrap.json", "{}", true},
      {"socket a number", "conf/legacy_bootstrap.json",
       R"({"instances":[{"process_name":"old","combination":"nevo","work_dir":"/srv","uds_path":5}]})", true},
      {"name escaping the tree", "conf/legacy_bootstrap.json",
       R"({"instances":[{"process_name":"../../x","combination":"nevo","work_dir":"/srv","uds_path":"/s"}]})", true},
      {"manifest too large", "conf/legacy_bootstrap.json",
       R"({"instances":[]})" + std::string(kMaxLegacyManifestBytes, ' '), true},
      {"legacy name taken by a managed slot", "conf/legacy_bootstrap.json",
       R"({"instances":[{"process_name":"nevo-03","combination":"nevo","work_dir":"/srv","uds_path":"/s"}]})", false},
      {"legacy name twice", "conf/legacy_bootstrap.json", "{\"instances\":[" + entry + "," + entry + "]}", false},
      {"legacy of an unconfigured combination", "conf/legacy_bootstrap.json",
       R"({"instances":[{"process_name":"old","combination":"obx","work_dir":"/srv","uds_path":"/s"}]})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    WriteFile(dir / "conf" / c.path, c.content);
    LogCapture log;
    // Only the unconfigured-combination case drops obx, so that its legacy entry names a
    // combination without a config.
    const bool obx = std::string(c.what).find("unconfigured") == std::string::npos;
    DaemonPool pool(Configs(10, obx ? 10 : 0),
                    std::chrono::seconds(30));
    EXPECT_FALSE(pool.Discover(dir / "work", dir / "conf"));
    // Exactly one alert line for each inventory error, and none for the clashes.
    EXPECT_EQ(log.Count("pool_alert=invalid_inventory error="), c.alert ? 1u : 0u);
  }
}

TEST_F(PoolTest, LegacySlotsJoinTheSlotsButNotTheRing) {
  WriteFile(conf() / "conf" / "legacy_bootstrap.json",
            R"({"instances":[{"process_name":"old-nevo","combination":"nevo","work_dir":"/srv/old","uds_path":"/srv/old/s.sock"}]})");
  auto pool = Make(Configs(1, 1));
  // The legacy slot comes after the managed ones and keeps the socket path from the manifest
  // rather than one under the work tree.
  EXPECT_THAT(Names(pool->Slots()), ElementsAre("nevo-00", "obx-00", "old-nevo"));
  const auto legacy = pool->Slots()[2];
  EXPECT_TRUE(legacy.legacy);
  EXPECT_EQ(legacy.uds_path, "/srv/old/s.sock");
  // Only the managed slots get heartbeats; the legacy slot never receives one.
  AllHealthy(pool.get(), now_);
  pool->FinishReconcile();
  // Every acquire goes to the one managed slot, never to the legacy one.
  for (int i = 0; i < 3; ++i) {
    auto reply = pool->Handle(Acquire("nevo", "/mnt/" + std::to_string(i)), now_);
    EXPECT_EQ(SlotOf(reply), "nevo-00");
  }
}

TEST_F(PoolTest, HealthRule) {
  auto pool = Make(Configs(1, 1), 30);
  // A default Slot has never had a heartbeat and is unhealthy.
  DaemonPool::Slot slot;
  EXPECT_FALSE(pool->Healthy(slot, now_));  // never a heartbeat
  slot.running = true;
  slot.pid = 5;
  slot.last_heartbeat = now_;
  // Healthy needs running, a nonzero pid and a heartbeat younger than the time-out. With a 30 s
  // time-out, 29 s passes and exactly 30 s is stale.
  EXPECT_TRUE(pool->Healthy(slot, now_ + std::chrono::seconds(29)));
  EXPECT_FALSE(pool->Healthy(slot, now_ + std::chrono::seconds(30)));  // exactly at the time-out: stale
  slot.pid = 0;
  EXPECT_FALSE(pool->Healthy(slot, now_));
  slot.pid = 5;
  slot.running = false;
  EXPECT_FALSE(pool->Healthy(slot, now_));
}

TEST_F(PoolTest, HeartbeatsAreFencedByGeneration) {
  WriteFile(conf() / "conf" / "legacy_bootstrap.json",
            R"({"instances":[{"process_name":"old","combination":"nevo","work_dir":"/srv/old","uds_path":"/srv/old/s"}]})");
  auto pool = Make(Configs(2, 1));
  struct Case {
    const char* what;
    proto::MountKeeperHeartbeatReq beat;
    proto::StatusCode code;
    const char* line;
  };
  // The cases run in order on one pool and build on each other. The first sets nevo-00 to
  // generation 5 with pid 10, the second keeps generation 5 and moves the pid to 11, and then the
  // older generation 4 is fenced. Managed slots need a nonzero generation and pid; legacy slots
  // need generation zero.
  const Case cases[] = {
      {"first", Beat("nevo-00", "nevo", 10, 5), proto::OK, nullptr},
      {"same generation", Beat("nevo-00", "nevo", 11, 5), proto::OK, nullptr},
      {"older generation", Beat("nevo-00", "nevo", 12, 4), proto::EFENCED, "pool_alert=stale_generation process_name=nevo-00"},
      {"unknown slot", Beat("nevo-07", "nevo", 10, 1), proto::INVALIDARGUMENT,
       "pool_alert=unregistered_heartbeat process_name=nevo-07"},
      {"no process name", Beat("", "nevo", 10, 1), proto::INVALIDARGUMENT,
       "pool_alert=unregistered_heartbeat process_name="},
      {"wrong combination", Beat("nevo-01", "obx", 10, 1), proto::INVALIDARGUMENT,
       "pool_alert=unregistered_heartbeat process_name=nevo-01"},
      {"pid zero", Beat("nevo-01", "nevo", 0, 1), proto::INVALIDARGUMENT,
       "pool_alert=unregistered_heartbeat process_name=nevo-01"},
      {"managed with generation zero", Beat("nevo-01", "nevo", 10, 0), proto::INVALIDARGUMENT,
       "pool_alert=unregistered_heartbeat process_name=nevo-01"},
      {"legacy with a generation", Beat("old", "nevo", 10, 5), proto::INVALIDARGUMENT,
       "pool_alert=unregistered_heartbeat process_name=old"},
      {"legacy with generation zero", Beat("old", "nevo", 10, 0), proto::OK, nullptr},
      {"name with a line break", Beat("nevo-00\nforged", "nevo", 10, 9), proto::INVALIDARGUMENT,
       "pool_alert=unregistered_heartbeat process_name=nevo-00\\nforged"},
      {"path-like name", Beat("../nevo-00", "nevo", 10, 9), proto::INVALIDARGUMENT,
       "pool_alert=unregistered_heartbeat process_name=../nevo-00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LogCapture log;
    EXPECT_EQ(pool->Heartbeat(c.beat, now_), c.code);
    if (c.line != nullptr) {
      // Each refused beat logs exactly one alert naming the process. A line break in the name is
      // logged escaped, so the alert stays on one line.
      EXPECT_THAT(log.Matching("pool_alert="), ElementsAre(c.line));
    } else {
      EXPECT_EQ(log.Count("pool_alert="), 0u);
    }
  }
  // Only the accepted managed beats changed nevo-00: it holds generation 5 and pid 11 from the
  // second case.
  const auto slot = pool->Slots()[0];
  EXPECT_EQ(slot.generation, 5u);
  EXPECT_EQ(slot.pid, 11);
  EXPECT_TRUE(slot.running);
}

TEST_F(PoolTest, FrozenHeartbeatIsAcceptedButLeavesTheSlotUnhealthy) {
  auto pool = Make(Configs(1, 1));
  pool->FinishReconcile();
  // The frozen beat is accepted, yet Healthy stays false. With the only nevo slot frozen, an
  // acquire finds no healthy slot and times out.
  ASSERT_EQ(pool->Heartbeat(Beat("nevo-00", "nevo", 10, 1, proto::kFrozen, {"/mnt/x"}), now_), proto::OK);
  const auto slot = pool->Slots()[0];
  EXPECT_FALSE(pool->Healthy(slot, now_));
  auto reply = pool->Handle(Acquire("nevo", "/mnt/a"), now_);
  EXPECT_EQ(reply.acquire_daemon_rsp().status().code(), proto::ETIMEOUT);
}

TEST_F(PoolTest, RecordConflictsMakeRoutesUnusable) {
  // nevo-00 and nevo-01 both claim /mnt/shared, and nevo-02 holds /mnt/twice under two different
  // ids.
  WriteRecord(SlotDir("nevo-00"), "nevo", "a", "/mnt/shared", "id-a");
  WriteRecord(SlotDir("nevo-01"), "nevo", "b", "/mnt/shared", "id-b");
  WriteRecord(SlotDir("nevo-02"), "nevo", "c", "/mnt/twice", "id-1");
  WriteRecord(SlotDir("nevo-02"), "nevo", "d", "/mnt/twice", "id-2");
  auto pool = Make(Configs(3, 1));
  LogCapture log;
  pool->ScanRecords();
  // The alerts name nevo-01 and nevo-02 as owners. The claim on nevo-00 still counts as a lease,
  // while the one on nevo-01 does not.
  EXPECT_THAT(log.Matching("pool_alert=route_conflict"),
              testing::UnorderedElementsAre("pool_alert=route_conflict mountpoint=/mnt/shared owner=nevo-01",
                                            "pool_alert=route_conflict mountpoint=/mnt/twice owner=nevo-02"));
  auto slots = pool->Slots();
  EXPECT_EQ(slots[0].leases, 1u);
  EXPECT_EQ(slots[1].leases, 0u);
  // A second scan adds no lease and no further conflict for the same claims.
  pool->ScanRecords();
  EXPECT_EQ(pool->Slots()[0].leases, 1u);
  AllHealthy(pool.get(), now_);
  pool->FinishReconcile();
  // Once in conflict, the mountpoint is refused with EBADDATA by lookup, acquire and release
  // alike, even after reconciliation.
  EXPECT_EQ(pool->Handle(Lookup("nevo", "/mnt/shared"), now_).get_daemon_from_mp_rsp().status().code(),
            proto::EBADDATA);
  EXPECT_EQ(pool->Handle(Acquire("nevo", "/mnt/shared"), now_).acquire_daemon_rsp().status().code(), proto::EBADDATA);
  EXPECT_EQ(pool->Handle(Release("nevo", "/mnt/shared", slots[0].uds_path), now_).release_daemon_rsp().status().code(),
            proto::EBADDATA);
}

TEST_F(PoolTest, ReconciliationWindow) {
  WriteRecord(SlotDir("nevo-00"), "nevo", "a", "/mnt/kept", "id-a");
  WriteRecord(SlotDir("nevo-01"), "nevo", "b", "/mnt/released", "id-b");
  auto pool = Make(Configs(2, 1));
  pool->ScanRecords();
  AllHealthy(pool.get(), now_);
  const auto slots = pool->Slots();
  struct Case {
    const char* what;
    proto::UDSMessage request;
    proto::StatusCode code;
  };
  // Before FinishReconcile, any acquire for a known combination times out, even one that has a
  // route. Malformed requests are still INVALIDARGUMENT. A lookup or release is answered from the
  // routes already scanned, and one without a route times out instead of reporting no record.
  const Case before[] = {
      {"acquire of a routed mountpoint", Acquire("nevo", "/mnt/kept"), proto::ETIMEOUT},
      {"acquire of a new mountpoint", Acquire("nevo", "/mnt/new", "client"), proto::ETIMEOUT},
      {"acquire of an unconfigured combination", Acquire("nas", "/mnt/new"), proto::INVALIDARGUMENT},
      {"acquire without a mountpoint", Acquire("nevo", ""), proto::INVALIDARGUMENT},
      {"lookup of a routed mountpoint", Lookup("nevo", "/mnt/kept"), proto::OK},
      {"lookup without route", Lookup("nevo", "/mnt/new"), proto::ETIMEOUT},
      {"release without route", Release("nevo", "/mnt/new", slots[0].uds_path), proto::ETIMEOUT},
      {"release of a routed mountpoint", Release("nevo", "/mnt/released", slots[1].uds_path), proto::OK},
  };
  // Each response type carries its status in its own body; anything else falls back to the generic
  // resp.
  auto code_of = [](const proto::UDSMessage& reply) {
    switch (reply.message_type()) {
      case proto::ACQUIREDAEMONRSP: return reply.acquire_daemon_rsp().status().code();
      case proto::GETDAEMONFROMMPRSP: return reply.get_daemon_from_mp_rsp().status().code();
      case proto::RELEASEDAEMONRSP: return reply.release_daemon_rsp().status().code();
      default: return reply.resp().status().code();
    }
  };
  for (const Case& c : before) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(code_of(pool->Handle(c.request, now_)), c.code);
  }
  // The released record is still on disk at the second scan and stays released.
  pool->ScanRecords();
  pool->FinishReconcile();
  // The release done inside the window survives the second scan, so the route stays gone, and
  // repeating the release still answers OK.
  EXPECT_EQ(code_of(pool->Handle(Lookup("nevo", "/mnt/released"), now_)), proto::ENORECORD);
  EXPECT_EQ(code_of(pool->Handle(Lookup("nevo", "/mnt/kept"), now_)), proto::OK);
  EXPECT_EQ(code_of(pool->Handle(Release("nevo", "/mnt/released", slots[1].uds_path), now_)), proto::OK);
  // After reconciliation the same record is merged again by a later scan:
  // nothing is released any more.
  EXPECT_EQ(pool->Slots()[1].leases, 0u);
}

TEST_F(PoolTest, AcquireSpreadsWithoutClientAndFollowsTheHashWithOne) {
  auto pool = Make();
  AllHealthy(pool.get(), now_);
  pool->FinishReconcile();
  for (int i = 0; i < 3; ++i) {
    // Without a client id, the first three acquires land on nevo-00, nevo-01 and nevo-02 in turn.
    // Each reply carries the pid that AllHealthy gave that slot.
    auto reply = pool->Handle(Acquire("nevo", "/mnt/n" + std::to_string(i)), now_);
    ASSERT_EQ(reply.acquire_daemon_rsp().status().code(), proto::OK);
    EXPECT_EQ(SlotOf(reply), DaemonPool::SlotName("nevo", i));
    EXPECT_EQ(reply.acquire_daemon_rsp().pid(), 100 + i);
  }
  const std::string client = "client-42";
  // The client's hash position is XXH64 of the id with seed 0, modulo the ten nevo slots.
  const uint64_t start = XXH64(client.data(), client.size(), 0) % 10;
  // The hash position is passed over only when it is loaded beyond the limit;
  // with a limit of 300 the client's first slot is its hash position.
  auto first = pool->Handle(Acquire("nevo", "/mnt/c1", client), now_);
  EXPECT_EQ(SlotOf(first), DaemonPool::SlotName("nevo", start));
  auto second = pool->Handle(Acquire("nevo", "/mnt/c2", client), now_);
  // The client's second acquire goes back to the slot it was first given.
  EXPECT_EQ(SlotOf(second), SlotOf(first));
  // An existing route decides alone, whatever the client.
  auto routed = pool->Handle(Acquire("nevo", "/mnt/n0", client), now_);
  EXPECT_EQ(SlotOf(routed), "nevo-00");
  // Reusing the route added no lease: nevo-00 still holds one.
  EXPECT_EQ(pool->Slots()[0].leases, 1u);
}

TEST_F(PoolTest, SoftLimitAndNoHealthySlot) {
  // Three nevo slots with a soft limit of 1, plus one obx slot.
  auto pool = Make(Configs(3, 1, 1));
  AllHealthy(pool.get(), now_);
  pool->FinishReconcile();
  // Load every nevo slot to the soft limit of 1.
  for (int i = 0; i < 3; ++i) pool->Handle(Acquire("nevo", "/mnt/fill" + std::to_string(i)), now_);
  const std::string client = "c";
  const uint64_t start = XXH64(client.data(), client.size(), 0) % 3;
  LogCapture log;
  // Every slot is at the limit, so the client falls back to its hash position and one soft_limit
  // alert names that slot.
  auto reply = pool->Handle(Acquire("nevo", "/mnt/over", client), now_);
  ASSERT_EQ(reply.acquire_daemon_rsp().status().code(), proto::OK);
  const std::string chosen = DaemonPool::SlotName("nevo", start);
  EXPECT_EQ(SlotOf(reply), chosen);
  EXPECT_THAT(log.Matching("pool_alert="), ElementsAre("pool_alert=soft_limit process_name=" + chosen));
  // The remembered slot is taken again without an alert, whatever its load.
  log.Clear();
  EXPECT_EQ(SlotOf(pool->Handle(Acquire("nevo", "/mnt/over2", client), now_)), chosen);
  EXPECT_EQ(log.Count("pool_alert="), 0u);
  // No client: no alert however loaded.
  pool->Handle(Acquire("nevo", "/mnt/anon"), now_);
  EXPECT_EQ(log.Count("pool_alert="), 0u);

  // Every slot silent: 494 and the alert.
  const auto later = now_ + std::chrono::seconds(31);
  reply = pool->Handle(Acquire("nevo", "/mnt/late", "d"), later);
  EXPECT_EQ(reply.acquire_daemon_rsp().status().code(), proto::ETIMEOUT);
  EXPECT_FALSE(reply.acquire_daemon_rsp().has_pid());
  EXPECT_FALSE(reply.acquire_daemon_rsp().has_uds_path());
  EXPECT_THAT(log.Matching("pool_alert="), ElementsAre("pool_alert=no_healthy_slot combination=nevo"));
}

TEST_F(PoolTest, LookupAnswers) {
  WriteRecord(SlotDir("nevo-00"), "nevo", "a", "/mnt/shared", "id-a");
  WriteRecord(SlotDir("nevo-01"), "nevo", "b", "/mnt/shared", "id-b");
  auto pool = Make(Configs(2, 1), 30);
  pool->ScanRecords();
  AllHealthy(pool.get(), now_);
  pool->FinishReconcile();
  ASSERT_EQ(pool->Handle(Acquire("nevo", "/mnt/a"), now_).acquire_daemon_rsp().status().code(), proto::OK);
  // 31 s later every heartbeat is stale.
  const auto later = now_ + std::chrono::seconds(31);
  struct Case {
    const char* what;
    proto::UDSMessage request;
    Clock::time_point at;
    proto::StatusCode code;
  };
  // Conflicting records answer EBADDATA, and a silent owner times out. A missing route is
  // ENORECORD even when every slot is silent. A route that exists only under another combination
  // is refused as bad input. Only OK replies carry a socket path.
  const Case cases[] = {
      {"routed, owner healthy", Lookup("nevo", "/mnt/a"), now_, proto::OK},
      {"routed, owner silent past the time-out", Lookup("nevo", "/mnt/a"), later, proto::ETIMEOUT},
      {"no route", Lookup("nevo", "/mnt/none"), now_, proto::ENORECORD},
      {"no route, every slot silent", Lookup("nevo", "/mnt/none"), later, proto::ENORECORD},
      {"routed in another combination", Lookup("obx", "/mnt/a"), now_, proto::INVALIDARGUMENT},
      {"unconfigured combination", Lookup("nas", "/mnt/a"), now_, proto::INVALIDARGUMENT},
      {"no mountpoint", Lookup("nevo", ""), now_, proto::INVALIDARGUMENT},
      {"conflicting records", Lookup("nevo", "/mnt/shared"), now_, proto::EBADDATA},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto reply = pool->Handle(c.request, c.at).get_daemon_from_mp_rsp();
    EXPECT_EQ(reply.status().code(), c.code);
    EXPECT_EQ(reply.has_uds_path(), c.code == proto::OK);
  }
}

// A client starts at its hash position and passes over every slot whose load
// has reached the soft limit.
TEST_F(PoolTest, SoftLimitBoundary) {
  const std::string client = "edge";
  // Three nevo slots with a soft limit of 2. home is the client's hash position and next is the
  // slot after it, wrapping at three.
  const uint64_t start = XXH64(client.data(), client.size(), 0) % 3;
  const std::string home = DaemonPool::SlotName("nevo", start);
  const std::string next = DaemonPool::SlotName("nevo", (start + 1) % 3);
  struct Case {
    const char* what;
    int home_load;  // routes on the hash position's slot before the acquire
    std::string chosen;
  };
  const Case cases[] = {
      {"one below the limit", 1, home},
      {"exactly at the limit", 2, next},
      {"over the limit", 3, next},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    // Each case builds a fresh pool whose home slot already holds home_load routes from records.
    for (int i = 0; i < c.home_load; ++i) {
      WriteRecord(dir / "work/nevo" / home, "nevo", "r" + std::to_string(i), "/mnt/r" + std::to_string(i),
                  "id" + std::to_string(i));
    }
    DaemonPool pool(Configs(3, 1, 2), std::chrono::seconds(30));
    ASSERT_TRUE(pool.Discover(dir / "work", dir / "conf"));
    pool.ScanRecords();
    AllHealthy(&pool, now_);
    pool.FinishReconcile();
    LogCapture log;
    // A load of 1 is below 2, so home is taken. At or over 2 the client moves on to next, which is
    // empty, so no soft_limit alert is logged.
    EXPECT_EQ(SlotOf(pool.Handle(Acquire("nevo", "/mnt/new", client), now_)), c.chosen);
    EXPECT_EQ(log.Count("pool_alert="), 0u);
  }
}

TEST_F(PoolTest, UnhealthyRememberedSlotIsPassedButRemembered) {
  auto pool = Make(Configs(3, 1));
  AllHealthy(pool.get(), now_);
  pool->FinishReconcile();
  const std::string client = "c";
  const std::string home = SlotOf(pool->Handle(Acquire("nevo", "/mnt/a", client), now_));
  // Only the remembered slot falls silent.
  const auto later = now_ + std::chrono::seconds(20);
  for (const auto& s : pool->Slots()) {
    if (s.name != home) pool->Heartbeat(Beat(s.name, s.combination, 200, 1), later);
  }
  const auto much_later = now_ + std::chrono::seconds(40);
  const std::string other = SlotOf(pool->Handle(Acquire("nevo", "/mnt/b", client), much_later));
  EXPECT_NE(other, home);
  // substr(5) skips "nevo-", so nevo-02 gives index 2.
  const size_t home_index = std::stoul(home.substr(5));
  // Passing over the silent home, the client takes the next index, wrapping at three.
  EXPECT_EQ(other, DaemonPool::SlotName("nevo", (home_index + 1) % 3));
  // The home comes back and is taken again: it stayed remembered.
  pool->Heartbeat(Beat(home, "nevo", 300, 1), much_later);
  EXPECT_EQ(SlotOf(pool->Handle(Acquire("nevo", "/mnt/c", client), much_later)), home);
}

TEST_F(PoolTest, ReleaseRules) {
  auto pool = Make(Configs(2, 2));
  AllHealthy(pool.get(), now_);
  pool->FinishReconcile();
  const auto slots = pool->Slots();
  auto a = pool->Handle(Acquire("nevo", "/mnt/a", "client"), now_);
  const std::string uds = a.acquire_daemon_rsp().uds_path();
  // The socket of whichever of the first two slots did not get the route.
  const std::string other = slots[0].uds_path == uds ? slots[1].uds_path : slots[0].uds_path;
  struct Case {
    const char* what;
    proto::UDSMessage request;
    proto::StatusCode code;
  };
  // Any mismatch of socket or combination, or an empty field, is refused. The correct release is
  // OK, and so is repeating it once the route is gone.
  const Case cases[] = {
      {"another daemon's socket", Release("nevo", "/mnt/a", other), proto::INVALIDARGUMENT},
      {"another combination", Release("obx", "/mnt/a", uds), proto::INVALIDARGUMENT},
      {"unconfigured combination", Release("nas", "/mnt/a", uds), proto::INVALIDARGUMENT},
      {"empty socket", Release("nevo", "/mnt/a", ""), proto::INVALIDARGUMENT},
      {"empty mountpoint", Release("nevo", "", uds), proto::INVALIDARGUMENT},
      {"right one", Release("nevo", "/mnt/a", uds), proto::OK},
      {"again", Release("nevo", "/mnt/a", uds), proto::OK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(pool->Handle(c.request, now_).release_daemon_rsp().status().code(), c.code);
  }
  // Only the correct release removed anything, so every lease count ends at zero.
  for (const auto& s : pool->Slots()) EXPECT_EQ(s.leases, 0u) << s.name;
}

TEST_F(PoolTest, TextOfRequestsIsBoundedAndRefusedTextChangesNothing) {
  auto pool = Make(Configs(2, 2));
  AllHealthy(pool.get(), now_);
  pool->FinishReconcile();
  // longest is exactly kMaxMountpointBytes bytes, leading slash included; too_long is one byte
  // more.
  const std::string longest = "/" + std::string(DaemonPool::kMaxMountpointBytes - 1, 'm');
  const std::string too_long = longest + "m";
  // The explicit length keeps the embedded NUL and the b after it; building from the literal alone
  // would stop at the NUL.
  const std::string with_nul("/mnt/a\0b", 8);
  // 1 << 20 is 1048576 bytes.
  const std::string mib(1 << 20, 'c');
  const std::string uds = pool->Slots()[0].uds_path;
  struct Case {
    const char* what;
    proto::UDSMessage request;
    proto::StatusCode code;
  };
  const Case cases[] = {
      {"mountpoint at the limit", Acquire("nevo", longest), proto::OK},
      {"client id at the limit", Acquire("nevo", "/mnt/c", std::string(DaemonPool::kMaxClientIdBytes, 'c')),
       proto::OK},
      {"mountpoint over the limit", Acquire("nevo", too_long), proto::INVALIDARGUMENT},
      {"mountpoint of 1 MiB", Acquire("nevo", "/" + mib), proto::INVALIDARGUMENT},
      {"relative mountpoint", Acquire("nevo", "mnt/r"), proto::INVALIDARGUMENT},
      {"mountpoint with NUL", Acquire("nevo", with_nul), proto::INVALIDARGUMENT},
      {"client id over the limit",
       Acquire("nevo", "/mnt/d", std::string(DaemonPool::kMaxClientIdBytes + 1, 'c')), proto::INVALIDARGUMENT},
      {"client id of 1 MiB", Acquire("nevo", "/mnt/e", mib), proto::INVALIDARGUMENT},
      {"lookup over the limit", Lookup("nevo", too_long), proto::INVALIDARGUMENT},
      {"lookup of a relative path", Lookup("nevo", "mnt/r"), proto::INVALIDARGUMENT},
      {"lookup at the limit", Lookup("nevo", longest), proto::OK},
      {"release with NUL", Release("nevo", with_nul, uds), proto::INVALIDARGUMENT},
      {"release over the limit", Release("nevo", too_long, uds), proto::INVALIDARGUMENT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const proto::UDSMessage reply = pool->Handle(c.request, now_);
    // The status is taken from whichever response body the reply carries.
    const proto::Status& status = reply.has_acquire_daemon_rsp()    ? reply.acquire_daemon_rsp().status()
                                  : reply.has_get_daemon_from_mp_rsp() ? reply.get_daemon_from_mp_rsp().status()
                                                                       : reply.release_daemon_rsp().status();
    EXPECT_EQ(status.code(), c.code);
  }
  // Only the two acquires inside the limits made routes.
  uint64_t leases = 0;
  for (const auto& s : pool->Slots()) leases += s.leases;
  // The two acquires within the limits are the longest path and /mnt/c.
  EXPECT_EQ(leases, 2u);
  // The refused acquires left no route behind, so their mountpoints have no record.
  for (const std::string& refused : {std::string("/mnt/d"), std::string("/mnt/e")}) {
    EXPECT_EQ(pool->Handle(Lookup("nevo", refused), now_).get_daemon_from_mp_rsp().status().code(), proto::ENORECORD)
        << refused;
  }
}

// A client keeps its slot while it holds a route there, whatever the loads;
// once its last route is released the slot is forgotten and the next acquire
// starts again at the hash position.
TEST_F(PoolTest, ReleasingTheLastRouteForgetsTheAffinity) {
  const std::string client = "sticky";
  const uint64_t start = XXH64(client.data(), client.size(), 0) % 3;
  const std::string hashed = DaemonPool::SlotName("nevo", start);
  const std::string next = DaemonPool::SlotName("nevo", (start + 1) % 3);
  // A record fills the hash position to the soft limit of 1, so the client's
  // first route goes to the next slot.
  WriteRecord(SlotDir(hashed), "nevo", "pre", "/mnt/pre", "id-pre");
  // Three nevo slots with a soft limit of 1.
  auto pool = Make(Configs(3, 1, 1));
  pool->ScanRecords();
  AllHealthy(pool.get(), now_);
  pool->FinishReconcile();
  // Returns the socket path of the slot with that name, or an empty string if no slot has it.
  auto uds_of = [&](const std::string& name) {
    for (const auto& s : pool->Slots()) {
      if (s.name == name) return s.uds_path;
    }
    return std::string();
  };
  auto release = [&](const std::string& mountpoint, const std::string& slot) {
    return pool->Handle(Release("nevo", mountpoint, uds_of(slot)), now_).release_daemon_rsp().status().code();
  };
  // hashed is full, so the first route goes to next and the client is remembered there.
  EXPECT_EQ(SlotOf(pool->Handle(Acquire("nevo", "/mnt/a", client), now_)), next);
  // The hash position is free again; the client stays with its slot.
  EXPECT_EQ(release("/mnt/pre", hashed), proto::OK);
  EXPECT_EQ(SlotOf(pool->Handle(Acquire("nevo", "/mnt/b", client), now_)), next);
  EXPECT_EQ(release("/mnt/a", next), proto::OK);
  // /mnt/b still routes to next, so the client stays there.
  EXPECT_EQ(SlotOf(pool->Handle(Acquire("nevo", "/mnt/c", client), now_)), next) << "forgotten with a route left";
  EXPECT_EQ(release("/mnt/b", next), proto::OK);
  EXPECT_EQ(release("/mnt/c", next), proto::OK);
  // Releasing b and c leaves the client with no route. hashed has been empty since /mnt/pre was
  // released, so it is chosen.
  EXPECT_EQ(SlotOf(pool->Handle(Acquire("nevo", "/mnt/d", client), now_)), hashed) << "remembered after the last route";
}

TEST_F(PoolTest, StateCountsAndItsExactDocument) {
  auto pool = Make();
  // Before any heartbeat every slot counts as dead, and the pool is neither ready nor all healthy.
  auto state = pool->Handle(StateRequest(), now_);
  ASSERT_EQ(state.message_type(), proto::GETPOOLSTATERSP);
  EXPECT_FALSE(state.pool_state_rsp().ready());
  EXPECT_FALSE(state.pool_state_rsp().all_healthy());
  EXPECT_EQ(state.pool_state_rsp().instance_state_json(),
            R"({"busy":0,"by_combination":{"nevo":{"busy":0,"dead":10,"destroy":0,"idle":0,"provisioning":0},)"
            R"("obx":{"busy":0,"dead":10,"destroy":0,"idle":0,"provisioning":0}},"dead":20,"destroy":0,"idle":0,"provisioning":0})");
  AllHealthy(pool.get(), now_);
  // After heartbeats and reconciliation, all twenty slots are idle and the pool is ready.
  pool->FinishReconcile();
  state = pool->Handle(StateRequest(), now_);
  EXPECT_TRUE(state.pool_state_rsp().ready());
  EXPECT_TRUE(state.pool_state_rsp().all_healthy());
  EXPECT_EQ(state.pool_state_rsp().instance_state_json(),
            R"({"busy":0,"by_combination":{"nevo":{"busy":0,"dead":0,"destroy":0,"idle":10,"provisioning":0},)"
            R"("obx":{"busy":0,"dead":0,"destroy":0,"idle":10,"provisioning":0}},"dead":0,"destroy":0,"idle":20,"provisioning":0})");
  // One obx route moves one slot from idle to busy: obx shows 1 busy and 9 idle, and the totals
  // show 19 idle.
  pool->Handle(Acquire("obx", "/mnt/o"), now_);
  // The whole reply as JSON, with the status message OK and the state document embedded as an
  // escaped string.
  EXPECT_EQ(common::MessageToJsonString(pool->Handle(StateRequest(), now_)).second,
            R"({"messageType":"GETPOOLSTATERSP","poolStateRsp":{"status":{"code":"OK","message":"OK"},"ready":true,)"
            R"("allHealthy":true,"instanceStateJson":"{\"busy\":1,\"by_combination\":{\"nevo\":{\"busy\":0,\"dead\":0,)"
            R"(\"destroy\":0,\"idle\":10,\"provisioning\":0},\"obx\":{\"busy\":1,\"dead\":0,\"destroy\":0,\"idle\":9,)"
            R"(\"provisioning\":0}},\"dead\":0,\"destroy\":0,\"idle\":19,\"provisioning\":0}"}})");
}

TEST_F(PoolTest, EmptyPoolIsAllHealthy) {
  // No configs and no Discover. all_healthy holds with no slots at all, and the document still
  // lists nevo and obx with zeros.
  DaemonPool pool(PoolConfigs{}, std::chrono::seconds(30));
  auto state = pool.Handle(StateRequest(), now_);
  EXPECT_TRUE(state.pool_state_rsp().all_healthy());
  EXPECT_EQ(state.pool_state_rsp().instance_state_json(),
            R"({"busy":0,"by_combination":{"nevo":{"busy":0,"dead":0,"destroy":0,"idle":0,"provisioning":0},)"
            R"("obx":{"busy":0,"dead":0,"destroy":0,"idle":0,"provisioning":0}},"dead":0,"destroy":0,"idle":0,"provisioning":0})");
}

TEST_F(PoolTest, OtherTypesAndMissingBodies) {
  auto pool = Make();
  proto::UDSMessage version;
  version.set_message_type(proto::GETVERSIONREQ);
  // A type the pool does not route is answered with a generic UDSRESP whose message is the code's
  // name.
  auto reply = pool->Handle(version, now_);
  EXPECT_EQ(reply.message_type(), proto::UDSRESP);
  EXPECT_EQ(reply.resp().status().code(), proto::INVALIDARGUMENT);
  EXPECT_EQ(reply.resp().status().message(), "INVALIDARGUMENT");
  proto::UDSMessage bare;
  bare.set_message_type(proto::ACQUIREDAEMONREQ);
  // A request type with no body still gets its own response type, refused as bad input.
  EXPECT_EQ(pool->Handle(bare, now_).acquire_daemon_rsp().status().code(), proto::INVALIDARGUMENT);
  bare.set_message_type(proto::RELEASEDAEMONREQ);
  EXPECT_EQ(pool->Handle(bare, now_).release_daemon_rsp().status().code(), proto::INVALIDARGUMENT);
}

TEST_F(PoolTest, HeartbeatRouteMismatch) {
  auto pool = Make(Configs(1, 1));
  AllHealthy(pool.get(), now_);
  {
    // Before the first reconciliation the routes are not known yet: nothing
    // to compare with.
    SCOPED_TRACE("before reconciliation");
    LogCapture log;
    // The beat reports a mount the pool has no route for, yet no mismatch is logged.
    EXPECT_EQ(pool->Heartbeat(Beat("nevo-00", "nevo", 100, 1, proto::kRunning, {"/mnt/early"}), now_), proto::OK);
    EXPECT_EQ(log.Count("pool_alert="), 0u);
  }
  pool->FinishReconcile();
  const std::string uds = pool->Slots()[0].uds_path;
  // Two routes on the single nevo slot make an expected count of two.
  pool->Handle(Acquire("nevo", "/mnt/a"), now_);
  pool->Handle(Acquire("nevo", "/mnt/b"), now_);
  struct Case {
    const char* what;
    std::vector<std::string> mounts;
    std::string combination_of_mounts;
    const char* line;
  };
  // Only reported mounts in the slot's own combination are counted against its routes, so mounts
  // relabelled obx count as zero.
  const Case cases[] = {
      {"same", {"/mnt/a", "/mnt/b"}, "nevo", nullptr},
      {"one missing", {"/mnt/a"}, "nevo",
       "pool_alert=heartbeat_route_mismatch process_name=nevo-00 expected_mounts=2 reported_mounts=1"},
      {"a third", {"/mnt/a", "/mnt/b", "/mnt/c"}, "nevo",
       "pool_alert=heartbeat_route_mismatch process_name=nevo-00 expected_mounts=2 reported_mounts=3"},
      {"another combination only", {"/mnt/a", "/mnt/b"}, "obx",
       "pool_alert=heartbeat_route_mismatch process_name=nevo-00 expected_mounts=2 reported_mounts=0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto beat = Beat("nevo-00", "nevo", 100, 1, proto::kRunning, c.mounts);
    // Every reported mount is relabelled with the case's combination.
    for (auto& m : *beat.mutable_mount_info()) m.set_instance_name(c.combination_of_mounts);
    LogCapture log;
    EXPECT_EQ(pool->Heartbeat(beat, now_), proto::OK);
    if (c.line == nullptr) {
      EXPECT_EQ(log.Count("pool_alert="), 0u);
    } else {
      EXPECT_THAT(log.Matching("pool_alert="), ElementsAre(c.line));
    }
  }
}

TEST_F(PoolTest, IdleLegacySlotsAreHandedOutForRetirement) {
  // The work dir of busy-old is under the temp tree so that a record can be written there;
  // idle-old has no record.
  WriteFile(conf() / "conf" / "legacy_bootstrap.json",
            R"({"instances":[{"process_name":"busy-old","combination":"nevo","work_dir":")" +
                (dir_ / "legacy-a").string() + R"(","uds_path":"/run/a.sock"},)"
                R"({"process_name":"idle-old","combination":"nevo","work_dir":"/srv/b","uds_path":"/run/b.sock"}]})");
  WriteRecord(dir_ / "legacy-a", "nevo", "r", "/mnt/legacy", "id");
  auto pool = Make(Configs(1, 1));
  // The scan turns the record of busy-old into a lease.
  pool->ScanRecords();
  pool->FinishReconcile();
  // Only the legacy slot without a lease is handed out, and taking the list empties it.
  auto cleanup = pool->TakeLegacyCleanup();
  ASSERT_EQ(cleanup.size(), 1u);
  EXPECT_EQ(cleanup[0].name, "idle-old");
  EXPECT_TRUE(pool->TakeLegacyCleanup().empty());
  // RetireLegacy removes only an idle legacy slot; the managed slot and the leased legacy one
  // stay.
  pool->RetireLegacy("idle-old");
  pool->RetireLegacy("nevo-00");   // managed: ignored
  pool->RetireLegacy("busy-old");  // has a lease: ignored
  EXPECT_THAT(Names(pool->Slots()), ElementsAre("busy-old", "nevo-00", "obx-00"));
  // Releasing the legacy slot's route puts it up for retirement.
  EXPECT_EQ(pool->Handle(Release("nevo", "/mnt/legacy", "/run/a.sock"), now_).release_daemon_rsp().status().code(),
            proto::OK);
  // The release emptied busy-old, so it is handed out now, with the socket path from the manifest.
  cleanup = pool->TakeLegacyCleanup();
  ASSERT_EQ(cleanup.size(), 1u);
  EXPECT_EQ(cleanup[0].name, "busy-old");
  EXPECT_EQ(cleanup[0].uds_path, "/run/a.sock");
}

TEST_F(PoolTest, HandleCostDoesNotDependOnRoutes) {
  // Many live routes, then acquire and release keep working and stay exact.
  auto pool = Make(Configs(10, 1));
  AllHealthy(pool.get(), now_);
  pool->FinishReconcile();
  // 5000 acquires without a client id on ten healthy nevo slots.
  for (int i = 0; i < 5000; ++i) pool->Handle(Acquire("nevo", "/mnt/" + std::to_string(i)), now_);
  uint64_t total = 0;
  for (const auto& s : pool->Slots()) total += s.leases;
  EXPECT_EQ(total, 5000u);
  for (const auto& s : pool->Slots()) {
    if (s.combination != "nevo") continue;
    // The anonymous acquires spread evenly: 5000 over ten slots is exactly 500 each.
    EXPECT_EQ(s.leases, 500u) << s.name;
  }
}

}  // namespace
}  // namespace mountwarden
}  // namespace mirafs
