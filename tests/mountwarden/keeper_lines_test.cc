// The lines about one keeper each, judged by what the keeper table decides,
// on a clock the tests hold: hosts whose keepers come and go, floods of names
// the table refuses, and a live keeper beside them. The table's decisions are
// reported here as the monitor reports them (mountkeeper_reports.cc,
// cleaning.cc), and each line is taken and written as the monitor writes it.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include <gtest/gtest.h>

#include "mountwarden/keeper_lines.h"
#include "tests/support/log_capture.h"

namespace mirafs {
namespace mountwarden {
namespace {

using std::chrono::seconds;
using Clock = std::chrono::steady_clock;
using testing_support::LogCapture;

constexpr char kNew[] = "Received heartbeat from new mountkeeper: ";
constexpr char kScriptStopped[] = "Succeed to stop mountkeeper service, combo_name: ";
constexpr char kStopped[] = "Frozen and stop mountkeeper service success, combo_name: ";
constexpr char kCleaned[] = "Succeed to clean memory for ";
// A log cut's line names no keeper; the line that only counts those held
// back ("<lead>...") does not have the command.
constexpr char kCut[] = "Succeed to execute shell command: tail";
constexpr char kScrapeFailed[] = "Failed to send message to daemon, get metrics req: ";

// A host on a clock the test moves: its keeper table's decisions go to the
// lines as the monitor's do, and its lines are written as the monitor
// writes them.
class Host {
 public:
  explicit Host(size_t held = kDefaultKeeperNames) : lines_([this] { return Now(); }, held) {}

  Clock::time_point Now() const { return Clock::time_point(std::chrono::nanoseconds(now_ns_.load())); }
  void Advance(seconds s) { now_ns_ += std::chrono::nanoseconds(s).count(); }

  // A heartbeat the table takes: a new keeper's, or a known one's.
  void Beat(const std::string& name) {
    const bool known = table_.count(name) != 0;
    table_[name] = true;
    lines_.Kept(name);
    if (!known) LOG_LIMITED(lines_.Take(lines_.new_keeper, name)) << kNew << name;
  }
  // The cleaning pass stops the keeper: its stop script (and the cut of the
  // script log after it), then the pass's own line.
  void Stop(const std::string& name) {
    LOG_LIMITED(lines_.Take(lines_.log_cut, "")) << kCut << " -n -10000 stop_mountkeeper.log";
    LOG_LIMITED(lines_.Take(lines_.script_stopped, name)) << kScriptStopped << name;
    LOG_LIMITED(lines_.Take(lines_.frozen_stopped, name)) << kStopped << name;
  }
  // A later pass forgets the stopped keeper.
  void Clean(const std::string& name) {
    LOG_LIMITED(lines_.Take(lines_.clean_memory, name)) << kCleaned << name;
    lines_.Left(name);
    table_.erase(name);
  }
  // The table, full of live keepers, refuses a new name.
  void Refuse(const std::string& name) { lines_.Refused(name); }
  // A scrape finds the keeper unreachable.
  void ScrapeFails(const std::string& name) {
    LOG_LIMITED(lines_.Take(lines_.metrics_send_failed, name)) << kScrapeFailed << name;
  }

 private:
  std::atomic<int64_t> now_ns_{std::chrono::nanoseconds(seconds(100000)).count()};
  KeeperLines lines_;
  std::map<std::string, bool> table_;
};

// The lines `log` has, each with how often it came.
class Tally {
 public:
  explicit Tally(const LogCapture& log) {
    for (const auto& line : log.Lines()) ++lines_[line.second];
  }
  // Lines that are `lead` followed by `name` and nothing else.
  size_t Named(const std::string& lead, const std::string& name) const {
    auto it = lines_.find(lead + name);
    return it == lines_.end() ? 0 : it->second;
  }
  // Lines that begin with `lead`.
  size_t Beginning(const std::string& lead) const {
    size_t n = 0;
    for (const auto& [line, count] : lines_) n += line.rfind(lead, 0) == 0 ? count : 0;
    return n;
  }
  // The counts of held-back lines that lines beginning with `lead` carry.
  uint64_t HeldBack(const std::string& lead) const {
    uint64_t n = 0;
    for (const auto& [line, count] : lines_) {
      const size_t at = line.rfind(" (");
      if (line.rfind(lead, 0) == 0 && at != std::string::npos) n += count * std::stoull(line.substr(at + 2));
    }
    return n;
  }

 private:
  std::unordered_map<std::string, size_t> lines_;
};

// Keepers come and go, one new every `every`, each stopped by the cleaning
// pass `stop_after` after it came and forgotten `clean_after` after that:
// every keeper is named by each of its lines, its own text alone, and so is
// every log cut.
TEST(KeeperLinesTest, KeepersThatComeAndGoAreEachNamedByEveryLine) {
  const struct {
    const char* what;
    int keepers;
    seconds every;  // 0: all at once
    seconds stop_after;
    seconds clean_after;
  } cases[] = {
      {"90 keepers, one new each second, each stopped 2 s later", 90, seconds(1), seconds(2), seconds(3)},
      {"keepers that come and go for an hour, one a second", 3600, seconds(1), seconds(2), seconds(3)},
      {"one new keeper every 5 s", 200, seconds(5), seconds(2), seconds(3)},
      {"one new keeper every 9 s, each living five minutes", 200, seconds(9), seconds(300), seconds(3)},
      {"a host's keepers, as many as a kind writes in one interval, all at once, stopped in one pass",
       static_cast<int>(kKeeperLinesPerInterval), seconds(0), seconds(300), seconds(3)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Host host;
    LogCapture log;
    // What happens at each second: stops, cleans, then the new keeper.
    std::multimap<int64_t, std::string> stops, cleans;
    const auto name = [](int i) { return "k" + std::to_string(i); };
    int64_t t = 0;
    int next = 0;
    while (next < c.keepers || !stops.empty() || !cleans.empty()) {
      for (auto it = stops.begin(); it != stops.end() && it->first == t; it = stops.erase(it)) {
        host.Stop(it->second);
        cleans.emplace(t + c.clean_after.count(), it->second);
      }
      for (auto it = cleans.begin(); it != cleans.end() && it->first == t; it = cleans.erase(it)) {
        host.Clean(it->second);
      }
      while (next < c.keepers && (c.every.count() == 0 || t == next * c.every.count())) {
        host.Beat(name(next));
        stops.emplace(t + c.stop_after.count(), name(next));
        ++next;
      }
      host.Advance(seconds(1));
      ++t;
    }
    const Tally tally(log);
    size_t named[4] = {0, 0, 0, 0};
    for (int i = 0; i < c.keepers; ++i) {
      named[0] += tally.Named(kNew, name(i));
      named[1] += tally.Named(kScriptStopped, name(i));
      named[2] += tally.Named(kStopped, name(i));
      named[3] += tally.Named(kCleaned, name(i));
    }
    const size_t all = static_cast<size_t>(c.keepers);
    EXPECT_EQ(named[0], all) << "new-keeper lines";
    EXPECT_EQ(named[1], all) << "stop script lines";
    EXPECT_EQ(named[2], all) << "stop lines";
    EXPECT_EQ(named[3], all) << "clean-memory lines";
    EXPECT_EQ(tally.Beginning(kCut), all);
    EXPECT_EQ(log.Count("more like this"), 0u);
  }
}

// One timeline, phase after phase: keepers come and go throughout, one a
// second, and a live keeper heartbeats every ten seconds and is scraped
// (unreachable) every five. Names the full table refuses are a flood: lines
// that name no keeper (the log cuts) are then written once per interval, with
// the count of those held back, until ten minutes after the last refused
// name; the keepers' lines are written in full throughout.
TEST(KeeperLinesTest, AFloodOfRefusedNamesLimitsOnlyLinesAboutNoKeeper) {
  const struct {
    const char* what;
    seconds length;
    int refused_per_second;  // new names each second, each refused,
    seconds refusing;        // from the phase's start for this long
    bool cuts_in_full;       // else one per interval
  } phases[] = {
      {"keepers come and go", seconds(600), 0, seconds(0), true},
      {"as many refused names as make no flood yet", seconds(300), 1, seconds(kFloodNames), true},
      {"a flood of refused names", seconds(600), 5, seconds(600), false},
      // Its last name came in the last second of the phase before.
      {"the flood is remembered until ten minutes after its last name", kFloodMemory - seconds(1), 0, seconds(0),
       false},
      {"after the flood, every line in full again", seconds(1800), 0, seconds(0), true},
      {"a second flood, once the names of the first are forgotten", seconds(120), 50, seconds(120), false},
      {"and its end", kFloodMemory - seconds(1), 0, seconds(0), false},
      {"in full again", seconds(600), 0, seconds(0), true},
  };
  Host host;
  LogCapture log;
  int keeper = 0;
  int refused = 0;
  const auto name = [](int i) { return "k" + std::to_string(i); };
  // Keepers still to be stopped or forgotten, by the second it happens.
  std::multimap<int64_t, std::string> stops, cleans;
  int64_t t = 0;
  host.Beat("live");
  for (const auto& phase : phases) {
    SCOPED_TRACE(phase.what);
    const Tally before(log);
    const int first = keeper;
    size_t stopped = 0;
    size_t scraped = 0;
    for (int64_t s = 0; s < phase.length.count(); ++s, ++t, host.Advance(seconds(1))) {
      for (auto it = stops.begin(); it != stops.end() && it->first == t; it = stops.erase(it)) {
        host.Stop(it->second);
        ++stopped;
        cleans.emplace(t + 3, it->second);
      }
      for (auto it = cleans.begin(); it != cleans.end() && it->first == t; it = cleans.erase(it)) {
        host.Clean(it->second);
      }
      host.Beat(name(keeper));
      stops.emplace(t + 2, name(keeper));
      ++keeper;
      if (t % 10 == 0) host.Beat("live");
      if (t % 5 == 0) {
        host.ScrapeFails("live");
        ++scraped;
      }
      if (s < phase.refusing.count()) {
        for (int r = 0; r < phase.refused_per_second; ++r) host.Refuse("invented" + std::to_string(refused++));
      }
    }
    const Tally after(log);
    for (int i = first; i < keeper; ++i) EXPECT_EQ(after.Named(kNew, name(i)), 1u) << name(i);
    // Every keeper stopped and forgotten by now (those of the phase before
    // included).
    for (int i = 0; i + 5 < keeper; ++i) {
      EXPECT_EQ(after.Named(kScriptStopped, name(i)), 1u) << name(i);
      EXPECT_EQ(after.Named(kStopped, name(i)), 1u) << name(i);
      EXPECT_EQ(after.Named(kCleaned, name(i)), 1u) << name(i);
    }
    EXPECT_EQ(after.Named(kScrapeFailed, "live") - before.Named(kScrapeFailed, "live"), scraped)
        << "a live keeper is never forgotten";
    const size_t cuts = after.Beginning(kCut) - before.Beginning(kCut);
    if (phase.cuts_in_full) {
      EXPECT_EQ(cuts, stopped);
    } else {
      // A stop every second: about one cut line per interval.
      EXPECT_LE(cuts, static_cast<size_t>(phase.length / kKeeperLineInterval + 2));
      EXPECT_GE(cuts, static_cast<size_t>(phase.length / kKeeperLineInterval - 1));
    }
  }
  // The counts of the cut lines held back were written: carried by the next
  // cut line, or by a line of their own.
  EXPECT_GT(Tally(log).HeldBack("Succeed to execute shell command: "), 0u);
}

// What the keeper table reports decides which names are keepers, and the
// names it does not keep decide whether there is a flood.
TEST(KeeperLinesTest, TheTablesDecisionsMakeKeepersAndFloods) {
  KeeperNames names(4);
  Clock::time_point now{seconds(100000)};
  // A live keeper beside names the table took and never said let go (a
  // bound of 4): the names refreshed longest ago make room, never it.
  names.Kept("live", now);
  for (int i = 0; i < 50; ++i) {
    now += seconds(1);
    names.Kept("live", now);
    names.Kept("drifted" + std::to_string(i), now);
    ASSERT_TRUE(names.IsKeeper("live")) << i;
  }
  EXPECT_EQ(names.keepers(), 4u);
  const struct {
    const char* what;
    std::function<void()> step;
    std::string name;  // the line's name, "" none
    uint64_t bound;
  } cases[] = {
      {"a keeper", [] {}, "live", kKeeperLinesPerInterval},
      {"a name the table does not hold", [] {}, "stranger", kKeeperLinesPerInterval},
      {"kFloodNames refused names are no flood",
       [&] {
         for (size_t i = 0; i < kFloodNames; ++i) names.Refused("r" + std::to_string(i), now);
       },
       "", kKeeperLinesPerInterval},
      {"one refused name again is none more", [&] { names.Refused("r0", now); }, "", kKeeperLinesPerInterval},
      {"one more refused name is a flood", [&] { names.Refused("one more", now); }, "", 1},
      {"which limits names the table does not hold", [] {}, "stranger", 1},
      {"but never a keeper", [] {}, "live", kKeeperLinesPerInterval},
      {"a refused name the table takes later is a keeper", [&] { names.Kept("r1", now); }, "r1",
       kKeeperLinesPerInterval},
      {"a keeper the table let go is a keeper no more", [&] { names.Left("r1"); }, "r1", 1},
      {"a name no keeper can have counts as refused, however long",
       [&] { names.Refused(std::string(1 << 20, '/'), now); }, "", 1},
      {"the flood lasts until ten minutes after its last name", [&] { now += kFloodMemory - seconds(1); }, "", 1},
      {"and ends then", [&] { now += seconds(1); }, "", kKeeperLinesPerInterval},
      {"the names of the old flood are forgotten: a new name finds room",
       [&] { names.Refused("fresh", now); }, "stranger", kKeeperLinesPerInterval},
      {"the live keeper, never refreshed since, is still a keeper", [] {}, "live", kKeeperLinesPerInterval},
      {"kFloodNames names refused ten minutes later, then each taken by the table",
       [&] {
         now += kFloodMemory;
         for (size_t i = 0; i < kFloodNames; ++i) names.Refused("taken" + std::to_string(i), now);
         for (size_t i = 0; i < kFloodNames; ++i) names.Kept("taken" + std::to_string(i), now);
       },
       "", kKeeperLinesPerInterval},
      {"names the table took count as refused no more: one more refused name is no flood",
       [&] { names.Refused("one more again", now); }, "stranger", kKeeperLinesPerInterval},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.step();
    EXPECT_EQ(names.Bound(c.name, now), c.bound);
  }
}

}  // namespace
}  // namespace mountwarden
}  // namespace mirafs
