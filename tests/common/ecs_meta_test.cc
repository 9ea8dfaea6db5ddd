/*
 * Tests the instance metadata client: the rule for an acceptable base URL, and reading the base
 * URL from a JSON configuration file with a default fallback. It also covers the token-then-value
 * HTTP exchange and the EcsMeta cache with its retry window. A loopback HTTP server plays the
 * metadata service and records every request, so tests can count requests and inspect headers.
 * FlagSaver restores flags that tests change.
 */
#include "common/ecs_meta.h"

#include <gflags/gflags.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/common_flags.h"
#include "common/constants.h"
#include "tests/support/http_server/no_metadata_service.h"
#include "tests/support/http_server/test_http_server.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace mirafs {
namespace common {
namespace {

// Registering through a namespace-scope initialiser has gtest set up the environment before the
// first test, without a custom main.
testing::Environment* const kNoMetadata =
    testing::AddGlobalTestEnvironment(new testing_support::NoMetadataServiceEnvironment);

using testing::HasSubstr;
using testing::Not;
using testing_support::LogCapture;
using testing_support::RecordedRequest;
using testing_support::TestHttpServer;
using testing_support::TestReply;
using testing_support::TempDir;
using testing_support::WriteFile;

// A metadata service on loopback: a token for PUT /latest/api/token, values
// from `values` for GET, 404 otherwise; `token_status` and `token` shape the
// token answer.
struct FakeMetadata {
  // Values served for GET; tests change them through Set and Remove while the server runs.
  std::map<std::string, std::string> values = {{"/latest/instance_id", "i-123"},
                                               {"/latest/region_id", "cn-test-1"},
                                               {"/latest/owner_account_id", "1000"}};
  int token_status = 200;
  std::string token = "tok-1";
  // Guards the served values, which the server's handler thread reads while the test thread
  // changes them.
  std::mutex mu;
  // For each request, a PUT on the token path answers with token_status and token. A GET for a
  // stored key answers with its value and the reply's default status. Anything else gets 404.
  TestHttpServer server{[this](const RecordedRequest& r) {
    std::lock_guard<std::mutex> lock(mu);
    TestReply reply;
    if (r.method == "PUT" && r.uri == "/latest/api/token") {
      reply.status = token_status;
      reply.body = token;
      return reply;
    }
    auto it = values.find(r.uri);
    if (r.method == "GET" && it != values.end()) {
      reply.body = it->second;
      return reply;
    }
    reply.status = 404;
    return reply;
  }};

  void Set(const std::string& key, const std::string& value) {
    std::lock_guard<std::mutex> lock(mu);
    values[key] = value;
  }
  void Remove(const std::string& key) {
    std::lock_guard<std::mutex> lock(mu);
    values.erase(key);
  }
  // Counts only GET requests, separating value fetches from the PUTs that fetch tokens.
  size_t Gets() {
    size_t n = 0;
    for (const auto& r : server.Requests()) n += r.method == "GET";
    return n;
  }
};

TEST(EcsMetaBaseUrl, UrlRule) {
  struct Case {
    const char* what;
    std::string url;
    bool valid;
  };
  const Case cases[] = {
      {"http with host", "http://127.0.0.1", true},       {"https with host", "https://h", true},
      {"http alone", "http://", false},                   {"https alone", "https://", false},
      {"ftp", "ftp://h", false},                          {"upper-case scheme", "HTTP://h", false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(IsValidEcsMetaBaseUrl(c.url), c.valid);
  }
}

TEST(EcsMetaBaseUrl, ConfigurationFileOrDefault) {
  TempDir dir;
  struct Case {
    const char* what;
    const char* content;  // nullptr: no file
    std::string url;
    std::string log;
  };
  const Case cases[] = {
      {"https address", R"({"metadataAddr":"https://meta.example"})", "https://meta.example",
       "Use metadata server from ZencaStack cfg, endpoint: https://meta.example"},
      {"no file", nullptr, kEcsMetaAPIAddress, "ZencaStack cfg file not found, path: "},
      {"not JSON", "{oops", kEcsMetaAPIAddress, "Failed to parse ZencaStack cfg file, path: "},
      {"comments are not JSON", "// c\n{\"metadataAddr\":\"http://h\"}", kEcsMetaAPIAddress,
       "Failed to parse ZencaStack cfg file"},
      {"key missing", R"({"other":1})", kEcsMetaAPIAddress, "ZencaStack cfg missing metadataAddr, path: "},
      {"number", R"({"metadataAddr":5})", kEcsMetaAPIAddress, "ZencaStack cfg missing metadataAddr"},
      {"array document", R"(["metadataAddr"])", kEcsMetaAPIAddress, "ZencaStack cfg missing metadataAddr"},
      {"scheme only", R"({"metadataAddr":"http://"})", kEcsMetaAPIAddress,
       "Use default metadata server, endpoint: " + kEcsMetaAPIAddress},
      {"ftp", R"({"metadataAddr":"ftp://h"})", kEcsMetaAPIAddress, "Use default metadata server"},
      {"upper case", R"({"metadataAddr":"HTTP://h"})", kEcsMetaAPIAddress, "Use default metadata server"},
  };
  // Each case gets its own file name, so a file written by an earlier case is not seen by the
  // no-file case.
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto path = dir / ("cfg" + std::to_string(n++) + ".json");
    if (c.content != nullptr) WriteFile(path, c.content);
    LogCapture logs;
    EXPECT_EQ(GetEcsMetaBaseUrlImpl(path.string()), c.url);
    // Every outcome logs exactly one line naming the source used or why the file was rejected. An
    // address that fails the URL rule falls back to the default with its own message.
    EXPECT_EQ(logs.Count(c.log), 1u);
  }
}

TEST(EcsMetaExchange, TokenThenValueWithTheTokenHeader) {
  FakeMetadata meta;
  // FlagSaver restores every flag when it leaves scope, so the TTL set here does not leak into
  // other tests.
  gflags::FlagSaver saver;
  FLAGS_common_ecs_meta_token_ttl_s = 77;
  auto token = GetEcsToken(meta.server.base_url());
  ASSERT_TRUE(token.first.IsOk()) << token.first;
  EXPECT_EQ(token.second, "tok-1");
  auto value = GetEcsMeta("/latest/instance_id", meta.server.base_url(), token.second);
  ASSERT_TRUE(value.first.IsOk()) << value.first;
  EXPECT_EQ(value.second, "i-123");

  const auto seen = meta.server.Requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "PUT");
  // The TTL flag travels as a header on the token PUT, and the token returned goes back as a
  // header on the value GET.
  EXPECT_EQ(seen[0].Header("X-zenca-ecs-metadata-token-ttl-seconds"), "77");
  EXPECT_EQ(seen[1].uri, "/latest/instance_id");
  EXPECT_EQ(seen[1].Header("X-zenca-ecs-metadata-token"), "tok-1");
}

TEST(EcsMetaExchange, FailuresAndOddTokens) {
  FakeMetadata meta;
  const std::string base = meta.server.base_url();

  meta.token_status = 500;
  LogCapture logs;
  // A non-200 token answer gives an error carrying the status and an empty token.
  auto token = GetEcsToken(base);
  EXPECT_EQ(token.first.Message(), "GetEcsToken failed, status code:500");
  EXPECT_EQ(token.second, "");
  EXPECT_THAT(logs.Matching("Failed to get ecs token from " + base + "/latest/api/token, status code: 500"),
              testing::SizeIs(1));

  // A failed token still lets the value be asked for, without token header.
  auto value = GetEcsMeta("/latest/region_id", base, token.second);
  EXPECT_EQ(value.second, "cn-test-1");
  EXPECT_FALSE(meta.server.Requests().back().HasHeader("X-zenca-ecs-metadata-token"));

  // A token with a line break could not be sent as a header.
  meta.token_status = 200;
  meta.token = "tok\r\nX-Injected: 1";
  // The returned token is rejected rather than used.
  EXPECT_FALSE(GetEcsToken(base).first.IsOk());

  // An empty 200 answer is a success: no token, or an empty value.
  meta.token = "";
  token = GetEcsToken(base);
  EXPECT_TRUE(token.first.IsOk());
  EXPECT_EQ(token.second, "");
  meta.Set("/latest/empty", "");
  value = GetEcsMeta("/latest/empty", base, "");
  EXPECT_TRUE(value.first.IsOk());
  EXPECT_EQ(value.second, "");

  // A failed value logs the request with the token hidden.
  logs.Clear();
  // The token is masked as *** in the logged request, so it never appears in the log.
  value = GetEcsMeta("/latest/nothing", base, "secret-token");
  EXPECT_EQ(value.first.Message(), "GetEcsMeta failed, status code:404");
  const auto lines = logs.Matching("Failed to get ecs meta from " + base + "/latest/nothing, status code: 404");
  ASSERT_THAT(lines, testing::SizeIs(1));
  EXPECT_THAT(lines[0], HasSubstr("X-zenca-ecs-metadata-token:***"));
  EXPECT_THAT(lines[0], Not(HasSubstr("secret-token")));

  // A value of exactly the cap is taken; one byte more fails the exchange.
  meta.Set("/latest/at-cap", std::string(kMaxEcsMetaBytes, 'v'));
  value = GetEcsMeta("/latest/at-cap", base, "");
  EXPECT_TRUE(value.first.IsOk()) << value.first;
  EXPECT_EQ(value.second.size(), kMaxEcsMetaBytes);
  meta.Set("/latest/past-cap", std::string(kMaxEcsMetaBytes + 1, 'v'));
  EXPECT_FALSE(GetEcsMeta("/latest/past-cap", base, "").first.IsOk());

  // A base URL without "://" is used as it is.
  value = GetEcsMeta("/x", "127.0.0.1:1", "");
  EXPECT_FALSE(value.first.IsOk());
}

TEST(EcsMetaCache, FetchesAtConstructionCachesAndWaitsAfterAFailure) {
  FakeMetadata meta;
  gflags::FlagSaver saver;
  FLAGS_common_ecs_meta_retry_interval_s = 30;
  // Construction fetches each listed key with one token PUT followed by three GETs, four requests
  // in all.
  EcsMeta ecs({kAccountIdKey, kInstanceIdKey, kRegionIdKey}, meta.server.base_url());
  ASSERT_EQ(meta.Gets(), 3u);
  ASSERT_EQ(meta.server.Count(), 4u) << "one token for the three values";

  EXPECT_EQ(ecs.Get(kInstanceIdKey, false), "i-123");
  EXPECT_EQ(meta.server.Count(), 4u) << "cached values need no request";

  meta.Set("/latest/zone", "z1");
  // A key not listed at construction is fetched on first use with a new token, which adds two
  // requests: 4 + 2 = 6.
  EXPECT_EQ(ecs.Get("/latest/zone", false), "z1");
  EXPECT_EQ(meta.server.Count(), 6u) << "a fresh token before every fetch";

  // A failed fetch answers kNoData and opens a retry window of
  // FLAGS_common_ecs_meta_retry_interval_s seconds, 30 here.
  EXPECT_EQ(ecs.Get("/latest/missing", false), kNoData);
  const size_t after_failure = meta.server.Count();
  meta.Set("/latest/missing", "now-there");
  // Inside the window, any uncached key answers kNoData without a request, whether it is now
  // served or was never asked for.
  EXPECT_EQ(ecs.Get("/latest/missing", false), kNoData) << "inside the retry window";
  EXPECT_EQ(ecs.Get("/latest/other", false), kNoData);
  EXPECT_EQ(meta.server.Count(), after_failure) << "no request inside the window";
  EXPECT_EQ(ecs.Get(kRegionIdKey, false), "cn-test-1") << "cached values still answer";

  // Forcing refetches; a failed forced fetch answers no_data but keeps the old value.
  meta.Set("/latest/region_id", "cn-test-2");
  // Passing true fetches even a cached key and replaces the cached value on success.
  EXPECT_EQ(ecs.Get(kRegionIdKey, true), "cn-test-2");
  meta.Remove("/latest/region_id");
  // A failed forced fetch answers kNoData, but the cached value stays for later non-forced reads.
  EXPECT_EQ(ecs.Get(kRegionIdKey, true), kNoData);
  EXPECT_EQ(ecs.Get(kRegionIdKey, false), "cn-test-2");

  // A window of 0 or less is no window.
  FLAGS_common_ecs_meta_retry_interval_s = 0;
  // With the interval at 0 the window no longer blocks, so the key set earlier is fetched now.
  EXPECT_EQ(ecs.Get("/latest/missing", false), "now-there");
}

TEST(EcsMetaCache, FailedConstructionRetriesAtOnce) {
  FakeMetadata meta;
  // Clearing the values before construction makes every initial fetch fail.
  meta.values.clear();
  EcsMeta ecs({kInstanceIdKey}, meta.server.base_url());
  meta.Set("/latest/instance_id", "i-late");
  // After a failed construction, the first Get is expected to fetch again and return the value
  // served by then.
  EXPECT_EQ(ecs.Get(kInstanceIdKey, false), "i-late");
}

}  // namespace
}  // namespace common
}  // namespace mirafs
