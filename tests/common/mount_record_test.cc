/*
 * Exercises ReadMountRecords, which gathers one instance's mount records from an aggregate JSON
 * array file and a folder of per-mount JSON files under conf/<instance>. It returns the records
 * with a count of failures. The fixture builds that layout in a temporary folder and captures the
 * log. Each test can then check which records come back and in what order, how many errors were
 * counted, and which pool_alert lines were written. Info and Record build record JSON in which
 * mount_info is a string holding its own JSON. Later tests cover file types, symlinks, size
 * limits, unsafe instance names, the alert counter hook and permission failures.
 */
#include "common/mount_record.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/pool_alert.h"
#include "common/string_util.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace mirafs {
namespace common {
namespace {

namespace fs = std::filesystem;
using mirafs::testing_support::LogCapture;
using mirafs::testing_support::TempDir;
using mirafs::testing_support::WriteFile;

// The instance name used both in the folder layout and in each record's instance_name.
const char kName[] = "nevo";

// extra is raw member text spliced in before the closing brace, so it must be valid JSON members.
// With extra "\"opts\":\"x\"", the object gains an opts member next to mountpoint.
std::string Info(const std::string& mountpoint, const std::string& instance = kName, const std::string& extra = "") {
  nlohmann::json info = {{"instance_name", instance}, {"vip", "10.0.0.1"}, {"mountpoint", mountpoint}};
  std::string text = info.dump();
  if (!extra.empty()) text.insert(text.size() - 1, "," + extra);
  return text;
}

// mount_info is a JSON string, not a nested object; the "nested mount_info" case shows that an
// object in its place is refused.
nlohmann::json Record(const std::string& id, const std::string& mount_info) {
  return {{"mount_id", id}, {"mount_info", mount_info}};
}

class MountRecordTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(tmp_.ok()); }

  // The layout is <tmp>/conf/nevo/nevo.json for the aggregate and <tmp>/conf/nevo/mounts/ for the
  // per-mount files.
  fs::path Base() const { return tmp_.path() / "conf" / kName; }
  fs::path Aggregate() const { return Base() / (std::string(kName) + ".json"); }
  fs::path Mounts() const { return Base() / "mounts"; }

  void WriteAggregate(const std::string& text) { ASSERT_TRUE(WriteFile(Aggregate(), text)); }
  void WriteMount(const std::string& file, const std::string& text) { ASSERT_TRUE(WriteFile(Mounts() / file, text)); }

  ReadMountRecordsResult Read() { return ReadMountRecords(tmp_.path(), kName); }

  // Joins each record as "mountpoint#id", so one vector comparison checks both fields and their
  // order.
  static std::vector<std::string> Mountpoints(const ReadMountRecordsResult& r) {
    std::vector<std::string> out;
    for (const auto& rec : r.records) out.push_back(rec.mount_info.mountpoint() + "#" + rec.mount_id);
    return out;
  }

  TempDir tmp_;
  // Captures the log for the whole test; loops call Clear so each case counts only its own lines.
  LogCapture log_;
};

// With nothing on disk the reader reports no records, no errors and no alerts.
TEST_F(MountRecordTest, NothingOnDiskIsNoFailure) {
  auto r = Read();
  EXPECT_TRUE(r.records.empty());
  EXPECT_EQ(r.errors, 0u);
  EXPECT_EQ(log_.Count("pool_alert="), 0u);

  // An empty aggregate file and an empty mounts folder hold nothing either.
  WriteAggregate("");
  fs::create_directories(Mounts());
  r = Read();
  EXPECT_TRUE(r.records.empty());
  EXPECT_EQ(r.errors, 0u);

  // An empty array is equally quiet.
  WriteAggregate("[]");
  r = Read();
  EXPECT_TRUE(r.records.empty());
  EXPECT_EQ(r.errors, 0u);
  EXPECT_EQ(log_.Count("pool_alert="), 0u);
}

// Aggregate records come first in array order, then the per-mount files.
TEST_F(MountRecordTest, ReadsAggregateFirstThenPerMountFiles) {
  nlohmann::json agg = nlohmann::json::array({Record("1", Info("/mnt/a")), Record("2", Info("/mnt/b"))});
  WriteAggregate(agg.dump());
  WriteMount("c.json", Record("3", Info("/mnt/c")).dump());
  auto r = Read();
  ASSERT_EQ(r.records.size(), 3u);
  EXPECT_EQ(r.errors, 0u);
  EXPECT_EQ(Mountpoints(r)[0], "/mnt/a#1");
  EXPECT_EQ(Mountpoints(r)[1], "/mnt/b#2");
  EXPECT_EQ(Mountpoints(r)[2], "/mnt/c#3");
  EXPECT_EQ(r.records[0].mount_info.instance_name(), kName);
  EXPECT_EQ(r.records[0].mount_info.vip(), "10.0.0.1");
}

// The second aggregate entry repeats id 1 at /mnt/a and is dropped. Id 2 shares the mountpoint and
// is kept. The per-mount copy of id 1 also loses to the aggregate one.
TEST_F(MountRecordTest, DuplicatesAreDroppedAndAggregateWins) {
  nlohmann::json agg = nlohmann::json::array(
      {Record("1", Info("/mnt/a", kName, "\"opts\":\"from_aggregate\"")), Record("1", Info("/mnt/a")),
       Record("2", Info("/mnt/a"))});
  WriteAggregate(agg.dump());
  WriteMount("a.json", Record("1", Info("/mnt/a", kName, "\"opts\":\"from_file\"")).dump());
  auto r = Read();
  EXPECT_EQ(r.errors, 0u);
  ASSERT_EQ(Mountpoints(r), (std::vector<std::string>{"/mnt/a#1", "/mnt/a#2"}));
  // The kept copy is the first one read, so its opts come from the aggregate.
  EXPECT_EQ(r.records[0].mount_info.opts(), "from_aggregate");
  // Dropping a duplicate is neither an error nor an alert.
  EXPECT_EQ(log_.Count("pool_alert="), 0u);
}

// Every way a single record can be refused, as a per-mount file and as an
// aggregate element next to a valid one.
TEST_F(MountRecordTest, RejectsBadRecords) {
  struct Case {
    const char* what;
    nlohmann::json record;
    const char* error;  // nullptr: only the count is checked
  };
  // Problems inside the mount_info string are logged as "invalid mount identity", and a wrong JSON
  // type for either member as "type_error". The cases with a null error are checked only for the
  // count and the path.
  const Case cases[] = {
      {"other instance", Record("1", Info("/mnt/x", "obx")), "invalid mount identity"},
      {"empty mountpoint", Record("1", Info("")), "invalid mount identity"},
      {"empty mount id", Record("", Info("/mnt/x")), "invalid mount identity"},
      {"missing vip", Record("1", R"({"instance_name":"nevo","mountpoint":"/m"})"), "invalid mount identity"},
      {"mount_info not json", Record("1", "{not json"), "invalid mount identity"},
      {"mount_info wrong field type", Record("1", R"({"instance_name":"nevo","vip":"v","mountpoint":7})"),
       "invalid mount identity"},
      {"mount_info an array", Record("1", "[]"), "invalid mount identity"},
      {"nested mount_info", {{"mount_id", "1"}, {"mount_info", {{"instance_name", "nevo"}}}}, "type_error"},
      {"numeric mount id", {{"mount_id", 1}, {"mount_info", Info("/mnt/x")}}, "type_error"},
      {"missing mount_id", {{"mount_info", Info("/mnt/x")}}, nullptr},
      {"missing mount_info", {{"mount_id", "1"}}, nullptr},
      {"not an object", nlohmann::json::array({1, 2}), nullptr},
      {"a string", "text", nullptr},
      {"null", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from an empty tree and a clean log, so exactly one alert line is expected.
    fs::remove_all(Base());
    log_.Clear();
    WriteMount("bad.json", c.record.dump());
    auto r = Read();
    EXPECT_TRUE(r.records.empty());
    EXPECT_EQ(r.errors, 1u);
    auto lines = log_.Matching("pool_alert=corrupt_record path=", google::GLOG_ERROR);
    ASSERT_EQ(lines.size(), 1u);
    // The alert line must contain SlowPatter of the bad file's path.
    EXPECT_NE(lines[0].find(SlowPatter(Mounts() / "bad.json")), std::string::npos) << lines[0];
    if (c.error != nullptr) {
      EXPECT_NE(lines[0].find(c.error), std::string::npos) << lines[0];
    }

    fs::remove_all(Base());
    // The same record inside the aggregate is dropped alone and counted once, while its neighbours
    // before and after still load in order.
    nlohmann::json agg = nlohmann::json::array({Record("1", Info("/mnt/ok")), c.record, Record("3", Info("/mnt/ok3"))});
    WriteAggregate(agg.dump());
    r = Read();
    EXPECT_EQ(Mountpoints(r), (std::vector<std::string>{"/mnt/ok#1", "/mnt/ok3#3"}));
    EXPECT_EQ(r.errors, 1u);
  }
}

// An instanceName key in camel case is accepted, unknown keys are ignored and an empty vip passes.
// A missing vip is refused in the table above.
TEST_F(MountRecordTest, AcceptsCamelCaseUnknownKeysEmptyVipAndTrailingText) {
  WriteMount("a.json", Record("1", R"({"instanceName":"nevo","vip":"","mountpoint":"/a","futureKey":{"x":1}})").dump());
  // Text after the first complete JSON value is ignored, even text that would not parse.
  WriteMount("b.json", Record("2", Info("/b", kName, R"("envs":{"K":"V"},"reconnect":true)")).dump() + " trailing {[");
  auto r = Read();
  EXPECT_EQ(r.errors, 0u);
  ASSERT_EQ(r.records.size(), 2u);
  for (const auto& rec : r.records) {
    if (rec.mount_id == "2") {
      EXPECT_TRUE(rec.mount_info.reconnect());
      EXPECT_EQ(rec.mount_info.envs().at("K"), "V");
    } else {
      // Record 1 is the one with the empty vip.
      EXPECT_EQ(rec.mount_info.vip(), "");
    }
  }
}

// Each unreadable file costs one error and one alert, and the good file beside it still loads.
TEST_F(MountRecordTest, BadFilesAreCountedOnceEach) {
  struct Case {
    const char* what;
    std::string text;
    const char* error;
  };
  const Case cases[] = {
      {"empty per-mount file", "", "parse_error"},
      {"truncated", Record("1", Info("/a")).dump().substr(0, 20), "parse_error"},
      {"not json", "mount_id=1", "parse_error"},
      {"comment", "// c\n" + Record("1", Info("/a")).dump(), "parse_error"},
      {"invalid utf-8", "{\"mount_id\":\"\xff\xfe\",\"mount_info\":\"x\"}", "parse_error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(Base());
    log_.Clear();
    WriteMount("x.json", c.text);
    WriteMount("ok.json", Record("9", Info("/ok")).dump());
    auto r = Read();
    EXPECT_EQ(Mountpoints(r), std::vector<std::string>{"/ok#9"});
    EXPECT_EQ(r.errors, 1u);
    auto lines = log_.Matching("pool_alert=corrupt_record path=");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(c.error), std::string::npos) << lines[0];
    // No byte below 0x20 may reach the log line, so newlines or other control bytes from the bad
    // input cannot split it.
    for (char ch : lines[0]) EXPECT_FALSE(static_cast<unsigned char>(ch) < 0x20) << "control byte in log line";
  }
}

// An object where the array belongs fails the whole aggregate, even when the object is a valid
// record.
TEST_F(MountRecordTest, AggregateMustBeAnArray) {
  WriteAggregate(Record("1", Info("/a")).dump());
  auto r = Read();
  EXPECT_TRUE(r.records.empty());
  EXPECT_EQ(r.errors, 1u);
  EXPECT_EQ(log_.Count("error=aggregate must be an array", google::GLOG_ERROR), 1u);

  // A truncated array yields no partial records, only one error.
  WriteAggregate("[" + Record("1", Info("/a")).dump());  // truncated
  r = Read();
  EXPECT_TRUE(r.records.empty());
  EXPECT_EQ(r.errors, 1u);
}

// Only names with a lowercase ".json" extension directly in the mounts folder are read. The
// upper-case name, the bare ".json", the other suffixes and the file in a subfolder are all
// skipped without an error.
TEST_F(MountRecordTest, OnlyDotJsonEntriesAreRead) {
  const std::string good = Record("1", Info("/a")).dump();
  WriteMount("A.JSON", good);
  WriteMount(".json", good);
  WriteMount("a.json.bak", good);
  WriteMount("a.jsonx", good);
  WriteMount("a.txt", good);
  WriteMount("nested/deep.json", good);
  WriteMount("r.json", Record("2", Info("/r")).dump());
  auto r = Read();
  EXPECT_EQ(Mountpoints(r), std::vector<std::string>{"/r#2"});
  // The folder "nested" has no .json extension; a folder named *.json fails.
  EXPECT_EQ(r.errors, 0u);
  // A folder is selected by its .json name and then fails as a record, while r.json still loads.
  fs::create_directories(Mounts() / "dir.json");
  r = Read();
  EXPECT_EQ(r.records.size(), 1u);
  EXPECT_EQ(r.errors, 1u);
}

// A mounts path that is a regular file fails the folder scan once, but the aggregate is still
// read.
TEST_F(MountRecordTest, MountsThatIsAFileFailsTheScanButAggregateIsRead) {
  WriteAggregate(nlohmann::json::array({Record("1", Info("/a"))}).dump());
  ASSERT_TRUE(WriteFile(Mounts(), "not a folder"));
  auto r = Read();
  EXPECT_EQ(Mountpoints(r), std::vector<std::string>{"/a#1"});
  EXPECT_EQ(r.errors, 1u);
  auto lines = log_.Matching("pool_alert=record_scan_failed directory=", google::GLOG_ERROR);
  ASSERT_EQ(lines.size(), 1u);
  // The scan alert names the instance folder, Base(), followed by the error text.
  EXPECT_NE(lines[0].find(SlowPatter(Base()) + " error="), std::string::npos) << lines[0];
}

// link.json is followed to a file outside the folder. The dangling link, the character device, the
// FIFO and the self-referring link each count as one corrupt record, four in all.
TEST_F(MountRecordTest, SymlinksAreFollowedAndSpecialFilesRefused) {
  const fs::path outside = tmp_.path() / "outside.json";
  ASSERT_TRUE(WriteFile(outside, Record("1", Info("/linked")).dump()));
  fs::create_directories(Mounts());
  fs::create_symlink(outside, Mounts() / "link.json");
  fs::create_symlink(tmp_.path() / "missing", Mounts() / "dangling.json");
  fs::create_symlink("/dev/zero", Mounts() / "zero.json");
  ASSERT_EQ(::mkfifo((Mounts() / "fifo.json").c_str(), 0600), 0);
  fs::create_symlink(Mounts() / "loop.json", Mounts() / "loop.json");
  auto r = Read();
  EXPECT_EQ(Mountpoints(r), std::vector<std::string>{"/linked#1"});
  EXPECT_EQ(r.errors, 4u);
  EXPECT_EQ(log_.Count("pool_alert=corrupt_record"), 4u);
  // Reading through the link leaves its target in place.
  EXPECT_TRUE(fs::exists(outside));

  // A dangling aggregate link is an aggregate entry that cannot be read.
  fs::create_symlink(tmp_.path() / "missing", Aggregate());
  log_.Clear();
  // The dangling aggregate link adds a fifth error to the four per-mount ones.
  EXPECT_EQ(Read().errors, 5u);
  EXPECT_EQ(log_.Count("pool_alert=corrupt_record path=" + SlowPatter(Aggregate())), 1u);
}

TEST_F(MountRecordTest, HugeAndDeepFilesDoNotBreakTheReader) {
  // Many valid records in one aggregate file.
  nlohmann::json agg = nlohmann::json::array();
  // Mountpoints repeat every 100 records but the ids differ, so none is dropped as a duplicate.
  for (int i = 0; i < 20000; ++i) agg.push_back(Record(std::to_string(i), Info("/mnt/" + std::to_string(i % 100))));
  WriteAggregate(agg.dump());
  // A very long string value, deep nesting, and a file over the size limit.
  WriteMount("long.json", Record(std::string(4 << 20, 'x'), Info("/long")).dump());
  WriteMount("deep.json", std::string(100000, '[') + std::string(100000, ']'));
  WriteMount("open.json", std::string(100000, '{'));
  {
    const fs::path big = Mounts() / "big.json";
    const int fd = ::open(big.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    // ftruncate makes the file one byte over kMaxMountRecordFileBytes without writing data. It is
    // the only file expected to log "file exceeds".
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(kMaxMountRecordFileBytes) + 1), 0);
    ::close(fd);
  }
  auto r = Read();
  EXPECT_EQ(r.records.size(), 20001u);
  // The three errors are the deep array, the unclosed objects and the oversized file.
  EXPECT_EQ(r.errors, 3u);
  EXPECT_EQ(log_.Count("file exceeds"), 1u);
}

TEST_F(MountRecordTest, UnsafeInstanceNamesAreRefused) {
  // These names are hidden, option-like or contain a slash, plus the empty name and a 65-character
  // name, one over the 64 that name_check_test accepts. Each is refused as a single scan failure
  // before any file is read.
  const std::vector<std::string> names = {"..", ".", "", "a/b", "../conf", "-x", std::string(65, 'a')};
  for (const auto& n : names) {
    log_.Clear();
    auto r = ReadMountRecords(tmp_.path(), n);
    EXPECT_TRUE(r.records.empty()) << n;
    EXPECT_EQ(r.errors, 1u) << n;
    EXPECT_EQ(log_.Count("pool_alert=record_scan_failed"), 1u) << n;
  }
}

// The alerts counted through the installed pool-alert counter, by reason.
std::map<std::string, int>& CountedAlerts() {
  // A function-local static outlives each test, so callers clear it before counting.
  static std::map<std::string, int> counted;
  return counted;
}

// Installed as the pool-alert counter; it tallies each reported reason.
void CountAlertInTest(const std::string& reason) { ++CountedAlerts()[reason]; }

TEST_F(MountRecordTest, FailuresRaisePoolAlerts) {
  // Without a counter nothing is counted, but every line is logged.
  WriteAggregate("{}");
  ASSERT_TRUE(WriteFile(Mounts(), ""));
  EXPECT_EQ(Read().errors, 2u);
  EXPECT_EQ(log_.Count("pool_alert="), 2u);
  // Cleared just before the counter is installed, so only the second Read is tallied.
  CountedAlerts().clear();
  SetPoolAlertCounter(&CountAlertInTest);
  EXPECT_EQ(Read().errors, 2u);
  // Reset to nullptr so later tests do not feed alerts into this map.
  SetPoolAlertCounter(nullptr);
  EXPECT_EQ(CountedAlerts(), (std::map<std::string, int>{{"corrupt_record", 1}, {"record_scan_failed", 1}}));
}

// Permission failures need an unprivileged process: the check runs in a child
// that drops to "nobody" when the test runs as root.
TEST_F(MountRecordTest, UnreadableFilesAndFoldersAreCounted) {
  WriteMount("ok.json", Record("1", Info("/ok")).dump());
  WriteMount("secret.json", Record("2", Info("/secret")).dump());
  WriteAggregate(nlohmann::json::array({Record("3", Info("/agg"))}).dump());
  ::chmod(tmp_.path().c_str(), 0755);
  for (const auto* dir : {"conf", "conf/nevo", "conf/nevo/mounts"}) ::chmod((tmp_.path() / dir).c_str(), 0755);
  ::chmod((Mounts() / "secret.json").c_str(), 0);
  ::chmod(Aggregate().c_str(), 0);

  // Runs ReadMountRecords in a forked child and passes the record and error counts back through a
  // pipe as two raw uint64_t values.
  auto run_unprivileged = [&](uint64_t* records, uint64_t* errors) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      // setgid must come before setuid, because after dropping the user id the process could no
      // longer change its group. If either fails, the child exits with 2.
      if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(2);
      auto r = ReadMountRecords(tmp_.path(), kName);
      const uint64_t out[2] = {r.records.size(), r.errors};
      // The child leaves through _exit, so the parent's gtest and atexit teardown never run twice.
      // It exits with 3 if the pipe write was short.
      const bool written = ::write(fds[1], out, sizeof(out)) == static_cast<ssize_t>(sizeof(out));
      ::_exit(written ? 0 : 3);
    }
    ::close(fds[1]);
    uint64_t in[2] = {0, 0};
    const ssize_t n = ::read(fds[0], in, sizeof(in));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // An ASSERT here returns only from the lambda, leaving records and errors at their previous
    // values.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    ASSERT_EQ(n, static_cast<ssize_t>(sizeof(in)));
    *records = in[0];
    *errors = in[1];
  };

  uint64_t records = 0, errors = 0;
  run_unprivileged(&records, &errors);
  EXPECT_EQ(records, 1u);  // ok.json
  EXPECT_EQ(errors, 2u);   // secret.json and the aggregate

  // A mounts folder that cannot be listed fails the scan once.
  ::chmod(Mounts().c_str(), 0);
  run_unprivileged(&records, &errors);
  EXPECT_EQ(records, 0u);
  EXPECT_EQ(errors, 2u);  // the scan and the aggregate
}

}  // namespace
}  // namespace common
}  // namespace mirafs
