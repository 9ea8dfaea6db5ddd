/*
 * Tests how node tags are derived: the string helpers in utility_internal, ComputeCommonEcsTags
 * and GetCommonEcsTags. ComputeCommonEcsTags picks instance_id, AccountId, Region and an optional
 * k8s_cluster_id from flags, environment variables, a data-centre file and metadata look-ups.
 * GetCommonEcsTags keeps the first complete list for the whole process. ScopedEnv, a global test
 * environment and a replaceable host-name function keep every case independent of the real
 * machine. Each case also checks how many metadata look-ups were made and whether any request
 * reached the server.
 */
#include "common/node_tags.h"

#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gflags/gflags.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/common_flags.h"
#include "common/constants.h"
#include "common/ecs_meta.h"
#include "tests/support/http_server/no_metadata_service.h"
#include "tests/support/http_server/test_http_server.h"
#include "tests/support/temp_dir.h"

namespace mirafs {
namespace common {
namespace {

using testing::ElementsAre;
using testing::Pair;
using testing_support::RecordedRequest;
using testing_support::TempDir;
using testing_support::TestHttpServer;
using testing_support::TestReply;
using testing_support::WriteFile;
namespace ui = utility_internal;

// The variables ScopedEnv controls; any of them not named in a case's map is unset for that case.
const char* const kEnvNames[] = {"TRELK_INTERNAL_IDC", "RUNTIME_IDC_NAME", "NODE_NAME", "HOSTNAME",
                                 "MY_HOST_IPV6", "VANTO_HOST_IPV6", "QUARN_REGION_ID",
                                 "QUARN_RESOURCE_OWNER_K8S_CLUSTER_ID"};

// Sets exactly the given variables of kEnvNames for one case and restores
// the environment afterwards.
class ScopedEnv {
 public:
  // Each old value is saved before it is changed, as nullopt when absent, so the destructor can
  // unset it rather than set it to an empty string.
  explicit ScopedEnv(const std::map<std::string, std::string>& values) {
    for (const char* name : kEnvNames) {
      const char* old = std::getenv(name);
      saved_[name] = old == nullptr ? std::nullopt : std::optional<std::string>(old);
      auto it = values.find(name);
      if (it == values.end()) {
        ::unsetenv(name);
      } else {
        ::setenv(name, it->second.c_str(), 1);
      }
    }
  }
  ~ScopedEnv() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

int FailingHostName(char*, size_t) { return -1; }
int FixedHostName(char* buffer, size_t size) {
  std::strncpy(buffer, " host-a \n", size);
  return 0;
}

// Sends every test process's metadata look-ups to a closed loopback port and
// its data-centre file into a temporary folder.
class NodeTagsEnvironment : public testing_support::NoMetadataServiceEnvironment {
 public:
  // Points the data-centre file at a name that does not exist in a temporary folder, so a real
  // file on the machine is never read.
  void SetUp() override {
    NoMetadataServiceEnvironment::SetUp();
    ui::SetDataCentreFilePathForTest((dir_ / "no-datacenter").string());
  }

 private:
  TempDir dir_;
};
// Registered during static initialisation so gtest runs it before any test; gtest takes ownership
// of the pointer.
testing::Environment* const kEnvironment = testing::AddGlobalTestEnvironment(new NodeTagsEnvironment);

TEST(NodeTagHelpers, SmallFunctions) {
  EXPECT_EQ(ui::Trim(" \t a b \r\n"), "a b");
  EXPECT_EQ(ui::Trim(" \t\r\n"), "");
  EXPECT_FALSE(ui::IsValidTagValue(""));
  // IsValidTagValue does not trim, so "no_data" is invalid but "no_data " with a trailing space is
  // valid.
  EXPECT_FALSE(ui::IsValidTagValue("no_data"));
  EXPECT_TRUE(ui::IsValidTagValue("no_data "));
  EXPECT_EQ(ui::FirstValidTagValue({"", "no_data", "x", "y"}), "x");
  // When no candidate is valid, "no_data" is returned.
  EXPECT_EQ(ui::FirstValidTagValue({"", "no_data"}), "no_data");

  TempDir dir;
  WriteFile(dir / "dc", "  dc-1 \nsecond\n");
  // Only the first line is read, and it is trimmed.
  EXPECT_EQ(ui::ReadFirstLine((dir / "dc").string()), "dc-1");
  EXPECT_EQ(ui::ReadFirstLine((dir / "missing").string()), "");

  ui::SetGetHostNameFunctionForTest(FixedHostName);
  EXPECT_EQ(ui::GetHostName(), "host-a");
  ui::SetGetHostNameFunctionForTest(FailingHostName);
  EXPECT_EQ(ui::GetHostName(), "");
  // nullptr restores the real host-name call.
  ui::SetGetHostNameFunctionForTest(nullptr);

  // FlagSaver restores every flag when the test ends.
  gflags::FlagSaver saver;
  struct Case {
    const char* what;
    std::map<std::string, std::string> env;
    bool tob_mode;
    bool inner;
  };
  // Turning tob mode off or setting TRELK_INTERNAL_IDC makes the environment inner. A
  // RUNTIME_IDC_NAME that is blank or no_data does not.
  const Case cases[] = {
      {"nothing set", {}, true, false},
      {"internal IDC", {{"TRELK_INTERNAL_IDC", "idc1"}}, true, true},
      {"runtime IDC of blanks only", {{"RUNTIME_IDC_NAME", " \t "}}, true, false},
      {"runtime IDC no_data", {{"RUNTIME_IDC_NAME", "no_data"}}, true, false},
      {"tob mode off", {}, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScopedEnv env(c.env);
    FLAGS_common_tob_mode = c.tob_mode;
    EXPECT_EQ(ui::IsInnerDeployEnv(), c.inner);
  }
}

TEST(NodeTags, FromFlagsEnvironmentDataCentreAndMetadata) {
  // A PUT is answered with a token body, the three known paths with their values, and anything
  // else with 404.
  TestHttpServer meta_server([](const RecordedRequest& r) {
    const std::map<std::string, std::string> values = {
        {"/latest/instance_id", "i-meta"}, {"/latest/region_id", "region-meta"}, {"/latest/owner_account_id", "acct-meta"}};
    TestReply reply;
    auto it = values.find(r.uri);
    if (r.method == "PUT") {
      reply.body = "tok";
    } else if (it != values.end()) {
      reply.body = it->second;
    } else {
      reply.status = 404;
    }
    return reply;
  });
  // Answers every request with 503, standing in for a metadata service that is down.
  TestHttpServer dead_server([](const RecordedRequest&) { return TestReply{503, "", {}, {}}; });
  TempDir dir;
  WriteFile(dir / "dc", "dc-file\n");
  WriteFile(dir / "dc-empty-line", "\nsecond\n");

  struct Case {
    const char* what;
    std::map<std::string, std::string> env;
    std::string flag_instance, flag_region, flag_account;
    bool tob_mode;
    std::string dc_file;
    bool meta_up;
    std::vector<std::pair<std::string, std::string>> tags;
    bool complete;
    size_t meta_gets;
  };
  // Outside, non-empty flags are used as they are, even "no_data", which leaves the list
  // incomplete. Each empty flag costs one look-up. Inside, the instance comes from the flag, then
  // NODE_NAME or HOSTNAME. The region comes from the data-centre file's first line, then the IDC
  // variables. Only when nothing else is found does metadata supply instance and region, giving 2
  // look-ups. A no_data AccountId there still counts as complete.
  const Case cases[] = {
      {"all flags, outside: no metadata", {}, "i-f", "r-f", "a-f", true, "", true,
       {{"instance_id", "i-f"}, {"AccountId", "a-f"}, {"Region", "r-f"}}, true, 0},
      {"empty flags, outside: all from metadata", {}, "", "", "", true, "", true,
       {{"instance_id", "i-meta"}, {"AccountId", "acct-meta"}, {"Region", "region-meta"}}, true, 3},
      {"metadata down, outside", {}, "", "", "", true, "", false,
       {{"instance_id", "no_data"}, {"AccountId", "no_data"}, {"Region", "no_data"}}, false, 3},
      {"a no_data flag counts as set outside", {}, "no_data", "r-f", "a-f", true, "", true,
       {{"instance_id", "no_data"}, {"AccountId", "a-f"}, {"Region", "r-f"}}, false, 0},
      {"inner: node name becomes the instance", {{"NODE_NAME", " node-7 "}, {"TRELK_INTERNAL_IDC", "idc-env"}}, "",
       "", "", true, "", true,
       {{"instance_id", "node-7"}, {"AccountId", "no_data"}, {"Region", "idc-env"}}, true, 0},
      {"inner: the data centre wins over the region flag", {{"HOSTNAME", "h-1"}}, "", "r-flag", "a-f", false,
       "dc", true, {{"instance_id", "h-1"}, {"AccountId", "a-f"}, {"Region", "dc-file"}}, true, 0},
      {"inner: the instance flag wins over HOSTNAME", {{"HOSTNAME", "h-1"}, {"TRELK_INTERNAL_IDC", "idc-env"}},
       "i-flag", "", "", true, "", true,
       {{"instance_id", "i-flag"}, {"AccountId", "no_data"}, {"Region", "idc-env"}}, true, 0},
      {"inner: an empty first line leaves the variables to decide",
       {{"HOSTNAME", "h-1"}, {"RUNTIME_IDC_NAME", "rt-idc"}}, "", "", "", true, "dc-empty-line", true,
       {{"instance_id", "h-1"}, {"AccountId", "no_data"}, {"Region", "rt-idc"}}, true, 0},
      {"inner: metadata when nothing else", {{"TRELK_INTERNAL_IDC", "no_data"}}, "", "", "", false, "", true,
       {{"instance_id", "i-meta"}, {"AccountId", "no_data"}, {"Region", "region-meta"}}, true, 2},
      {"cluster id tag", {{"QUARN_RESOURCE_OWNER_K8S_CLUSTER_ID", " c-1 "}}, "i", "r", "a", true, "", true,
       {{"instance_id", "i"}, {"AccountId", "a"}, {"Region", "r"}, {"k8s_cluster_id", "c-1"}}, true, 0},
      {"cluster id of blanks gives no tag", {{"QUARN_RESOURCE_OWNER_K8S_CLUSTER_ID", "  "}}, "i", "r", "a", true, "",
       true, {{"instance_id", "i"}, {"AccountId", "a"}, {"Region", "r"}}, true, 0},
      {"cluster id no_data gives no tag", {{"QUARN_RESOURCE_OWNER_K8S_CLUSTER_ID", "no_data"}}, "i", "r", "a", true,
       "", true, {{"instance_id", "i"}, {"AccountId", "a"}, {"Region", "r"}}, true, 0},
  };
  // With the host-name call failing, only the variables can supply a host name.
  ui::SetGetHostNameFunctionForTest(FailingHostName);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    gflags::FlagSaver saver;
    FLAGS_common_instance_id = c.flag_instance;
    FLAGS_common_region_id = c.flag_region;
    FLAGS_common_owner_account_id = c.flag_account;
    FLAGS_common_tob_mode = c.tob_mode;
    // Zero seconds between retries keeps the dead-server cases fast.
    FLAGS_common_ecs_meta_retry_interval_s = 0;
    ScopedEnv env(c.env);
    // Without a file name the path points at "none", which does not exist.
    ui::SetDataCentreFilePathForTest(c.dc_file.empty() ? (dir / "none").string() : (dir / c.dc_file).string());
    TestHttpServer& server = c.meta_up ? meta_server : dead_server;
    // The request count before the case lets cases with no look-ups prove that nothing reached the
    // server.
    const size_t before = server.Count();
    size_t asked = 0;
    // A client per case, built before the case's look-ups.
    std::optional<EcsMeta> meta;
    auto lookup = [&](const std::string& key) {
      ++asked;
      // The client is built lazily on the first look-up, so a case that asks nothing creates no
      // client at all.
      if (!meta) meta.emplace(std::vector<std::string>{}, server.base_url());
      return meta->Get(key, false);
    };
    bool complete = false;
    EXPECT_EQ(ui::ComputeCommonEcsTags(lookup, &complete), c.tags);
    EXPECT_EQ(complete, c.complete);
    EXPECT_EQ(asked, c.meta_gets);
    if (c.meta_gets == 0) {
      EXPECT_EQ(server.Count(), before) << "no metadata request";
    }
  }
  ui::SetGetHostNameFunctionForTest(nullptr);
}

// The first complete list is kept, so a flag changed afterwards does not alter the result.
TEST(NodeTags, CompleteListIsKeptForTheProcess) {
  gflags::FlagSaver saver;
  ScopedEnv env({});
  FLAGS_common_tob_mode = true;
  FLAGS_common_instance_id = "i-1";
  FLAGS_common_region_id = "r-1";
  FLAGS_common_owner_account_id = "a-1";
  EXPECT_THAT(GetCommonEcsTags(), ElementsAre(Pair("instance_id", "i-1"), Pair("AccountId", "a-1"), Pair("Region", "r-1")));
  // Changing the instance flag after the first call leaves the returned tags unchanged.
  FLAGS_common_instance_id = "i-2";
  EXPECT_THAT(GetCommonEcsTags(), ElementsAre(Pair("instance_id", "i-1"), Pair("AccountId", "a-1"), Pair("Region", "r-1")));
}

}  // namespace
}  // namespace common
}  // namespace mirafs
