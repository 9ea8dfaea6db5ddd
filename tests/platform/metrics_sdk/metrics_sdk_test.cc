/*
 * Exercises the metrics SDK's client, registry and store path together with its testing hooks. A
 * client from CustomizedClient creates metrics; a tagged view of a metric stores values. Each
 * store is kept in a bounded in-process list and, while a record file is set, also written as one
 * text line. The hooks also count flushes and destroyed clients, and can force a chosen return
 * code on a call.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "metrics_sdk/metrics.h"

namespace {

class MetricsSdkTest : public ::testing::Test {
 protected:
  // Reset on both sides because the recorded stores, counters and injected codes are shared by the
  // whole process and would leak between tests.
  void SetUp() override { METRICS::testing::Reset(); }
  void TearDown() override { METRICS::testing::Reset(); }
};

TEST_F(MetricsSdkTest, RecordsStoresInProcessAndInAFile) {
  char dir_template[] = "/tmp/mwXXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  const std::string file = std::string(dir_template) + "/stores";
  METRICS::testing::SetRecordFile(file);

  METRICS::SDKInitCfg cfg;
  cfg.log_level = 0;
  auto [client, code] = METRICS::CustomizedClient(cfg);
  ASSERT_EQ(code, METRICS::kSuccess);
  std::unique_ptr<METRICS::MetricClient> owned(client);
  EXPECT_EQ(METRICS::testing::LastInitCfg().log_level, 0);

  METRICS::MetricRegistryCfg reg;
  reg.prefix = "p.";
  reg.tenant = "t";
  reg.common_tags = {{"host", "h"}};
  METRICS::MetricInstanceCfg inst;
  inst.name = "m";
  inst.tag_keys = {"k"};
  auto [metric, rc] = owned->CreateMetric(reg, inst);
  ASSERT_EQ(rc, METRICS::kSuccess);
  ASSERT_NE(metric, nullptr);
  // Registry common tags come before the instance's own keys; CreateMetric with the same
  // configuration again returns the same pointer.
  EXPECT_EQ(metric->GetImpl()->tag_names(), (std::vector<std::string>{"host", "k"}));
  EXPECT_EQ(owned->CreateMetric(reg, inst).first, metric);  // one metric per tenant, prefix and name

  auto tagged = metric->GetImpl()->WithTags({{"k", "v\nx"}});
  // An empty suffix yields the field name value; the in-process record keeps the bare metric name
  // and the raw tag, while the file line below carries the prefixed name and writes the newline as
  // a hex escape.
  EXPECT_EQ(tagged->Store({{METRICS::WithSuffix(""), 1, 2.5}}), METRICS::kSuccess);
  auto stores = METRICS::testing::Stores();
  ASSERT_EQ(stores.size(), 1u);
  EXPECT_EQ(stores[0].metric, "m");
  EXPECT_EQ(stores[0].tenant, "t");
  EXPECT_EQ(stores[0].value, 2.5);
  EXPECT_EQ(stores[0].tags[0].value, "v\nx");

  std::ifstream in(file);
  std::stringstream ss;
  ss << in.rdbuf();
  // One line per store; control characters of tag values are escaped.
  EXPECT_EQ(ss.str(), "tenant=\"t\" metric=\"p.m\" field=\"value\" value=2.5 tags=\"k\"=\"v\\x0ax\"\n");
  // Flushing and destroying the client are counted separately, each exactly once here.
  owned->FlushAndExit();
  EXPECT_EQ(METRICS::testing::Flushes(), 1);
  owned.reset();
  EXPECT_EQ(METRICS::testing::ClientsDestroyed(), 1);
  unlink(file.c_str());
  rmdir(dir_template);
}

TEST_F(MetricsSdkTest, KeepsOnlyTheNewestStoresInProcessButWritesEveryOne) {
  char dir_template[] = "/tmp/mwXXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  const std::string file = std::string(dir_template) + "/stores";
  METRICS::testing::SetRecordFile(file);
  auto [client, code] = METRICS::CustomizedClient({});
  ASSERT_EQ(code, METRICS::kSuccess);
  std::unique_ptr<METRICS::MetricClient> owned(client);
  METRICS::MetricRegistryCfg reg;
  reg.prefix = "mirafs.mountwarden";  // no "." of its own
  METRICS::MetricInstanceCfg inst;
  inst.name = "pool.alert";
  METRICS::Metric* metric = owned->CreateMetric(reg, inst).first;
  ASSERT_NE(metric, nullptr);

  // Ten stores past the in-process limit, with values 0 up to limit+9: the list keeps the values
  // from 10 on, while the file gets every line.
  const size_t total = METRICS::testing::kMaxRecordedStores + 10;
  for (size_t i = 0; i < total; ++i) {
    ASSERT_EQ(metric->GetImpl()->WithTags({})->Store({{"value", 1, static_cast<double>(i)}}), METRICS::kSuccess);
  }
  const auto stores = METRICS::testing::Stores();
  ASSERT_EQ(stores.size(), METRICS::testing::kMaxRecordedStores);
  EXPECT_EQ(stores.front().value, 10);  // the oldest ten were dropped
  EXPECT_EQ(stores.back().value, static_cast<double>(total - 1));

  std::ifstream in(file);
  std::string line;
  size_t lines = 0;
  std::string first;
  while (std::getline(in, line)) {
    if (lines++ == 0) first = line;
  }
  EXPECT_EQ(lines, total);
  // A prefix without a trailing dot gets one before the name, an unset tenant is written as
  // default, a value of 0 prints as 0, and no tags leave tags= empty.
  EXPECT_EQ(first, "tenant=\"default\" metric=\"mirafs.mountwarden.pool.alert\" field=\"value\" value=0 tags=");
  // Clears the record file so the recorder no longer points at the file about to be removed.
  METRICS::testing::SetRecordFile("");
  unlink(file.c_str());
  rmdir(dir_template);
}

TEST_F(MetricsSdkTest, InjectedReturnCodes) {
  // The last argument limits the injected code to one call: the first CustomizedClient fails with
  // kBufferFull and the next one succeeds.
  METRICS::testing::InjectReturnCode(METRICS::testing::Call::kCustomizedClient, METRICS::kBufferFull, 1);
  EXPECT_EQ(METRICS::CustomizedClient({}).second, METRICS::kBufferFull);
  auto [client, code] = METRICS::CustomizedClient({});
  ASSERT_EQ(code, METRICS::kSuccess);
  std::unique_ptr<METRICS::MetricClient> owned(client);

  METRICS::MetricInstanceCfg inst;
  inst.name = "m";
  // An injected kSuccess still replaces the normal result, giving a null metric with a success
  // code, so callers must check the pointer, not only the code.
  METRICS::testing::InjectReturnCode(METRICS::testing::Call::kCreateMetric, METRICS::kSuccess, 1);
  auto null_metric = owned->CreateMetric({}, inst);
  EXPECT_EQ(null_metric.first, nullptr);
  EXPECT_EQ(null_metric.second, METRICS::kSuccess);
  auto [metric, rc] = owned->CreateMetric({}, inst);
  ASSERT_NE(metric, nullptr);
  // The forced store failure records nothing, as the empty list shows.
  METRICS::testing::InjectReturnCode(METRICS::testing::Call::kStore, METRICS::kInvalidTag);
  EXPECT_EQ(metric->GetImpl()->WithTags({})->Store({{"value", 1, 1}}), METRICS::kInvalidTag);
  EXPECT_TRUE(METRICS::testing::Stores().empty());
  EXPECT_STREQ(METRICS::MetricGetErrorCodeStr(METRICS::kInvalidTag), "invalid tag");
  // A code with no text gives nullptr rather than a placeholder string.
  EXPECT_EQ(METRICS::MetricGetErrorCodeStr(static_cast<METRICS::ReturnCode>(200)), nullptr);
}

}  // namespace
