/*
 * Exercises ResourceGuard from creation to the mount check: limits read from two environment
 * variables, a JSON quota file turned into per-instance, per-tag columns of rows and calc
 * parameters, and CanMount in two modes. FLAGS_common_resource_guard_calc_mode picks the mode on
 * each call. Calc mode sums a shared part per keeper and an exclusive part per mount, while lookup
 * mode reads the row indexed by each keeper's mount count. Served mounts come from
 * quota_cases::Serve, and quotas are compared as short text. Captured log lines are compared word
 * for word, so their wording is part of the checked behavior.
 */
#include "common/resource_guard.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gflags/gflags.h>
#include <gtest/gtest.h>

#include "common/common_flags.h"
#include "common/json.h"
#include "common/resource_calculator.h"
#include "tests/common/quota_cases.h"
#include "tests/support/log_capture.h"
#include "tests/support/matchers.h"
#include "tests/support/temp_dir.h"

namespace mirafs {
namespace common {
namespace {

using proto::MountInfo;
using proto::MountReq;
using proto::ResourceQuota;
using quota_cases::kMax;
using quota_cases::kNone;
using quota_cases::Quota;
using quota_cases::Serve;
using quota_cases::Text;
using testing_support::IsOk;
using testing_support::LogCapture;
using testing_support::TempDir;
using testing_support::WriteFile;

// Builds a mount request for one instance with a fixed address and mountpoint. The deploy mode and
// options are set only when passed, so an absent deploy mode can be told apart from an empty one,
// which the has_deploy_mode checks rely on.
MountReq Req(const std::string& instance, std::optional<std::string> mode = std::nullopt,
             std::optional<std::string> opts = std::nullopt) {
  MountReq req;
  req.mutable_mount_info()->set_instance_name(instance);
  req.mutable_mount_info()->set_vip("10.0.0.1");
  req.mutable_mount_info()->set_mountpoint("/mnt/new");
  if (mode) req.set_deploy_mode(*mode);
  if (opts) req.mutable_mount_info()->set_opts(*opts);
  return req;
}

// A JSON parse failure is reported against the calling test together with the JSON text, but the
// partly filled message is still returned, so the test goes on to its own checks.
proto::ResourceConfig Config(const std::string& json) {
  proto::ResourceConfig config;
  EXPECT_THAT(JsonStringToMessage(json, &config), IsOk()) << json;
  return config;
}

// Bypasses CreateInstance: no environment variable or file is read. The limit goes straight to the
// constructor and the cells come from inline JSON.
std::unique_ptr<ResourceGuard> GuardFrom(const ResourceQuota& limit, const std::string& json) {
  auto guard = std::make_unique<ResourceGuard>(limit);
  guard->ParseConfig(Config(json));
  return guard;
}

// Sets (or, for nullptr, unsets) the two limit variables for one test and
// puts the old values back afterwards.
class ScopedLimitEnv {
 public:
  // Memory is saved and set before CPU. The destructor restores both from the values captured
  // here.
  ScopedLimitEnv(const char* mem, const char* cpu) {
    Save("QUARN_MEMORY_LIMIT_IN_BYTES", mem, &old_mem_);
    Save("QUARN_CPU_LIMIT", cpu, &old_cpu_);
  }
  ~ScopedLimitEnv() {
    Restore("QUARN_MEMORY_LIMIT_IN_BYTES", old_mem_);
    Restore("QUARN_CPU_LIMIT", old_cpu_);
  }

 private:
  // Records the current value only when the variable exists, leaving *old empty otherwise so the
  // destructor unsets it again. It then applies the new value, where nullptr means unset.
  static void Save(const char* name, const char* value, std::optional<std::string>* old) {
    if (const char* current = std::getenv(name)) *old = current;
    Restore(name, value == nullptr ? std::nullopt : std::optional<std::string>(value));
  }
  // An existing variable is overwritten, because the last argument of setenv is 1; an empty
  // optional removes the variable.
  static void Restore(const char* name, const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  // Empty when the variable was unset before the scope began.
  std::optional<std::string> old_mem_;
  std::optional<std::string> old_cpu_;
};

// ---------------------------------------------------------------------------
// Limits and the quota file.

TEST(ResourceGuardCreateTest, LimitsFromEnvironment) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  // The file holds only an empty object, so the environment alone decides whether a guard is made.
  const auto quota_file = dir / "quarn_quota.json";
  ASSERT_TRUE(WriteFile(quota_file, "{}"));
  struct Case {
    const char* mem;
    const char* cpu;
    bool ok;
    bool guard;
    std::string limit;  // the logged limit, when created
  };
  // The expected limits read each value as unsigned decimal. Leading blanks and a plus sign are
  // skipped, and parsing stops at the first non-digit, so "123abc" gives 123 while "abc" and ""
  // give 0. "-1" wraps to the 64-bit maximum, and only values above the 64-bit range fail. A guard
  // exists only when some parsed field is nonzero, so "0" with "0" logs the limit but returns no
  // guard.
  const Case cases[] = {
      {nullptr, nullptr, true, false, ""},
      {"0", "0", true, false, "cpu: 0 mem: 0"},
      {"0", "4", true, true, "cpu: 4 mem: 0"},
      {"1000", nullptr, true, true, "mem: 1000"},
      {nullptr, "8", true, true, "cpu: 8"},
      {"123abc", nullptr, true, true, "mem: 123"},
      {"abc", "1", true, true, "cpu: 1 mem: 0"},
      {"  \t42", nullptr, true, true, "mem: 42"},
      {"+7", nullptr, true, true, "mem: 7"},
      {"-1", nullptr, true, true, "mem: 18446744073709551615"},
      {"18446744073709551615", nullptr, true, true, "mem: 18446744073709551615"},
      {"", "", true, false, "cpu: 0 mem: 0"},
      {"18446744073709551616", "1", false, false, ""},
      {"1", "99999999999999999999", false, false, ""},
  };
  for (const Case& c : cases) {
    // One test body runs every row, so the variable values name the row that failed.
    SCOPED_TRACE(std::string("mem=") + (c.mem ? c.mem : "(unset)") + " cpu=" + (c.cpu ? c.cpu : "(unset)"));
    ScopedLimitEnv env(c.mem, c.cpu);
    LogCapture log;
    auto [err, guard] = ResourceGuard::CreateInstance(quota_file);
    EXPECT_EQ(err, c.ok ? Error() : Error::kInvalidArgument);
    EXPECT_EQ(guard != nullptr, c.guard);
    // For failed parses, neither the limit line nor the skip line is checked.
    if (!c.ok) continue;
    // Every accepted case logs exactly one quota line. With both variables unset the line ends
    // right after the colon, because an empty quota prints as nothing.
    EXPECT_EQ(log.Matching("ResourceGuard set quota: ", google::GLOG_INFO),
              std::vector<std::string>{"ResourceGuard set quota: " + c.limit});
    // The skip line appears exactly in the cases that return no guard.
    EXPECT_EQ(log.Count("No resource limit setted, skip quota config parse.", google::GLOG_INFO), c.guard ? 0u : 1u);
    if (guard) {
      EXPECT_EQ(Text(guard->GetQuotaLimit()), c.limit);
      EXPECT_TRUE(guard->HasNonZeroLimit());
    }
  }
}

TEST(ResourceGuardCreateTest, OutOfRangeLimitsAreLoggedMemoryFirst) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  {
    // Both values are out of range, yet only the memory line is expected, so the memory failure is
    // what gets reported.
    ScopedLimitEnv env("18446744073709551616", "18446744073709551616");
    LogCapture log;
    EXPECT_EQ(ResourceGuard::CreateInstance(dir / "q.json").first, Error::kInvalidArgument);
    EXPECT_EQ(log.Matching("limit env", google::GLOG_ERROR),
              std::vector<std::string>{
                  "Failed to parse mem limit env: 18446744073709551616, err: Numerical result out of range"});
  }
  {
    // A valid memory value lets parsing reach the CPU value, and a leading minus sign does not
    // stop an oversized number from failing.
    ScopedLimitEnv env("5", "-99999999999999999999");
    LogCapture log;
    EXPECT_EQ(ResourceGuard::CreateInstance(dir / "q.json").first, Error::kInvalidArgument);
    EXPECT_EQ(log.Count("Failed to parse cpu limit env: -99999999999999999999, err: Numerical result out of range",
                        google::GLOG_ERROR),
              1u);
  }
}

TEST(ResourceGuardCreateTest, NoLimitNeverReadsTheFile) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  // The broken file would fail to parse if it were opened. With no limit, CreateInstance must
  // still succeed for it, for a missing file and for a directory.
  ASSERT_TRUE(WriteFile(dir / "broken.json", "{not json"));
  // The cast gives both elements the type const char*, so the initializer list can deduce a single
  // element type.
  for (const char* mem : {static_cast<const char*>(nullptr), "0"}) {
    ScopedLimitEnv env(mem, nullptr);
    LogCapture log;
    for (const auto& path : {dir / "missing.json", dir / "broken.json", dir.path()}) {
      auto [err, guard] = ResourceGuard::CreateInstance(path);
      EXPECT_THAT(err, IsOk());
      EXPECT_EQ(guard, nullptr);
    }
    EXPECT_EQ(log.Count("", google::GLOG_ERROR), 0u);
  }
}

TEST(ResourceGuardCreateTest, BadQuotaFilesFailWithTheirLogLines) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  ScopedLimitEnv env("1000", nullptr);
  // The padding is as long as the size cap, and the surrounding braces make the file two bytes
  // larger than kMaxQuotaFileBytes, which the expected message shows as 1048576.
  const std::string big_padding(ResourceGuard::kMaxQuotaFileBytes, ' ');
  std::string too_many_rows = R"({"cells":[)";
  // 65 kinds of 4096 rows each are more rows than a file may create.
  for (int i = 0; i < 65; ++i) {
    // A count of 4095 makes rows 0 through 4095, so each kind adds 4096 rows. Sixty-five kinds add
    // 266240, above the 262144 (64 × 4096) named in the expected message.
    too_many_rows += std::string(i ? "," : "") + R"({"instance_name":"nevo","tag":"t)" + std::to_string(i) +
                     R"(","mountpoints":4095,"quota":{"mem":1}})";
  }
  too_many_rows += "]}";
  struct Case {
    const char* what;
    std::string name;
    std::optional<std::string> content;  // none: the path is not created
    std::vector<std::string> errors;     // expected ERROR lines of the guard, in order
  };
  const std::string p = dir.path().string();
  // Each failure logs a specific line and then a generic one with the path in quotes, where a
  // quote inside the name is escaped. A path that doesn't exist logs "find" instead of "parse".
  // The schema's largest mountpoints value fails with the same row-cap message as 4096.
  const Case cases[] = {
      {"missing", "missing.json", std::nullopt,
       {"Failed to find resource config file: " + p + "/missing.json",
        "Failed to parse quota config: \"" + p + "/missing.json\", err: Invalid Argument"}},
      {"quote in name", "a\"b.json", std::nullopt,
       {"Failed to find resource config file: " + p + "/a\"b.json",
        "Failed to parse quota config: \"" + p + "/a\\\"b.json\", err: Invalid Argument"}},
      {"not json", "bad.json", "{\"cells\": [",
       {"Failed to parse resource config file: " + p + "/bad.json, err: Invalid Argument",
        "Failed to parse quota config: \"" + p + "/bad.json\", err: Invalid Argument"}},
      {"cell without tag", "notag.json", R"({"cells":[{"instance_name":"nevo","calc":{"mem_shared":1}}]})",
       {"Failed to parse resource config file: " + p + "/notag.json, err: Invalid Argument",
        "Failed to parse quota config: \"" + p + "/notag.json\", err: Invalid Argument"}},
      {"wrong type", "type.json", R"({"cells":[{"instance_name":"nevo","tag":"a","mountpoints":"x"}]})",
       {"Failed to parse resource config file: " + p + "/type.json, err: Invalid Argument",
        "Failed to parse quota config: \"" + p + "/type.json\", err: Invalid Argument"}},
      {"negative count", "neg.json", R"({"cells":[{"instance_name":"nevo","tag":"a","mountpoints":-1}]})",
       {"Failed to parse resource config file: " + p + "/neg.json, err: Invalid Argument",
        "Failed to parse quota config: \"" + p + "/neg.json\", err: Invalid Argument"}},
      {"count beyond the row cap", "rows.json",
       R"({"cells":[{"instance_name":"nevo","tag":"a","mountpoints":4096,"quota":{"mem":1}}]})",
       {"Failed to parse resource config file: " + p +
            "/rows.json, err: mountpoints 4096 of instance nevo, tag a is above the largest supported count 4095",
        "Failed to parse quota config: \"" + p + "/rows.json\", err: Invalid Argument"}},
      {"largest count of the schema", "huge.json",
       R"({"cells":[{"instance_name":"nevo","tag":"a","mountpoints":4294967295,"quota":{"mem":1}}]})",
       {"Failed to parse resource config file: " + p +
            "/huge.json, err: mountpoints 4294967295 of instance nevo, tag a is above the largest supported count "
            "4095",
        "Failed to parse quota config: \"" + p + "/huge.json\", err: Invalid Argument"}},
      {"too many rows in all", "many.json", too_many_rows,
       {"Failed to parse resource config file: " + p +
            "/many.json, err: the quota rows of all kinds add up to 266240, more than 262144",
        "Failed to parse quota config: \"" + p + "/many.json\", err: Invalid Argument"}},
      {"file too large", "large.json", "{" + big_padding + "}",
       {"Failed to parse resource config file: " + p + "/large.json, err: file larger than 1048576 bytes",
        "Failed to parse quota config: \"" + p + "/large.json\", err: Invalid Argument"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto path = dir / c.name;
    if (c.content) {
      ASSERT_TRUE(WriteFile(path, *c.content));
    }
    LogCapture log;
    auto [err, guard] = ResourceGuard::CreateInstance(path);
    EXPECT_EQ(err, Error::kInvalidArgument);
    EXPECT_EQ(guard, nullptr);
    std::vector<std::string> errors;
    // Lines starting with "JsonStringToMessage failed" are left out (rfind at position 0 is a
    // prefix test), so only the guard's own two lines are compared, in the order they were logged.
    for (const auto& [severity, line] : log.Lines()) {
      if (severity == google::GLOG_ERROR && line.rfind("JsonStringToMessage failed", 0) != 0) errors.push_back(line);
    }
    EXPECT_EQ(errors, c.errors);
  }
  // A directory is not a quota file either.
  LogCapture log;
  // A directory path gets the same "find" message as a missing file, logged once.
  EXPECT_EQ(ResourceGuard::CreateInstance(dir.path()).first, Error::kInvalidArgument);
  EXPECT_EQ(log.Count("Failed to find resource config file: " + p, google::GLOG_ERROR), 1u);
}

TEST(ResourceGuardCreateTest, LargestAcceptedTablesLoad) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  ScopedLimitEnv env("1000", nullptr);
  std::string json = R"({"cells":[)";
  // Sixty-four kinds of 4096 rows give exactly 262144 rows, the largest total the previous test's
  // message allows, so the file loads.
  for (int i = 0; i < 64; ++i) {
    json += std::string(i ? "," : "") + R"({"instance_name":"nevo","tag":"t)" + std::to_string(i) +
            R"(","mountpoints":4095,"quota":{"mem":1}})";
  }
  json += "]}";
  ASSERT_TRUE(WriteFile(dir / "q.json", json));
  auto [err, guard] = ResourceGuard::CreateInstance(dir / "q.json");
  ASSERT_THAT(err, IsOk());
  ASSERT_NE(guard, nullptr);
  EXPECT_EQ(guard->GetConfig().at("nevo").size(), 64u);
  // A count of 4095 yields 4096 rows, indexed 0 to 4095.
  EXPECT_EQ(guard->GetConfig().at("nevo").at("t7").rows.size(), 4096u);
}

TEST(ResourceGuardCreateTest, UnreadableFileIsAFileOperationError) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  const auto path = dir / "q.json";
  ASSERT_TRUE(WriteFile(path, "{}"));
  // Mode 0 removes read permission. For a non-root user, ParseConfig must report a file operation
  // error rather than an invalid argument.
  ASSERT_EQ(::chmod(path.c_str(), 0), 0);
  if (::geteuid() != 0) {
    EXPECT_EQ(ResourceGuard(Quota(1)).ParseConfig(path), Error::kFileOperationError);
    return;
  }
  // Root reads everything: drop privileges in a child that can reach the
  // folder but not the file.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The group is changed first, because once setuid drops root the process may no longer change
    // its group. Exit code 2 marks a failure to drop privileges, and 1 marks a wrong error.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    ::_exit(ResourceGuard(Quota(1)).ParseConfig(path) == Error::kFileOperationError ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // A child killed by a signal fails here instead of producing a misleading exit status.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(ResourceGuardCreateTest, GuardFromFileAdmitsMounts) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  ScopedLimitEnv env("1000", nullptr);
  // Restores the mode flag when the test ends, so later tests see its earlier value.
  gflags::FlagSaver saver;
  FLAGS_common_resource_guard_calc_mode = true;
  // Camel-case keys, 64-bit values as strings and unknown keys are accepted.
  ASSERT_TRUE(WriteFile(dir / "q.json", R"({"cells":[{"instanceName":"nevo","tag":"krell","note":"x",
      "calc":{"memShared":"100","mem_exclusive":10}}],"version":3})"));
  auto [err, guard] = ResourceGuard::CreateInstance(dir / "q.json");
  ASSERT_THAT(err, IsOk());
  ASSERT_NE(guard, nullptr);
  MountReq req = Req("nevo", "krell");
  // The keeper krell costs 100 shared plus 3 × 10 exclusive, which is 130. The new mount adds 10
  // for 140, within the limit of 1000 taken from the environment.
  EXPECT_THAT(guard->CanMount(Serve({{"krell", "nevo", 3}}), req), IsOk());
}

// ---------------------------------------------------------------------------
// The loaded configuration.

TEST(ResourceGuardConfigTest, RowGapsShareTheNearestRowAbove) {
  ResourceGuard guard(Quota(1));
  // Rows are indexed by mount count up to the largest count given. Cells at 2 and 5 therefore make
  // six rows: counts 0 to 2 point to the row of 2 and counts 3 to 5 to the row of 5.
  guard.ParseConfig(Config(R"({"cells":[
      {"instance_name":"nevo","tag":"a","mountpoints":5,"quota":{"mem":500},"mount_opts":"o5"},
      {"instance_name":"nevo","tag":"a","mountpoints":2,"quota":{"mem":200},"mount_opts":"o2"},
      {"instance_name":"nevo","tag":"b","quota":{"cpu":1}},
      {"instance_name":"obx","tag":"a","calc":{"mem_shared":1,"mem_exclusive":2}}]})"));
  const auto& rows = guard.GetConfig().at("nevo").at("a").rows;
  ASSERT_EQ(rows.size(), 6u);
  // EXPECT_EQ compares the shared pointers, so rows that share a cell are one object, not equal
  // copies.
  for (size_t i = 0; i <= 2; ++i) EXPECT_EQ(rows[i], rows[2]) << i;
  for (size_t i = 3; i <= 5; ++i) EXPECT_EQ(rows[i], rows[5]) << i;
  EXPECT_EQ(Text(rows[2]->quota), "mem: 200");
  EXPECT_EQ(rows[2]->mount_opts, "o2");
  EXPECT_EQ(Text(rows[5]->quota), "mem: 500");
  // A quota cell without mountpoints counts as count 0, giving a single row with empty options.
  const auto& single = guard.GetConfig().at("nevo").at("b").rows;
  ASSERT_EQ(single.size(), 1u);
  EXPECT_EQ(Text(single[0]->quota), "cpu: 1");
  EXPECT_EQ(single[0]->mount_opts, "");
  // A cell with only calc parameters creates the column but no rows.
  EXPECT_TRUE(guard.GetConfig().at("obx").at("a").rows.empty());
}

TEST(ResourceGuardConfigTest, LaterCellsWinAndBothModesShareAColumn) {
  ResourceGuard guard(Quota(1));
  guard.ParseConfig(Config(R"({"cells":[
      {"instance_name":"nevo","tag":"a","mountpoints":1,"quota":{"mem":1},"mount_opts":"old",
       "calc":{"mem_shared":1,"mem_exclusive":2}},
      {"instance_name":"nevo","tag":"a","mountpoints":1,"quota":{"cpu":9},"mount_opts":"new"},
      {"instance_name":"nevo","tag":"a","calc":{"mem_exclusive":7}},
      {"instance_name":"nevo","tag":"idle"}]})"));
  // The second cell at count 1 replaces the first one entirely, options included. The later calc
  // replaces the whole calc message, dropping mem_shared instead of merging it.
  const auto& columns = guard.GetConfig().at("nevo");
  EXPECT_EQ(columns.count("idle"), 0u);  // neither quota nor calc: no effect
  const auto& column = columns.at("a");
  ASSERT_EQ(column.rows.size(), 2u);
  EXPECT_EQ(Text(column.rows[1]->quota), "cpu: 9");
  EXPECT_EQ(column.rows[1]->mount_opts, "new");
  // Row 0 has no cell of its own, so it shares the replacing row of count 1.
  EXPECT_EQ(column.rows[0], column.rows[1]);
  EXPECT_EQ(column.calc.ShortDebugString(), "mem_exclusive: 7");
}

TEST(ResourceGuardConfigTest, RowBeyondTheCapIsNotStored) {
  ResourceGuard guard(Quota(1));
  LogCapture log;
  // A count equal to kMaxQuotaRows would need one row more than the cap, so this count and the
  // uint32 maximum are each logged once and dropped.
  guard.AddQuotaConfig("nevo", "a", "", ResourceGuard::kMaxQuotaRows, Quota(1));
  guard.AddQuotaConfig("nevo", "a", "", std::numeric_limits<uint32_t>::max(), Quota(1));
  guard.FinishConfig();
  EXPECT_TRUE(guard.GetConfig().empty());
  EXPECT_EQ(log.Count("Ignore quota row of instance nevo, tag a", google::GLOG_ERROR), 2u);
  // The largest accepted count, kMaxQuotaRows - 1, fills exactly kMaxQuotaRows rows.
  guard.AddQuotaConfig("nevo", "a", "", ResourceGuard::kMaxQuotaRows - 1, Quota(1));
  guard.FinishConfig();
  EXPECT_EQ(guard.GetConfig().at("nevo").at("a").rows.size(), ResourceGuard::kMaxQuotaRows);
}

// ---------------------------------------------------------------------------
// Calc mode.

const char kCalcConfig[] = R"({"cells":[
    {"instance_name":"nevo","tag":"default","calc":{"mem_shared":100,"mem_exclusive":10}},
    {"instance_name":"nevo","tag":"fast","calc":{"mem_shared":50,"mem_exclusive":30}},
    {"instance_name":"nevo","tag":"half","calc":{"mem_shared":50}},
    {"instance_name":"obx","tag":"default","calc":{"mem_shared":200,"mem_exclusive":1}}]})";

class CalcModeTest : public ::testing::Test {
 protected:
  // saver_ is built with the fixture before SetUp runs, so it captures the flag's earlier value
  // and restores it at teardown.
  void SetUp() override { FLAGS_common_resource_guard_calc_mode = true; }
  gflags::FlagSaver saver_;
};

TEST_F(CalcModeTest, UsedAndProjectedMemory) {
  auto guard = GuardFrom(Quota(1000), kCalcConfig);
  ResourceCalculator calc(guard->GetConfig(), Serve({{"default", "nevo", 3}}));
  // Three mounts of the default kind cost 100 shared plus 3 × 10 exclusive, which is 130. The new
  // mount adds one more exclusive part, giving 140.
  EXPECT_EQ(Text(calc.UsedQuota().second), "mem: 130");
  MountReq req = Req("nevo", "default", "rw");
  auto [err, projected] = calc.Calculate(req);
  EXPECT_THAT(err, IsOk());
  EXPECT_EQ(Text(projected), "mem: 140");
  EXPECT_EQ(req.mount_info().opts(), "rw");

  struct Case {
    const char* what;
    ServedMounts served;
    std::string used;
    std::string with_new_default_mount;  // empty: the request fails
  };
  // An idle keeper costs 100, and a mount makes it 110. default with 2 mounts (100 + 2 × 10 = 120)
  // and fast with 1 (50 + 30 = 80) give 200. obx with 4 mounts (200 + 4 × 1 = 204) plus nevo's 110
  // gives 314. With nothing served the used sum is empty and succeeds, but the request's instance
  // isn't running, so Calculate fails.
  const Case cases[] = {
      {"idle keeper costs its shared part", Serve({{"default", "nevo", 0}}), "mem: 100", "mem: 110"},
      {"two kinds of one instance", Serve({{"default", "nevo", 2}, {"fast", "nevo", 1}}), "mem: 200", "mem: 210"},
      {"other instances count", Serve({{"default", "nevo", 1}, {"default", "obx", 4}}), "mem: 314", "mem: 324"},
      {"nothing served", ServedMounts(), "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ResourceCalculator calculator(guard->GetConfig(), c.served);
    auto [used_err, used] = calculator.UsedQuota();
    EXPECT_THAT(used_err, IsOk());
    EXPECT_EQ(Text(used), c.used);
    // In calc mode the guard's CalcUsed gives the same sum as the calculator.
    EXPECT_EQ(Text(guard->CalcUsed(c.served).second), c.used);
    MountReq mount = Req("nevo", "default");
    auto [calc_err, with_new] = calculator.Calculate(mount);
    EXPECT_EQ(calc_err, c.with_new_default_mount.empty() ? Error::kInvalidArgument : Error());
    EXPECT_EQ(Text(with_new), c.with_new_default_mount);
  }
}

TEST_F(CalcModeTest, CanMountWithANamedKind) {
  struct Case {
    const char* what;
    ResourceQuota limit;
    ServedMounts served;
    MountReq req;
    Error expected;
  };
  // 140 equals the limit and fits, while 139 does not. A present zero memory limit rejects the 110
  // of an idle keeper plus one mount. A limit holding only CPU is never exceeded, since the
  // calculated use has no CPU field to compare. An unconfigured kind served in any instance fails
  // the check, and "half" lacks mem_exclusive, which counts as incomplete.
  const Case cases[] = {
      {"fits", Quota(1000), Serve({{"default", "nevo", 3}}), Req("nevo", "default", "rw"), Error()},
      {"exactly the limit", Quota(140), Serve({{"default", "nevo", 3}}), Req("nevo", "default"), Error()},
      {"one byte short", Quota(139), Serve({{"default", "nevo", 3}}), Req("nevo", "default"),
       Error::kResourceLimited},
      {"present zero memory limit", Quota(0, 4), Serve({{"default", "nevo", 0}}), Req("nevo", "default"),
       Error::kResourceLimited},
      {"only a cpu limit", Quota(kNone, 1), Serve({{"default", "nevo", 500}}), Req("nevo", "default"), Error()},
      {"kind not running in its instance", Quota(1000), Serve({{"default", "nevo", 1}}), Req("nevo", "fast"),
       Error::kInvalidArgument},
      {"instance not running", Quota(1000), Serve({{"default", "obx", 1}}), Req("nevo", "default"),
       Error::kInvalidArgument},
      {"served kind not configured", Quota(1000), Serve({{"default", "nevo", 1}, {"odd", "obx", 0}}),
       Req("nevo", "default"), Error::kInvalidArgument},
      {"calc parameters incomplete", Quota(1000), Serve({{"half", "nevo", 1}}), Req("nevo", "half"),
       Error::kInvalidArgument},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto guard = GuardFrom(c.limit, kCalcConfig);
    MountReq req = c.req;
    EXPECT_EQ(guard->CanMount(c.served, req), c.expected);
    EXPECT_EQ(req.SerializeAsString(), c.req.SerializeAsString());  // calc mode leaves the request alone
  }
}

TEST_F(CalcModeTest, SumsSaturate) {
  const std::string json = R"({"cells":[
      {"instance_name":"nevo","tag":"big","calc":{"mem_shared":"18446744073709551600","mem_exclusive":"9223372036854775808"}},
      {"instance_name":"nevo","tag":"small","calc":{"mem_shared":20,"mem_exclusive":0}}]})";
  // A wrapping sum would come out small and fit this limit.
  auto guard = GuardFrom(Quota(kMax - 1), json);
  // big with 3 mounts has a shared part plus three exclusive parts beyond the 64-bit range, so the
  // sum must clamp to kMax. kMax is above the limit kMax - 1, which only a wrapped sum could fit.
  const ServedMounts served = Serve({{"big", "nevo", 3}, {"small", "nevo", 0}});
  EXPECT_EQ(guard->CalcUsed(served).second.mem(), kMax);
  MountReq named = Req("nevo", "small");
  EXPECT_EQ(guard->CanMount(served, named), Error::kResourceLimited);
  MountReq unnamed = Req("nevo");
  // With no kind named, picking a kind sees the same saturated use and also fails.
  EXPECT_EQ(guard->CanMount(served, unnamed), Error::kResourceLimited);
  // Two keepers whose costs add up beyond the 64-bit range.
  EXPECT_EQ(guard->CalcUsed(Serve({{"big", "nevo", 0}, {"small", "nevo", 0}})).second.mem(), kMax);
}

TEST_F(CalcModeTest, PickTag) {
  const std::string json = R"({"cells":[
      {"instance_name":"nevo","tag":"lean","calc":{"mem_shared":100,"mem_exclusive":10}},
      {"instance_name":"nevo","tag":"heavy","calc":{"mem_shared":900,"mem_exclusive":10}},
      {"instance_name":"obx","tag":"a","calc":{"mem_shared":100,"mem_exclusive":10}},
      {"instance_name":"obx","tag":"b","calc":{"mem_shared":100,"mem_exclusive":10}}]})";
  struct Case {
    const char* what;
    uint64_t limit;
    ServedMounts served;
    std::string instance;
    Error expected;
    std::string tag;  // the deploy mode afterwards ("" when untouched)
  };
  // A new keeper of lean costs 100 + 10 = 110, and one of heavy costs 910. A limit of 500 fits
  // only lean, while 2000 fits both and the larger projection wins. heavy with 500 mounts already
  // uses 900 + 5000 = 5900, above 5000.
  const Case cases[] = {
      {"only one configured kind fits", 500, ServedMounts(), "nevo", Error(), "lean"},
      {"the fitting candidate with the most memory", 2000, ServedMounts(), "nevo", Error(), "heavy"},
      {"nothing fits", 100, ServedMounts(), "nevo", Error::kResourceLimited, ""},
      {"already above the limit", 5000, Serve({{"heavy", "nevo", 500}}), "nevo", Error::kResourceLimited, ""},
      {"neither running nor configured", 5000, ServedMounts(), "cfs", Error::kInvalidArgument, ""},
      {"served kind not configured", 5000, Serve({{"odd", "nevo", 0}}), "nevo", Error::kInvalidArgument, ""},
      // Running a (120) and b (100): used 220; new keepers (+110) do not fit
      // 300, both running kinds project 230 and the smaller count wins.
      {"equal projections: smaller count", 300, Serve({{"a", "obx", 2}, {"b", "obx", 0}}), "obx", Error(), "b"},
      {"equal projections: smaller count, other order", 300, Serve({{"b", "obx", 0}, {"a", "obx", 2}}), "obx",
       Error(), "b"},
      {"equal projections and counts: the earlier", 300, Serve({{"b", "obx", 1}, {"a", "obx", 1}}), "obx", Error(),
       "b"},
      {"equal projections and counts: the earlier, other order", 300, Serve({{"a", "obx", 1}, {"b", "obx", 1}}),
       "obx", Error(), "a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto guard = GuardFrom(Quota(c.limit), json);
    // No deploy mode is given, so CanMount must pick a kind and write it. In calc mode the options
    // stay "rw".
    MountReq req = Req(c.instance, std::nullopt, "rw");
    EXPECT_EQ(guard->CanMount(c.served, req), c.expected);
    EXPECT_EQ(req.deploy_mode(), c.tag);
    // The deploy mode is written only on success; every failing case leaves it unset.
    EXPECT_EQ(req.has_deploy_mode(), !c.tag.empty());
    EXPECT_EQ(req.mount_info().opts(), "rw");
  }
  // An empty deploy mode names no kind either.
  auto guard = GuardFrom(Quota(500), json);
  // An empty string counts as unnamed and is replaced by the picked kind.
  MountReq req = Req("nevo", std::string());
  EXPECT_THAT(guard->CanMount(ServedMounts(), req), IsOk());
  EXPECT_EQ(req.deploy_mode(), "lean");
}

TEST_F(CalcModeTest, CalcAvailable) {
  auto guard = GuardFrom(Quota(1000), R"({"cells":[
      {"instance_name":"nevo","tag":"a","calc":{"mem_shared":300,"mem_exclusive":100}}]})");
  // One mount uses 300 + 100 = 400, leaving 1000 - 400 = 600. Nine mounts use 300 + 900 = 1200,
  // above the limit, so the result is limited and empty.
  auto [err, left] = guard->CalcAvailable(Serve({{"a", "nevo", 1}}));
  EXPECT_THAT(err, IsOk());
  EXPECT_EQ(Text(left), "mem: 600");
  auto [over_err, over] = guard->CalcAvailable(Serve({{"a", "nevo", 9}}));
  EXPECT_EQ(over_err, Error::kResourceLimited);
  EXPECT_EQ(Text(over), "");
  // Tag b isn't configured for nevo, so the check is an invalid argument, not a limit.
  EXPECT_EQ(guard->CalcAvailable(Serve({{"b", "nevo", 1}})).first, Error::kInvalidArgument);
}

// ---------------------------------------------------------------------------
// Lookup mode.

// nevo/default rows: 0 -> (cpu 1, mem 100, "o0"), 1..2 -> (2, 200, "o2"),
// 3..5 -> (5, 500, "o5"); nevo/fast: 0..1 -> (1, 50, "f1"); obx/default:
// 0 -> (1, 10), 1 -> (1, 20).
const char kLookupConfig[] = R"({"cells":[
    {"instance_name":"nevo","tag":"default","mountpoints":0,"quota":{"cpu":1,"mem":100},"mount_opts":"o0"},
    {"instance_name":"nevo","tag":"default","mountpoints":2,"quota":{"cpu":2,"mem":200},"mount_opts":"o2"},
    {"instance_name":"nevo","tag":"default","mountpoints":5,"quota":{"cpu":5,"mem":500},"mount_opts":"o5"},
    {"instance_name":"nevo","tag":"fast","mountpoints":1,"quota":{"cpu":1,"mem":50},"mount_opts":"f1"},
    {"instance_name":"obx","tag":"default","quota":{"cpu":1,"mem":10}},
    {"instance_name":"obx","tag":"default","mountpoints":1,"quota":{"cpu":1,"mem":20}}]})";

class LookupModeTest : public ::testing::Test {
 protected:
  // Lookup mode is the flag's false value, and saver_ puts the earlier value back afterward.
  void SetUp() override { FLAGS_common_resource_guard_calc_mode = false; }
  gflags::FlagSaver saver_;
};

TEST_F(LookupModeTest, LookupRows) {
  auto guard = GuardFrom(Quota(1000), kLookupConfig);
  // No served mounts are needed here, because the table is only used to read rows.
  ResourceLookupTable table(guard->GetConfig(), ServedMounts());
  struct Case {
    std::string instance, tag;
    uint32_t count;
    Error err;
    std::string opts;
  };
  // Counts reach rows through the gap rule: count 1 shares row 2 ("o2") and count 4 shares row 5.
  // Counts past the last row are resource-limited, an unknown tag or instance is an invalid
  // argument, and a failed lookup returns no row.
  const Case cases[] = {
      {"nevo", "default", 0, Error(), "o0"},
      {"nevo", "default", 1, Error(), "o2"},
      {"nevo", "default", 4, Error(), "o5"},
      {"nevo", "default", 6, Error::kResourceLimited, ""},
      {"nevo", "default", std::numeric_limits<uint32_t>::max(), Error::kResourceLimited, ""},
      {"nevo", "other", 0, Error::kInvalidArgument, ""},
      {"cfs", "default", 0, Error::kInvalidArgument, ""},
  };
  for (const Case& c : cases) {
    auto [err, row] = table.Lookup(c.instance, c.tag, c.count);
    EXPECT_EQ(err, c.err) << c.instance << "/" << c.tag << "/" << c.count;
    EXPECT_EQ(row != nullptr, c.err.IsOk());
    if (row) {
      EXPECT_EQ(row->mount_opts, c.opts);
    }
  }
  // An entry is looked up once and keeps the row's quota and options.
  Mounted entry{"default", "", 3, std::nullopt};
  // Count 3 falls in the row covering 3 to 5. That row's quota is returned and its options are
  // written into the entry.
  EXPECT_EQ(Text(table.Lookup("nevo", entry).second), "cpu: 5 mem: 500");
  EXPECT_EQ(entry.mount_opts, "o5");
  // Once the entry holds a quota, that quota is returned instead of the row's.
  entry.quota = Quota(7);
  EXPECT_EQ(Text(table.Lookup("nevo", entry).second), "mem: 7");
  // Look-ups of unknown kinds never add entries to the shared configuration.
  EXPECT_EQ(guard->GetConfig().size(), 2u);
  EXPECT_EQ(guard->GetConfig().at("nevo").size(), 2u);
}

TEST_F(LookupModeTest, UsedAndEstimate) {
  auto guard = GuardFrom(Quota(1000), kLookupConfig);
  struct Case {
    const char* what;
    ServedMounts served;
    MountReq req;
    std::string used;  // empty: UsedQuota fails
    Error err;
    std::string estimate;
    std::string opts;  // the request's options afterwards
  };
  // Estimate adds the row at the request's new count to the use of other instances only. In the
  // first case, nevo at 2 mounts reads row 2 (cpu 2, mem 200) and obx at 1 reads (1, 20), giving
  // cpu 3 and mem 220. fast at count 1 reads (1, 50) without adding nevo's default kind. An idle
  // keeper costs row 0 in the use, but its estimate reads count 1. Row options are appended after
  // a comma, an existing trailing comma is reused, and absent options become the row's alone.
  const Case cases[] = {
      {"own row at the new count plus other instances",
       Serve({{"default", "nevo", 1}, {"default", "obx", 1}}), Req("nevo", "default", "rw"),
       "cpu: 3 mem: 220", Error(), "cpu: 3 mem: 220", "rw,o2"},
      {"own instance's other kinds are not added", Serve({{"default", "nevo", 2}, {"fast", "nevo", 0}}),
       Req("nevo", "fast"), "cpu: 3 mem: 250", Error(), "cpu: 1 mem: 50", "f1"},
      {"idle keeper costs row 0", Serve({{"default", "nevo", 0}}), Req("nevo", "default", "rw,"), "cpu: 1 mem: 100",
       Error(), "cpu: 2 mem: 200", "rw,o2"},
      {"no row for the new count", Serve({{"default", "nevo", 5}}), Req("nevo", "default", "rw"), "cpu: 5 mem: 500",
       Error::kResourceLimited, "", "rw"},
      {"tag not running in the instance", Serve({{"default", "nevo", 1}}), Req("nevo", "fast"), "cpu: 2 mem: 200",
       Error::kInvalidArgument, "", ""},
      {"instance not running", Serve({{"default", "obx", 0}}), Req("nevo", "default"), "cpu: 1 mem: 10",
       Error::kInvalidArgument, "", ""},
      {"unconfigured kind in the own instance is left out", Serve({{"default", "nevo", 0}, {"odd", "nevo", 4}}),
       Req("nevo", "default"), "", Error(), "cpu: 2 mem: 200", "o2"},
      {"unconfigured kind of another instance", Serve({{"default", "nevo", 0}, {"odd", "obx", 0}}),
       Req("nevo", "default"), "", Error::kInvalidArgument, "", "o2"},
      {"unconfigured tag named by the request", Serve({{"odd", "nevo", 0}}), Req("nevo", "odd"), "",
       Error::kResourceLimited, "", ""},
      {"empty deploy mode", Serve({{"default", "nevo", 0}}), Req("nevo", std::string()), "cpu: 1 mem: 100",
       Error::kInvalidArgument, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ResourceLookupTable used_table(guard->GetConfig(), c.served);
    auto [used_err, used] = used_table.UsedQuota();
    // An empty expected use marks the cases where UsedQuota must fail, always with an invalid
    // argument; any unconfigured served kind causes that.
    EXPECT_EQ(used_err.IsOk(), !c.used.empty());
    if (!c.used.empty()) {
      EXPECT_EQ(Text(used), c.used);
    }
    if (c.used.empty()) {
      EXPECT_EQ(used_err, Error::kInvalidArgument);
    }
    ResourceLookupTable table(guard->GetConfig(), c.served);
    MountReq req = c.req;
    // Estimate doesn't pick a kind itself, so an empty deploy mode is an invalid argument here. A
    // running but unconfigured named tag has no row and is resource-limited.
    auto [err, estimate] = table.Estimate(req);
    EXPECT_EQ(err, c.err);
    EXPECT_EQ(Text(estimate), c.estimate);
    EXPECT_EQ(req.mount_info().opts(), c.opts);
  }
}

TEST_F(LookupModeTest, CanMountWithANamedKind) {
  const ServedMounts served = Serve({{"default", "nevo", 1}, {"default", "obx", 1}});
  struct Case {
    ResourceQuota limit;
    Error err;
    std::string opts;
  };
  // The new mount makes nevo serve 2: row 2 (cpu 2, mem 200) plus obx (1, 20).
  const Case cases[] = {
      {Quota(220, 3), Error(), "rw,o2"},
      {Quota(219), Error::kResourceLimited, ""},
      {Quota(kNone, 2), Error::kResourceLimited, ""},
      {Quota(0, 100), Error::kResourceLimited, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Text(c.limit));
    // The limit (mem 220, cpu 3) is reached exactly and fits. A memory limit of 219 or a CPU limit
    // of 2 fails, because lookup rows carry CPU and both fields are compared. A present zero
    // memory limit fails regardless of the large CPU limit.
    auto guard = GuardFrom(c.limit, kLookupConfig);
    MountReq req = Req("nevo", "default", "rw");
    EXPECT_EQ(guard->CanMount(served, req), c.err);
    if (c.err.IsOk()) {
      EXPECT_EQ(req.mount_info().opts(), c.opts);
    }
  }
}

TEST_F(LookupModeTest, UpperBound) {
  ResourceGuard::QuotaColumn column;
  // Six rows are built directly without parsing: row i holds mem 100·i and options "o" followed by
  // i.
  for (uint64_t i = 0; i <= 5; ++i) {
    column.rows.push_back(std::make_shared<ResourceGuard::QuotaField>(
        ResourceGuard::QuotaField{Quota(100 * i), "o" + std::to_string(i)}));
  }
  ResourceGuard::Config config;
  ResourceLookupTable table(config, ServedMounts());
  struct Case {
    uint32_t count;
    ResourceQuota limit;
    Error err;
    uint32_t count_after;
    std::string q;
    std::string opts;
  };
  // UpperBound raises count to the highest row whose memory, plus the 50 passed as the rest, still
  // fits the limit, and returns that sum. It replaces opts with the options of the starting
  // count's row. In the first case, row 2 gives 250 ≤ 300, while row 3 gives 350, which does not
  // fit. On failure, count and opts keep their values.
  const Case cases[] = {
      {2, Quota(300), Error(), 2, "mem: 250", "o2"},        // rows 3 and above exceed
      {2, Quota(549), Error(), 4, "mem: 450", "o2"},        // options of the given count, not of row 4
      {2, Quota(1000), Error(), 5, "mem: 550", "o2"},       // every row fits: the last
      {0, Quota(kNone, 1), Error(), 5, "mem: 550", "o0"},   // no memory limit
      {2, Quota(249), Error::kResourceLimited, 2, "", "keep"},
      {6, Quota(1000), Error::kResourceLimited, 6, "", "keep"},
  };
  for (const Case& c : cases) {
    uint32_t count = c.count;
    std::string opts = "keep";
    auto [err, q] = table.UpperBound(column, count, Quota(50), c.limit, opts);
    EXPECT_EQ(err, c.err) << c.count << " " << Text(c.limit);
    EXPECT_EQ(count, c.count_after);
    EXPECT_EQ(Text(q), c.q);
    EXPECT_EQ(opts, c.opts);
  }
  ResourceGuard::QuotaColumn empty;
  uint32_t count = 0;
  std::string opts;
  // An empty column has no row even for count 0, so it fails despite the limit.
  EXPECT_EQ(table.UpperBound(empty, count, Quota(0), Quota(1), opts).first, Error::kResourceLimited);
}

TEST_F(LookupModeTest, PickTag) {
  const std::string json = R"({"cells":[
      {"instance_name":"nevo","tag":"small","mountpoints":0,"quota":{"mem":100},"mount_opts":"s0"},
      {"instance_name":"nevo","tag":"small","mountpoints":1,"quota":{"mem":200},"mount_opts":"s1"},
      {"instance_name":"nevo","tag":"big","mountpoints":1,"quota":{"mem":900},"mount_opts":"b1"},
      {"instance_name":"cfs","tag":"shrink","mountpoints":0,"quota":{"mem":300},"mount_opts":"k0"},
      {"instance_name":"cfs","tag":"shrink","mountpoints":1,"quota":{"mem":100},"mount_opts":"k1"},
      {"instance_name":"obx","tag":"a","mountpoints":3,"quota":{"mem":100},"mount_opts":"a3"},
      {"instance_name":"obx","tag":"b","mountpoints":3,"quota":{"mem":100},"mount_opts":"b3"},
      {"instance_name":"ufs","tag":"a","mountpoints":3,"quota":{"mem":100},"mount_opts":"ua"},
      {"instance_name":"ufs","tag":"b","mountpoints":5,"quota":{"mem":100},"mount_opts":"ub"}]})";
  struct Case {
    const char* what;
    ResourceQuota limit;
    ServedMounts served;
    std::string instance;
    Error err;
    std::string tag;
    std::string opts;
  };
  // A new keeper of small reads row 1 (200) and one of big reads row 1 (900). A limit of 500 fits
  // only small, and 1000 fits both, so the larger projection wins. The rows carry no CPU, so a
  // CPU-only limit lets big through. small running with 1 mount already uses 200, above 150.
  const Case cases[] = {
      {"the configured kind that fits", Quota(500), ServedMounts(), "nevo", Error(), "small", "rw,s1"},
      {"the one with the larger projection", Quota(1000), ServedMounts(), "nevo", Error(), "big", "rw,b1"},
      {"nothing fits", Quota(150), ServedMounts(), "nevo", Error::kResourceLimited, "", "rw"},
      {"a cpu limit the rows never reach", Quota(kNone, 1), ServedMounts(), "nevo", Error(), "big", "rw,b1"},
      {"served kind not configured", Quota(1000), Serve({{"small", "nevo", 1}, {"small", "zzz", 0}}), "nevo",
       Error::kInvalidArgument, "", "rw"},
      {"already above the limit", Quota(150), Serve({{"small", "nevo", 1}}), "nevo", Error::kResourceLimited, "",
       "rw"},
      // Running "shrink" idle: used 300; its own next row (100) projects
      // below the use and is never chosen; a new keeper (400) does not fit.
      {"a running kind projecting below the use", Quota(350), Serve({{"shrink", "cfs", 0}}), "cfs",
       Error::kResourceLimited, "", "rw"},
      {"the same kind as a new keeper", Quota(400), Serve({{"shrink", "cfs", 0}}), "cfs", Error(), "shrink",
       "rw,k1"},
      // Running a with 1 mount and b with none (100 each, used 200): a new
      // keeper (300) does not fit 299 and both running kinds reach their
      // row 3 (projection 200); equal chosen counts keep the earlier.
      {"equal projections and counts: the earlier", Quota(299), Serve({{"b", "obx", 0}, {"a", "obx", 1}}), "obx",
       Error(), "b", "rw,b3"},
      // As above, but b's rows reach 5: a's chosen count 3 is smaller.
      {"equal projections: smaller chosen count", Quota(299), Serve({{"b", "ufs", 0}, {"a", "ufs", 0}}), "ufs",
       Error(), "a", "rw,ua"},
      {"neither running nor configured", Quota(1000), ServedMounts(), "zzz", Error::kInvalidArgument, "", "rw"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto guard = GuardFrom(c.limit, json);
    MountReq req = Req(c.instance, std::nullopt, "rw");
    EXPECT_EQ(guard->CanMount(c.served, req), c.err);
    EXPECT_EQ(req.deploy_mode(), c.tag);
    // Failing cases leave the deploy mode empty and the options "rw".
    EXPECT_EQ(req.mount_info().opts(), c.opts);
  }
}

TEST_F(LookupModeTest, ModeFlagIsReadOnEveryCheck) {
  auto guard = GuardFrom(Quota(1000), R"({"cells":[
      {"instance_name":"nevo","tag":"a","calc":{"mem_shared":100,"mem_exclusive":10},
       "mountpoints":1,"quota":{"mem":300},"mount_opts":"look"}]})");
  const ServedMounts served = Serve({{"a", "nevo", 0}});
  MountReq lookup = Req("nevo", "a", "rw");
  // In lookup mode the idle keeper's use is row 0, which shares the row of count 1 (mem 300), and
  // that row's options are appended to the request.
  EXPECT_THAT(guard->CanMount(served, lookup), IsOk());
  EXPECT_EQ(Text(guard->CalcUsed(served).second), "mem: 300");
  EXPECT_EQ(lookup.mount_info().opts(), "rw,look");
  // The same guard switches to calc parameters with no reparse: the idle keeper's use becomes its
  // 100 shared part, and the options stay as given.
  FLAGS_common_resource_guard_calc_mode = true;
  MountReq calc = Req("nevo", "a", "rw");
  EXPECT_THAT(guard->CanMount(served, calc), IsOk());
  EXPECT_EQ(Text(guard->CalcUsed(served).second), "mem: 100");
  EXPECT_EQ(calc.mount_info().opts(), "rw");
}

}  // namespace
}  // namespace common
}  // namespace mirafs
