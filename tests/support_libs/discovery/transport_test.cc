// The discovery transport: result codes, the default-socket fallback, limits,
// the result-hash header and Base64.
#include <sys/stat.h>

#include "tests/support_libs/discovery/discovery_fixture.h"

namespace kitbase {
namespace consul {
namespace {

using testing::HasSubstr;
using testing::StartsWith;

// Tests of make_request, EasyCurl, the result-hash header callback and Base64.
class Transport : public DiscoveryTest {};

// The start of a long text, for failure messages.
std::string Head(const std::string& text) { return text.substr(0, 200); }

// A loopback TCP URL for the given port and path.
std::string Url(int port, const std::string& path) { return "http://127.0.0.1:" + std::to_string(port) + path; }

// make_request returns 0 only for 200 and the negated status otherwise, so 204 gives -204.
// EasyCurl::Get returns 0 for 204 and the plain status for 404. make_request still fills the body
// on failure, and its Document overload parses the answer.
TEST_F(Transport, ResultCodesOfBothRequestForms) {
  Agent agent;
  agent.Script("/v1/ok", {Answer{200, "[1]"}});
  agent.Script("/v1/empty", {Answer{204, ""}});
  agent.Script("/v1/gone", {Answer{404, "no"}});
  struct Case {
    const char* what;
    std::string path;
    int make_request_rc;
    int easy_curl_rc;
  };
  const Case cases[] = {
      {"200", "/v1/ok", 0, 0},
      {"204 is a success only for EasyCurl", "/v1/empty", -204, 0},
      {"404", "/v1/gone", -404, 404},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string body;
    EXPECT_EQ(make_request(Url(agent.port(), c.path), body), c.make_request_rc);
    EasyCurl curl;
    std::string text;
    EXPECT_EQ(curl.Get(Url(agent.port(), c.path), &text, "", nullptr, ""), c.easy_curl_rc);
  }
  std::string body;
  ASSERT_EQ(make_request(Url(agent.port(), "/v1/gone"), body), -404);
  EXPECT_EQ(body, "no");
  rapidjson::Document doc;
  EXPECT_EQ(make_request(Url(agent.port(), "/v1/ok"), doc), 0);
  ASSERT_TRUE(doc.IsArray());
  EXPECT_EQ(doc[0].GetInt(), 1);
}

// The fixture leaves http_proxy set, yet the request reaches the agent directly and succeeds.
TEST_F(Transport, ProxiesFromTheEnvironmentAreNeverUsed) {
  Agent agent;
  agent.Script("/v1/x", {Answer{200, "fine"}});
  ASSERT_NE(std::getenv("http_proxy"), nullptr);
  std::string body;
  EXPECT_EQ(make_request(Url(agent.port(), "/v1/x"), body), 0);
  EXPECT_EQ(body, "fine");
}

TEST_F(Transport, LoopbackRequestFallsBackToTheDefaultSocket) {
  Agent agent(false, Path("default.sock"));
  agent.Script("/v1/x", {Answer{200, "via socket"}});
  const int closed = ClosedPort();
  std::string body;
  EXPECT_EQ(make_request(Url(closed, "/v1/x"), body), 0);
  EXPECT_EQ(body, "via socket");
  ASSERT_EQ(agent.Requests().size(), 1u);
  EXPECT_TRUE(agent.Requests()[0].via_socket);

  // Another address is not the local agent: no second attempt.
  body.clear();
  EXPECT_EQ(make_request("http://localhost:" + std::to_string(closed) + "/v1/x", body), -7);
  EXPECT_EQ(agent.Requests().size(), 1u);
}

// A plain file at the default socket path gives no fallback, so the connect failure stays -7.
// UsableSocket is false for a file and for an absent path.
TEST_F(Transport, FallbackNeedsASocketNotAnyFile) {
  ASSERT_TRUE(mirafs::testing_support::WriteFile(Path("default.sock"), "not a socket"));
  std::string body;
  EXPECT_EQ(make_request(Url(ClosedPort(), "/v1/x"), body), -7);
  EXPECT_FALSE(UsableSocket(Path("default.sock")));
  EXPECT_FALSE(UsableSocket(Path("absent.sock")));
}

// The slow answer comes later than the 500 and 300 time-outs allow, so make_request gives -28. The
// oversized answer gives -23, and at most kMaxAnswerBytes of it are kept. EasyCurl returns curl's
// codes without negating them (28 and 7), and its text names the kind of failure.
TEST_F(Transport, SlowEndlessAndOversizedAnswersFail) {
  Agent agent;
  agent.Script("/v1/slow", {Answer{200, "late", {}, 2000}});
  agent.Script("/v1/endless", {Answer{200, "", {}, 0, true}});
  agent.Script("/v1/huge", {Answer{200, std::string(kMaxAnswerBytes + 1, 'x')}});
  std::string body;
  EXPECT_EQ(make_request(Url(agent.port(), "/v1/slow"), body, 500, 300), -28);
  body.clear();
  // An answer past the bound fails for its size, with time-outs only a
  // fault reaches (a crowded machine is slow to read it).
  constexpr int64_t kNoTimeOutMs = 120000;
  EXPECT_EQ(make_request(Url(agent.port(), "/v1/huge"), body, kNoTimeOutMs, kNoTimeOutMs), -23);
  EXPECT_LE(body.size(), kMaxAnswerBytes);

  EasyCurl curl;
  std::string text;
  EXPECT_EQ(curl.Get(Url(agent.port(), "/v1/endless"), &text, "", nullptr, ""), 28);
  EXPECT_THAT(Head(text), StartsWith("curl timeout: "));
  EXPECT_EQ(curl.Get(Url(ClosedPort(), "/v1/x"), &text, "", nullptr, ""), 7);
  EXPECT_THAT(Head(text), StartsWith("curl error: "));
}

// The body is sent as compact JSON with Content-Type application/json. The answer is parsed only
// on success, so after the 500 the document stays null.
TEST_F(Transport, PostSendsCompactJsonAndParsesOnlySuccess) {
  Agent agent;
  agent.Script("/v1/post", {Answer{200, R"({"ok":true})"}, Answer{500, R"({"ok":false})"}});
  rapidjson::Document body(rapidjson::kObjectType);
  body.AddMember("a", "b", body.GetAllocator());
  rapidjson::Document answer;
  EXPECT_EQ(make_request(Url(agent.port(), "/v1/post"), body, answer), 0);
  EXPECT_TRUE(answer.IsObject());
  rapidjson::Document failed;
  EXPECT_EQ(make_request(Url(agent.port(), "/v1/post"), body, failed), -500);
  EXPECT_TRUE(failed.IsNull());
  const auto seen = agent.RequestsTo("/v1/post");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].body, R"({"a":"b"})");
  EXPECT_EQ(seen[0].headers.at("Content-Type"), "application/json");
}

// With no hash given, or one containing CR LF, the header goes out empty and no extra header line
// appears. "prev.hash_1-2" is sent as given. The received hash comes back without its line end.
TEST_F(Transport, ResultHashGoesOutOnlyWhenValidAndComesBackWithoutLineEnd) {
  Agent agent;
  agent.Script("/v1/h", {Answer{200, "[]", {{"X-Consul-Result-Hash", "0a1b"}}}});
  EasyCurl curl;
  std::string body;
  std::string hash;
  EXPECT_EQ(curl.Get(Url(agent.port(), "/v1/h"), &body, "", &hash, ""), 0);
  EXPECT_EQ(hash, "0a1b");
  EXPECT_EQ(curl.Get(Url(agent.port(), "/v1/h"), &body, "prev.hash_1-2", &hash, ""), 0);
  EXPECT_EQ(curl.Get(Url(agent.port(), "/v1/h"), &body, "bad hash\r\nX-Evil: 1", &hash, ""), 0);
  const auto seen = agent.RequestsTo("/v1/h");
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].headers.at("X-Consul-Result-Hash"), "");
  EXPECT_EQ(seen[1].headers.at("X-Consul-Result-Hash"), "prev.hash_1-2");
  EXPECT_EQ(seen[2].headers.at("X-Consul-Result-Hash"), "");
  EXPECT_EQ(seen[2].headers.count("X-Evil"), 0u);
}

// HeaderCallback takes every line whole, returning its length. It sets the hash only for the name
// written in this exact case, followed by colon and space, with a value that has a letter or
// digit, uses only hash characters and is no longer than kMaxResultHashBytes. In every other case
// the previous value stays.
TEST_F(Transport, HeaderCallbackTakesOnlyTheResultHash) {
  struct Case {
    const char* what;
    std::string line;
    std::string hash;  // "-" when the previous value must stay
  };
  const Case cases[] = {
      {"value after colon and space", "X-Consul-Result-Hash: 0a1b\r\n", "0a1b"},
      {"lower-case name", "x-consul-result-hash: 0a1b\r\n", "-"},
      {"other header", "Content-Type: text/plain\r\n", "-"},
      {"too short", "X-Consul-Result-Hash:\r\n", "-"},
      {"no letter or digit", "X-Consul-Result-Hash: --\r\n", "-"},
      {"characters outside the hash alphabet", "X-Consul-Result-Hash: ab cd\r\n", "-"},
      {"too long", "X-Consul-Result-Hash: " + std::string(kMaxResultHashBytes + 1, 'a') + "\r\n", "-"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string hash = "-";
    std::string line = c.line;
    EXPECT_EQ(HeaderCallback(&line[0], 1, line.size(), &hash), line.size());
    EXPECT_EQ(hash, c.hash);
  }
}

// Encoding uses "=" padding, so "h" gives "aA==". Decoding stops at "=" or at any character
// outside the alphabet, needs no padding ("aGk" gives "hi"), and gives "" for a single character,
// which is too short for one byte.
TEST(Base64, EncodeAndDecode) {
  struct Case {
    std::string plain;
    std::string text;
  };
  const Case cases[] = {{"", ""}, {"h", "aA=="}, {"hi", "aGk="}, {"hi!", "aGkh"}, {std::string("\0\xff", 2), "AP8="}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(base64_encode(reinterpret_cast<const unsigned char*>(c.plain.data()),
                            static_cast<uint32_t>(c.plain.size())),
              c.text);
    EXPECT_EQ(base64_decode(c.text), c.plain);
  }
  EXPECT_EQ(base64_decode("aGk"), "hi");
  EXPECT_EQ(base64_decode("aGk=trailing"), "hi");
  EXPECT_EQ(base64_decode("a"), "");
  EXPECT_EQ(base64_decode("aGk gaGk"), "hi");
}

}  // namespace
}  // namespace consul
}  // namespace kitbase
