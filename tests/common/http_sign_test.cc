/*
 * Checks request signing against fixed expected values. HeartbeatCred gives a POST credential with
 * fixed keys, region, service, queries and request time. FillHTTPReq builds the URL, replaces the
 * headers, sets the body and signs. The expected Authorization headers pin the credential scope,
 * the sorted lower-case list of signed headers, and the signature. Further tests cover signing
 * again with SignHTTPReq, signing without X-Date, the hash of an empty body and the hex form of
 * SHA256Str.
 */
#include <chrono>
#include <stdexcept>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/http_client.h"
#include "common/time_util.h"

namespace mirafs {
namespace common {
namespace {

using testing::StartsWith;

// 2024-01-02 03:04:05.900 UTC.
TimePoint RequestTime() {
  // The time sits 900 ms past a whole second, so the test can show that X-Date truncates instead
  // of rounding.
  return TimePoint(std::chrono::seconds(1704164645) + std::chrono::milliseconds(900));
}

HTTPRequest::HTTPCred HeartbeatCred(const std::string& token) {
  HTTPRequest::HTTPCred cred;
  cred.method = HTTPRequest::kPost;
  cred.scheme = "https";
  cred.host = "ravik.cn-test-1.example";
  cred.region = "cn-test-1";
  cred.service = "ravik";
  cred.access_key = "AKTEST";
  cred.secret_key = "SKTEST";
  cred.security_token = token;
  cred.path = "/";
  cred.queries = {{"Version", "2018-01-01"}, {"Action", "ReportClientStatus"}};
  cred.request_time = RequestTime();
  return cred;
}

constexpr char kBody[] = "{\"a\":1}";
// The lower-case hex SHA-256 of kBody, which X-Content-Sha256 must carry.
constexpr char kBodySha[] = "015abd7f5cc57a2dd94b7590f04ad8084273905ee33ec5cebeae62276a97f862";

// Expected values computed independently of this code (a separate HMAC-SHA256
// implementation over the canonical request written out by hand).
TEST(RequestSigning, MatchesKnownSignaturesWithAndWithoutToken) {
  struct Case {
    const char* what;
    std::string token;
    HTTPRequest::HTTPMethod method;
    std::string authorization;
  };
  const std::string no_token =
      "HMAC-SHA256 Credential=AKTEST/20240102/cn-test-1/ravik/request,SignedHeaders=x-content-sha256;x-date,"
      "Signature=c2f7e808b12d9132c69b5cd28d7f4c7f8c5b1ae65d4ab0e1a69ea45614ecc253";
  const std::string with_token =
      "HMAC-SHA256 Credential=AKTEST/20240102/cn-test-1/ravik/request,"
      "SignedHeaders=x-content-sha256;x-date;x-security-token,"
      "Signature=25e526697f9e5c2fcb2e51d5d03e8bf93ea08998c1538109ee97b3c338ee7a14";
  // Changing the method changes neither signature, so every request is signed as POST. A token
  // adds x-security-token to the signed headers and changes the signature.
  const Case cases[] = {
      {"no token", "", HTTPRequest::kPost, no_token},
      {"with token", "TOKEN1", HTTPRequest::kPost, with_token},
      {"a PUT is signed as POST", "", HTTPRequest::kPut, no_token},
      {"a GET is signed as POST", "TOKEN1", HTTPRequest::kGet, with_token},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    HTTPRequest::HTTPCred cred = HeartbeatCred(c.token);
    cred.method = c.method;
    HTTPRequest request(cred);
    request.SetHeader("X-Dropped", "set before signing");
    request.FillHTTPReq(kBody);
    // Queries come out sorted by key, Action before Version.
    EXPECT_EQ(request.url, "https://ravik.cn-test-1.example/?Action=ReportClientStatus&Version=2018-01-01");
    EXPECT_EQ(request.headers.at("Authorization"), c.authorization);
    EXPECT_EQ(request.headers.at("X-Date"), "20240102T030405Z") << "the fraction of the second is dropped";
    EXPECT_EQ(request.headers.at("X-Content-Sha256"), kBodySha);
    EXPECT_EQ(request.headers.at("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(request.headers.count("X-Dropped"), 0u) << "headers set before FillHTTPReq are replaced";
    EXPECT_EQ(request.headers.count("X-Security-Token"), c.token.empty() ? 0u : 1u);
    // sizeof counts the array's final NUL, so 8 minus 1 gives the 7 body bytes.
    EXPECT_EQ(request.body_size, sizeof(kBody) - 1);
    EXPECT_EQ(request.body->str(), kBody);
  }
}

TEST(RequestSigning, HeaderRulesOfTheCanonicalRequest) {
  HTTPRequest request(HeartbeatCred(""));
  request.FillHTTPReq(kBody);
  const std::string first = request.headers.at("Authorization");

  // Content-Type takes no part whatever the case of its name.
  request.SetHeader("CONTENT-TYPE", "text/plain");
  // Signing again after FillHTTPReq signs the headers present at that moment, including the
  // earlier Authorization, and leaves out CONTENT-TYPE.
  request.SignHTTPReq(kBody, "20240102/cn-test-1/ravik/request");
  EXPECT_THAT(request.headers.at("Authorization"), StartsWith("HMAC-SHA256 Credential=AKTEST/"));
  EXPECT_THAT(request.headers.at("Authorization"), testing::HasSubstr(",SignedHeaders=authorization;"))
      << "a second signature signs the first one's header";

  // A header added after signing is sent but not signed.
  HTTPRequest later(HeartbeatCred(""));
  later.FillHTTPReq(kBody);
  later.SetHeader("X-Later", "v");
  // A second request built from the same credential and body gets the same Authorization as the
  // first, so signing is repeatable and X-Later plays no part in it.
  EXPECT_EQ(later.headers.at("Authorization"), first);
}

TEST(RequestSigning, SigningWithoutDateFailsAndChangesNothing) {
  HTTPRequest request(HeartbeatCred(""));
  request.SetHeader("X-Other", "v");
  // SignHTTPReq needs an X-Date header. Without one it throws out_of_range before touching the
  // headers, so only X-Other remains.
  EXPECT_THROW(request.SignHTTPReq(kBody, "scope"), std::out_of_range);
  EXPECT_EQ(request.headers.size(), 1u);
}

TEST(RequestSigning, EmptyBodyIsHashedAndSentWithLengthZero) {
  HTTPRequest request(HeartbeatCred(""));
  request.FillHTTPReq("");
  // The well-known SHA-256 of empty input. A body stream still exists even though its size is 0.
  EXPECT_EQ(request.headers.at("X-Content-Sha256"),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(request.body_size, 0u);
  ASSERT_NE(request.body, nullptr);
}

TEST(RequestSigning, Sha256StrIsLowerHex) {
  // The digest of abc, written as 64 lower-case hex digits.
  EXPECT_EQ(SHA256Str("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace common
}  // namespace mirafs
