// The discovery client against a fake agent: where it finds the agent, URLs,
// uncached and cached name lookups and the exported lookup.
#include <sys/stat.h>

#include <functional>
#include <thread>

#include "tests/support_libs/discovery/discovery_fixture.h"

namespace kitbase {
namespace consul {
namespace {

using testing::HasSubstr;

// Connect and request time-outs for look-ups whose time-outs are not what is
// tested: only a fault (an agent that never answers) reaches them.
constexpr int64_t kNoTimeOutMs = 120000;

constexpr const char* kTwoEndpoints =
    R"([{"Host":"10.0.0.1","Port":8080,"Tags":{"zone":"a","weight":"3"}},{"Host":"10.0.0.2","Port":8081}])";

class AgentClient : public DiscoveryTest {};

// Each case sets its variables, builds a client, checks host, port and socket path, and then
// unsets them so the next case starts from the same environment. The table shows the rules. An
// empty host variable is passed over, and the earlier variable in the list wins. A host whose
// characters would change the URL is passed over. The port is the leading number of its text and
// is not range-checked: "70000" gives 70000, "80x" gives 80 and "abc" gives 0. A socket path
// counts only if it is absolute and names an existing socket.
TEST_F(AgentClient, AddressPortAndSocketFromTheEnvironment) {
  // The agent gives every case its default port and puts a real socket at sd.sock, which the
  // absolute-socket case expects the client to keep.
  Agent agent(true, Path("sd.sock"));
  const int port = agent.port();
  // An ordinary file, so one case can show that a path which exists but is no socket is rejected.
  ASSERT_TRUE(mirafs::testing_support::WriteFile(Path("plain-file"), "x"));
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> environment;
    std::string default_host;
    std::string host;
    int32_t port;
    std::string socket;
  };
  // The agent's port as text, used by the "port variable" case.
  const std::string p = std::to_string(port);
  const std::vector<Case> cases = {
      {"defaults", {}, "127.0.0.1", "127.0.0.1", port, ""},
      {"empty CONSUL_HTTP_HOST is skipped", {{"CONSUL_HTTP_HOST", ""}, {"MY_HOST_IP", "127.0.0.1"}}, "127.0.0.9",
       "127.0.0.1", port, ""},
      {"first variable wins", {{"CONSUL_HTTP_HOST", "127.0.0.1"}, {"MY_HOST_IP", "127.0.0.8"}}, "127.0.0.9",
       "127.0.0.1", port, ""},
      {"host that could change the URL is skipped", {{"MY_HOST_IP", "127.0.0.1/x@evil"}, {"TRELK_HOST_IP", "127.0.0.1"}},
       "127.0.0.9", "127.0.0.1", port, ""},
      {"port variable", {{"CONSUL_HTTP_PORT", p}}, "127.0.0.1", "127.0.0.1", port, ""},
      {"port is taken as written", {{"CONSUL_HTTP_PORT", "70000"}}, "127.0.0.1", "127.0.0.1", 70000, ""},
      {"port is the leading number", {{"CONSUL_HTTP_PORT", "80x"}}, "127.0.0.1", "127.0.0.1", 80, ""},
      {"port that is no number gives 0", {{"CONSUL_HTTP_PORT", "abc"}}, "127.0.0.1", "127.0.0.1", 0, ""},
      {"absolute socket", {{"VANTO_SD_UDS_PATH", Path("sd.sock")}}, "127.0.0.1", "127.0.0.1", port, Path("sd.sock")},
      {"relative socket is ignored", {{"VANTO_SD_UDS_PATH", "sd.sock"}}, "127.0.0.1", "127.0.0.1", port, ""},
      {"a file that is no socket is ignored", {{"VANTO_SD_UDS_PATH", Path("plain-file")}}, "127.0.0.1", "127.0.0.1",
       port, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const auto& e : c.environment) ::setenv(e.first.c_str(), e.second.c_str(), 1);
    // For "port variable" the default port passed in is one too high, so the expected port can
    // only have come from CONSUL_HTTP_PORT. Every other case passes the agent's own port as the
    // default.
    ServiceDiscovery sd(c.default_host, port + (c.what == std::string("port variable") ? 1 : 0));
    EXPECT_EQ(sd.host(), c.host);
    EXPECT_EQ(sd.port(), c.port);
    EXPECT_EQ(sd.uds_path(), c.socket);
    // Without this, a variable from one case would still be set in the next and change which host
    // or port that case reads.
    for (const auto& e : c.environment) ::unsetenv(e.first.c_str());
  }
}

TEST_F(AgentClient, LoopbackAgentUsesTheDefaultSocketWhenItIsOne) {
  // With only a TCP agent nothing exists at the default socket path, so the path stays empty.
  Agent tcp;
  {
    ServiceDiscovery sd("127.0.0.1", tcp.port());
    EXPECT_EQ(sd.uds_path(), "");
  }
  // A second agent listening on the default socket path makes the same construction pick that
  // socket.
  Agent on_socket(false, Path("default.sock"));
  ServiceDiscovery local("127.0.0.1", tcp.port());
  EXPECT_EQ(local.uds_path(), Path("default.sock"));
  ::setenv("CONSUL_HTTP_HOST", "127.0.0.2", 1);
  testing::internal::CaptureStderr();
  // The closed port makes construction fail and log. The captured text is discarded: only the
  // chosen socket path matters here.
  ServiceDiscovery other("127.0.0.1", ClosedPort());
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(other.uds_path(), "");
  ::setenv("VANTO_HOST_IP", "127.0.0.2", 1);
  testing::internal::CaptureStderr();
  // CONSUL_HTTP_HOST is still 127.0.0.2. Only the host-IP variable changed, and that alone brings
  // the default socket back.
  ServiceDiscovery named("127.0.0.1", ClosedPort());
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(named.uds_path(), Path("default.sock"));
}

// Construction asks /v1/agent/self, and each case scripts that answer. A non-success status gives
// its negated code (500 becomes "code: -500"). A body that is not a JSON object, or whose Config
// is not an object, is an "unexpected response". Either failure writes one prefixed line to stderr
// and sets init_failed. Members of another type only read as empty strings, with no failure and no
// output.
TEST_F(AgentClient, ConfigurationOrAFailureLine) {
  struct Case {
    const char* what;
    Answer answer;
    bool failed;
    std::string message;
    std::string datacenter;
  };
  const Case cases[] = {
      {"configured", Answer{200, Agent::kConfig}, false, "", "dc1"},
      {"server error", Answer{500, "boom"}, true, "Failed to get agent config, code: -500", ""},
      {"not an object", Answer{200, "[1]"}, true, "Failed to get agent config: unexpected response", ""},
      {"no JSON", Answer{200, "{"}, true, "Failed to get agent config: unexpected response", ""},
      {"Config is no object", Answer{200, R"({"Config":"x"})"}, true, "unexpected response", ""},
      {"members of another type read as empty", Answer{200, R"({"Config":{"Datacenter":7,"Domain":null}})"}, false,
       "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new agent for each case, so its script holds exactly that case's one answer.
    Agent agent;
    agent.Script("/v1/agent/self", {c.answer});
    testing::internal::CaptureStderr();
    ServiceDiscovery sd("127.0.0.1", agent.port());
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(sd.init_failed(), c.failed);
    EXPECT_EQ(sd.datacenter(), c.datacenter);
    if (c.failed) {
      EXPECT_THAT(err, HasSubstr("[kitbase::consul::ServiceDiscovery] init failed: "));
      EXPECT_THAT(err, HasSubstr(c.message));
    } else {
      EXPECT_EQ(err, "");
    }
  }
  testing::internal::CaptureStderr();
  // Nothing listens on the port, so the transport gives -7, curl's "could not connect" code,
  // negated.
  ServiceDiscovery down("127.0.0.1", ClosedPort());
  EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("Failed to get agent config, code: -7"));
  EXPECT_TRUE(down.init_failed());
  // A failed client still builds URLs: make_url puts "/v1" before the path and uses the client's
  // host and port.
  EXPECT_EQ(down.make_url("/x"), "http://127.0.0.1:" + std::to_string(down.port()) + "/v1/x");
}

TEST_F(AgentClient, UrlsAndEncoding) {
  // Loopback addresses only: building a client asks its agent for the configuration.
  const int closed = ClosedPort();
  const std::string port = std::to_string(closed);
  testing::internal::CaptureStderr();
  // Both constructions fail on the closed port and log. Capture runs across both so neither line
  // reaches the test log.
  ServiceDiscovery v4("127.0.0.5", closed);
  ::setenv("MY_HOST_IPV6", "::1", 1);
  // Set before this construction only, so v6 takes ::1 while v4, already built, keeps 127.0.0.5.
  ServiceDiscovery v6("127.0.0.5", closed);
  testing::internal::GetCapturedStderr();
  // The argument takes the place of "$" and keeps its slash. The IPv6 host is bracketed in the
  // URL.
  EXPECT_EQ(v4.make_url("/kv/$", {"a/b"}), "http://127.0.0.5:" + port + "/v1/kv/a/b");
  EXPECT_EQ(v6.make_url("/kv/$", {"a/b"}), "http://[::1]:" + port + "/v1/kv/a/b");
  EXPECT_EQ(v4.make_url("/agent/self"), "http://127.0.0.5:" + port + "/v1/agent/self");
  // A null path gives an empty string. A count of "$" that differs from the count of arguments
  // throws, whether there are too few arguments or too many.
  EXPECT_EQ(v4.make_url(nullptr), "");
  EXPECT_THROW(v4.make_url("/kv/$/$", {"one"}), ServiceDiscoveryException);
  EXPECT_THROW(v4.make_url("/kv", {"extra"}), ServiceDiscoveryException);

  // Letters, digits and "-._~" stay as they are. Every other byte becomes "%" plus two lower-case
  // hex digits: a space gives %20, "/" gives %2f and the byte 0xe4 gives %e4.
  EXPECT_EQ(url_encode("a b/c~"), "a%20b%2fc~");
  EXPECT_EQ(url_encode("\xe4-._~Z9"), "%e4-._~Z9");

  struct Case {
    const char* what;
    std::string family, unique, name, cluster, url;
  };
  // In get_url's query, "cluster" appears only when it is non-empty and "addr-family" only when a
  // family is set. "unique" follows addr-family when it is given. Values go through url_encode, so
  // the name "a&b=c" is sent as a%26b%3dc.
  const std::string base = "http://127.0.0.5:" + port + "/v1/lookup/name?name=";
  const Case cases[] = {
      {"no family", "", "", "svc", "", base + "svc"},
      {"cluster", "", "", "svc", "c1", base + "svc&cluster=c1"},
      {"dual stack with unique", "dual-stack", "v6", "svc", "", base + "svc&addr-family=dual-stack&unique=v6"},
      {"dual stack without unique", "dual-stack", "", "svc", "", base + "svc&addr-family=dual-stack"},
      {"v4", "v4", "", "svc", "", base + "svc&addr-family=v4"},
      {"values are encoded", "", "", "a&b=c", "x y", base + "a%26b%3dc&cluster=x%20y"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Every case reuses the same client, so each call replaces the family and unique values left
    // by the case before.
    v4.set_address_family(c.family, c.unique);
    EXPECT_EQ(v4.get_url(c.name, c.cluster), c.url);
  }
}

// translateName reads each element's Host, Port and Tags. Tags become a map ordered by key, so
// "weight" comes before "zone", and an element without Tags gets an empty map.
TEST_F(AgentClient, UncachedLookupReadsEveryUsableEndpoint) {
  Agent agent;
  agent.Script("/v1/lookup/name", {Answer{200, kTwoEndpoints}});
  ServiceDiscovery sd = Client(agent);
  const auto endpoints = sd.translateName("svc");
  ASSERT_EQ(endpoints.size(), 2u);
  EXPECT_EQ(endpoints[0].host, "10.0.0.1");
  EXPECT_EQ(endpoints[0].port, 8080);
  EXPECT_EQ(endpoints[0].tags, (std::map<std::string, std::string>{{"weight", "3"}, {"zone", "a"}}));
  EXPECT_TRUE(endpoints[1].tags.empty());
  // Exactly "name=svc": with no address family set, no addr-family parameter is added.
  EXPECT_EQ(agent.RequestsTo("/v1/lookup/name").at(0).query, "name=svc");
}

// Element-level trouble skips the element. That covers a non-string or missing host, a port that
// is no integer, a port of 0 or above 65535, and an element that is no object. A missing port is
// kept as 0, so only a written 0 is refused. Tag values that are not strings are dropped and null
// Tags are accepted. Tags given as an array, a body that is no array or does not parse (100000
// open brackets included), or a non-success status throws instead.
TEST_F(AgentClient, UncachedLookupFailuresAndUntrustedElements) {
  struct Case {
    const char* what;
    Answer answer;
    std::string error;  // empty: success
    size_t endpoints;
  };
  const Case cases[] = {
      {"empty array", Answer{200, "[]"}, "", 0},
      {"port zero or too large", Answer{200, R"([{"Host":"a","Port":0},{"Host":"c","Port":65536},
          {"Host":"d","Port":65535}])"}, "", 1},
      {"port missing gives port 0", Answer{200, R"([{"Host":"b"},{"Host":"d","Port":65535}])"}, "", 2},
      {"host missing or no string", Answer{200, R"([{"Port":1},{"Host":5,"Port":1},"x",null])"}, "", 0},
      {"port of another type", Answer{200, R"([{"Host":"a","Port":"80"},{"Host":"b","Port":1.5}])"}, "", 0},
      {"tag values that are no strings are left out", Answer{200, R"([{"Host":"a","Port":1,"Tags":{"k":1,"j":"v"}}])"},
       "", 1},
      {"null tags", Answer{200, R"([{"Host":"a","Port":1,"Tags":null}])"}, "", 1},
      {"tags as an array", Answer{200, R"([{"Host":"a","Port":1,"Tags":[]}])"}, "tags not json object", 0},
      {"not an array", Answer{200, R"({"Host":"a"})"}, "Agent response not json array", 0},
      {"no JSON", Answer{200, "[{"}, "Agent response not json array", 0},
      {"deep nesting", Answer{200, std::string(100000, '[')}, "Agent response not json array", 0},
      {"not found", Answer{404, "[]"}, "Failed to lookup name: svc, code: -404", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Agent agent;
    agent.Script("/v1/lookup/name", {c.answer});
    ServiceDiscovery sd = Client(agent);
    if (c.error.empty()) {
      EXPECT_EQ(sd.translateName("svc").size(), c.endpoints);
    } else {
      try {
        sd.translateName("svc");
        // Reached only when translateName returned instead of throwing.
        ADD_FAILURE() << "no exception";
      } catch (const ServiceDiscoveryException& e) {
        EXPECT_EQ(std::string(e.what()), c.error);
      }
    }
  }
}

// A client whose configuration request failed throws on a lookup.
TEST_F(AgentClient, FailedClientRefusesLookups) {
  testing::internal::CaptureStderr();
  ServiceDiscovery down("127.0.0.1", ClosedPort());
  testing::internal::GetCapturedStderr();
  EXPECT_THROW(down.translateName("svc"), ServiceDiscoveryException);
}

// load_service_node reads the catalog form, Node.Address and Service.Port. Each tag is split at
// its first colon, so "zone:a:b" gives zone=a:b. A tag without a colon, the empty one included,
// maps to "True". Tags that are not strings are dropped, and a later duplicate key wins: k:1 then
// k:2 gives k=2. A missing port is 0 and an index past the end throws.
// load_service_node_from_lookup reads the Host/Port/Tags form.
TEST_F(AgentClient, ElementReadersOfBothForms) {
  rapidjson::Document doc;
  doc.Parse(R"([{"Node":{"Address":"10.1.1.1"},"Service":{"Port":443,"Tags":["zone:a:b","primary","",7,"k:1","k:2"]}},
                {"Node":{"Address":"10.1.1.2"},"Service":{}},
                {"Host":"h","Port":1,"Tags":{"x":"y"}},
                {"Host":"h2"}])");
  const ServiceEndpoint node = load_service_node(doc, 0);
  EXPECT_EQ(node.host, "10.1.1.1");
  EXPECT_EQ(node.port, 443);
  EXPECT_EQ(node.tags, (std::map<std::string, std::string>{{"", "True"}, {"k", "2"}, {"primary", "True"},
                                                             {"zone", "a:b"}}));
  const ServiceEndpoint no_port = load_service_node(doc, 1);
  EXPECT_EQ(no_port.host, "10.1.1.2");
  EXPECT_EQ(no_port.port, 0);
  EXPECT_THROW(load_service_node(doc, 9), ServiceDiscoveryException);
  const ServiceEndpoint lookup = load_service_node_from_lookup(doc, 2);
  EXPECT_EQ(lookup.tags.at("x"), "y");
  const ServiceEndpoint lookup_no_port = load_service_node_from_lookup(doc, 3);
  EXPECT_EQ(lookup_no_port.host, "h2");
  EXPECT_EQ(lookup_no_port.port, 0);
  ServiceEndpoint copy(lookup);
  EXPECT_EQ(copy.host, "h");
}

// Tests of lookup_with_cache against the fixture's shared cache, where a lookup of "svc" is stored
// under the key "svc|||".
class Cached : public DiscoveryTest {
 protected:
  // Always looks up "svc" with an empty second argument. Stderr is captured around the call so
  // warning lines can be checked and kept out of the log. The capture is ended before a rethrow,
  // so every CaptureStderr is paired with its GetCapturedStderr even when the lookup throws.
  std::vector<ServiceEndpoint> Lookup(ServiceDiscovery& sd, int64_t ttl_s, std::string* err = nullptr) {
    testing::internal::CaptureStderr();
    std::vector<ServiceEndpoint> endpoints;
    try {
      endpoints = sd.lookup_with_cache("svc", "", std::chrono::seconds(ttl_s));
    } catch (...) {
      testing::internal::GetCapturedStderr();
      throw;
    }
    const std::string text = testing::internal::GetCapturedStderr();
    if (err != nullptr) *err = text;
    return endpoints;
  }
  // An answer carrying the result-hash header, which the client stores with the endpoints.
  static Answer WithHash(int status, const std::string& body, const std::string& hash) {
    return Answer{status, body, {{"X-Consul-Result-Hash", hash}}};
  }
  // The result-hash value the agent saw on the i-th request to /v1/lookup/name. It is empty when
  // the client had no hash to send.
  static std::string SentHash(const Agent& agent, size_t i) {
    return agent.RequestsTo("/v1/lookup/name").at(i).headers.at("X-Consul-Result-Hash");
  }
};

// With a 3600 s ttl the second call is answered from the cache, so the agent sees one request, and
// that request carried an empty hash.
TEST_F(Cached, FreshEntryIsServedWithoutAsking) {
  Agent agent;
  agent.Script("/v1/lookup/name", {WithHash(200, kTwoEndpoints, "h1")});
  ServiceDiscovery sd = Client(agent);
  EXPECT_EQ(Lookup(sd, 3600).size(), 2u);
  EXPECT_EQ(Lookup(sd, 3600).size(), 2u);
  EXPECT_EQ(agent.RequestsTo("/v1/lookup/name").size(), 1u);
  EXPECT_EQ(SentHash(agent, 0), "");
  EXPECT_EQ(cache().get("svc|||").result_hash, "h1");
  // ttl 0 is never fresh; the stored hash goes back to the agent.
  EXPECT_EQ(Lookup(sd, 0).size(), 2u);
  EXPECT_EQ(SentHash(agent, 1), "h1");
}

// A 304 answer keeps the stored endpoints and hash and only moves the entry's timestamp forward.
TEST_F(Cached, NotModifiedKeepsTheEndpointsAndRefreshes) {
  Agent agent;
  agent.Script("/v1/lookup/name", {WithHash(200, kTwoEndpoints, "h1"), Answer{304, ""}});
  ServiceDiscovery sd = Client(agent);
  // ttl 0 makes both calls ask the agent: the first gets 200 with h1, the second gets 304.
  Lookup(sd, 0);
  const int64_t first = cache().get("svc|||").timestamp;
  EXPECT_EQ(Lookup(sd, 0).size(), 2u);
  EXPECT_GT(cache().get("svc|||").timestamp, first);
  EXPECT_EQ(cache().get("svc|||").result_hash, "h1");
}

// The answers arrive in order: good with h1, a 500, an unparseable body with h2, and a JSON object
// with h3. Once h1 is stored, each failure returns the stored two endpoints and logs one line
// instead of throwing.
TEST_F(Cached, AgentTroubleServesTheLastGoodAnswerOnlyWithAHash) {
  Agent agent;
  agent.Script("/v1/lookup/name", {WithHash(200, kTwoEndpoints, "h1"), Answer{500, "agent broke\x01"},
                                   WithHash(200, "not json", "h2"), WithHash(200, R"({"a":1})", "h3")});
  ServiceDiscovery sd = Client(agent);
  // The first lookup succeeds and stores two endpoints under hash h1.
  Lookup(sd, 0);
  std::string err;
  EXPECT_EQ(Lookup(sd, 0, &err).size(), 2u);
  EXPECT_THAT(err, HasSubstr("[kitbase/consul] Failed to get: http://127.0.0.1:"));
  // The body is quoted with its non-printing byte escaped as "\x01".
  EXPECT_THAT(err, HasSubstr("code: 500, msg: agent broke\\x01"));
  // The failure refreshed the entry: no request within the ttl.
  EXPECT_EQ(Lookup(sd, 3600).size(), 2u);
  EXPECT_EQ(agent.RequestsTo("/v1/lookup/name").size(), 2u);
  EXPECT_EQ(Lookup(sd, 0, &err).size(), 2u);
  EXPECT_THAT(err, HasSubstr("Parse agent response faild: "));
  EXPECT_EQ(Lookup(sd, 0, &err).size(), 2u);
  EXPECT_THAT(err, HasSubstr("Agent response is not json array"));
  // The hashes of answers that did not parse were not kept.
  EXPECT_EQ(cache().get("svc|||").result_hash, "h1");
  // The request with index 3 is the fifth lookup: the 3600 s call in between sent nothing. It
  // still carried h1, because h2 was not stored.
  EXPECT_EQ(SentHash(agent, 3), "h1");
}

// With nothing cached, a failure throws "Failed to get: ..." and stores nothing. The entry reads
// with timestamp 0, the same as a key that was never put.
TEST_F(Cached, FirstFailureThrowsAndStoresNothing) {
  Agent agent;
  agent.Script("/v1/lookup/name", {Answer{503, "down"}});
  ServiceDiscovery sd = Client(agent);
  try {
    Lookup(sd, 0);
    ADD_FAILURE() << "no exception";
  } catch (const ServiceDiscoveryException& e) {
    EXPECT_THAT(e.what(), testing::StartsWith("Failed to get: "));
  }
  EXPECT_EQ(cache().get("svc|||").timestamp, 0);
  // After the agent stops, the lookup throws again, since there is still no good answer to serve.
  agent.StopAll();
  EXPECT_THROW(Lookup(sd, 0), ServiceDiscoveryException);
}

// An empty array is a valid answer and is cached with a non-zero timestamp. The hash "bad hash
// value" contains spaces, so it is not stored, and the next request sends an empty hash.
TEST_F(Cached, EmptyAnswerIsCachedAndInvalidHashesAreDropped) {
  Agent agent;
  agent.Script("/v1/lookup/name", {WithHash(200, "[]", "bad hash value"), Answer{200, "[]"}});
  ServiceDiscovery sd = Client(agent);
  EXPECT_TRUE(Lookup(sd, 0).empty());
  EXPECT_EQ(cache().get("svc|||").result_hash, "");
  EXPECT_NE(cache().get("svc|||").timestamp, 0);
  Lookup(sd, 0);
  EXPECT_EQ(SentHash(agent, 1), "");
}

// With a socket path set, the lookup goes through the socket first, with a Host header starting
// "localhost". Once the socket stops answering, the failure is logged with curl code 7 and the
// same lookup is sent over TCP. The TCP agent sees exactly that one request.
TEST_F(Cached, SocketFirstThenTcpWhenTheSocketFails) {
  Agent tcp;
  tcp.Script("/v1/lookup/name", {Answer{200, kTwoEndpoints}});
  auto socket_agent = std::make_unique<Agent>(false, Path("sd.sock"));
  socket_agent->Script("/v1/lookup/name", {Answer{200, R"([{"Host":"10.9.9.9","Port":9}])"}});
  ::setenv("VANTO_SD_UDS_PATH", Path("sd.sock").c_str(), 1);
  ServiceDiscovery sd = Client(tcp);
  ASSERT_EQ(sd.uds_path(), Path("sd.sock"));
  auto endpoints = Lookup(sd, 0);
  ASSERT_EQ(endpoints.size(), 1u);
  EXPECT_EQ(endpoints[0].host, "10.9.9.9");
  const auto via_socket = socket_agent->RequestsTo("/v1/lookup/name");
  ASSERT_EQ(via_socket.size(), 1u);
  EXPECT_THAT(via_socket[0].headers.at("Host"), testing::StartsWith("localhost"));

  socket_agent.reset();  // the socket file stays, nothing answers on it
  std::string err;
  endpoints = Lookup(sd, 0, &err);
  ASSERT_EQ(endpoints.size(), 2u);
  EXPECT_THAT(err, HasSubstr("[kitbase/consul] http_get http://127.0.0.1:"));
  EXPECT_THAT(err, HasSubstr("from " + Path("sd.sock") + " err, code: 7, msg: curl error: "));
  EXPECT_EQ(tcp.RequestsTo("/v1/lookup/name").size(), 1u);
}

// Timestamps start at 1, so a 0 can only mean the key is absent. After kMaxCacheEntries + 10 puts,
// kMaxCacheEntries keys remain. The first key, k0, is gone. The last one put, kMaxCacheEntries +
// 9, is kept with timestamp i + 1 = kMaxCacheEntries + 10.
TEST_F(Cached, CacheKeepsABoundedNumberOfKeys) {
  for (size_t i = 0; i < kMaxCacheEntries + 10; ++i) {
    CachedServiceEndpoints entry;
    entry.timestamp = static_cast<int64_t>(i + 1);
    cache().put("k" + std::to_string(i), entry);
  }
  EXPECT_EQ(cache().size(), kMaxCacheEntries);
  EXPECT_EQ(cache().get("k0").timestamp, 0);
  EXPECT_EQ(cache().get("k" + std::to_string(kMaxCacheEntries + 9)).timestamp,
            static_cast<int64_t>(kMaxCacheEntries + 10));
}

// Tests of the exported free functions, which go through the shared client that UseAgent points at
// a test agent.
class Exported : public DiscoveryTest {};

// lookup_name picks addr-family from the two host-IP variables. IPv4 alone gives v4 and IPv6 alone
// gives v6. Both give dual-stack with unique=v6. Neither, or an empty value, gives no parameter.
TEST_F(Exported, LookupNameSelectsTheAddressFamily) {
  Agent agent;
  agent.Script("/v1/lookup/name", {Answer{200, kTwoEndpoints}});
  UseAgent(agent);
  struct Case {
    const char* what;
    std::vector<std::pair<const char*, const char*>> environment;
    std::string query;
  };
  const Case cases[] = {
      {"neither", {}, "name=svc"},
      {"IPv4 only", {{"VANTO_HOST_IP", "10.0.0.1"}}, "name=svc&addr-family=v4"},
      {"IPv6 only", {{"VANTO_HOST_IPV6", "fdbd::1"}}, "name=svc&addr-family=v6"},
      {"both", {{"VANTO_HOST_IP", "10.0.0.1"}, {"VANTO_HOST_IPV6", "fdbd::1"}},
       "name=svc&addr-family=dual-stack&unique=v6"},
      {"empty values count as unset", {{"VANTO_HOST_IP", ""}}, "name=svc"},
  };
  size_t seen = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const auto& e : c.environment) ::setenv(e.first, e.second, 1);
    EXPECT_EQ(lookup_name("svc", kNoTimeOutMs, kNoTimeOutMs).size(), 2u);
    const auto requests = agent.RequestsTo("/v1/lookup/name");
    // The running count checks that each case sent exactly one more request.
    ASSERT_EQ(requests.size(), ++seen);
    EXPECT_EQ(requests.back().query, c.query);
    for (const auto& e : c.environment) ::unsetenv(e.first);
  }
  // translate_one selects nothing.
  ::setenv("VANTO_HOST_IP", "10.0.0.1", 1);
  // The IPv4 variable is still set, yet translate_one sends a plain "name=svc".
  EXPECT_EQ(translate_one("svc", 0).size(), 2u);
  EXPECT_EQ(agent.RequestsTo("/v1/lookup/name").back().query, "name=svc");
  EXPECT_EQ(translate_one_with_timeout("svc", kNoTimeOutMs, kNoTimeOutMs).size(), 2u);
}

// Each exported function catches the lookup failure, writes one line prefixed with its own name,
// and returns an empty list.
TEST_F(Exported, FailuresAreOneLineAndAnEmptyResult) {
  Agent agent;
  agent.Script("/v1/lookup/name", {Answer{500, "x"}});
  UseAgent(agent);
  struct Case {
    const char* what;
    std::function<std::vector<ServiceEndpoint>()> call;
    std::string line;
  };
  const Case cases[] = {
      {"lookup_name", [] { return lookup_name("svc", kNoTimeOutMs, kNoTimeOutMs); },
       "[kitbase::consul::lookup_name] failed to lookup name svc: Failed to lookup name: svc, code: -500\n"},
      {"translate_one", [] { return translate_one("svc", 0); },
       "[kitbase::consul::translate_one] failed to translate svc: Failed to lookup name: svc, code: -500\n"},
      {"translate_one_with_timeout", [] { return translate_one_with_timeout("svc", kNoTimeOutMs, kNoTimeOutMs); },
       "[kitbase::consul::translate_one_with_timeout] failed to translate svc: Failed to lookup name: svc, code: "
       "-500\n"},
  };
  // translate_one's own time-outs are 3 s: a time-out there (code -28) on a
  // crowded machine is no answer of the agent's, and the call is made again,
  // a few times at most.
  constexpr int kTries = 5;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string line;
    // The call runs at least once. It repeats only while the last line ended in code -28, and at
    // most kTries times in all.
    for (int i = 0; i < kTries && (i == 0 || line.find("code: -28\n") != std::string::npos); ++i) {
      testing::internal::CaptureStderr();
      EXPECT_TRUE(c.call().empty());
      line = testing::internal::GetCapturedStderr();
    }
    EXPECT_EQ(line, c.line);
  }
}

// CONSUL_HTTP_PORT names a closed port before the shared client is rebuilt, so that client starts
// failed. Five lookups each return empty with "Agent unavailable" within 3 s in all.
TEST_F(Exported, AgentDownGivesAnEmptyResultWithoutWaiting) {
  ::setenv("CONSUL_HTTP_PORT", std::to_string(ClosedPort()).c_str(), 1);
  testing::internal::CaptureStderr();
  ResetSharedDiscoveryForTest();
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(lookup_name("svc", 100, 100).empty());
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, HasSubstr("failed to lookup name svc: Agent unavailable"));
  // No caller sleeps for the shared client's retries.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  EXPECT_TRUE(get_sd().init_failed());
}

// The agent answers /v1/agent/self first with 500, then with its configuration. The shared client
// starts failed, and polling get_sd every 100 ms for up to 10 s waits for it to report itself
// configured without the test calling anything else.
TEST_F(Exported, SharedClientRecoversOnceTheAgentAnswers) {
  Agent agent;
  agent.Script("/v1/lookup/name", {Answer{200, kTwoEndpoints}});
  agent.Script("/v1/agent/self", {Answer{500, "starting"}, Answer{200, Agent::kConfig}});
  testing::internal::CaptureStderr();
  UseAgent(agent);
  EXPECT_TRUE(get_sd().init_failed());
  testing::internal::GetCapturedStderr();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (get_sd().init_failed() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_FALSE(get_sd().init_failed());
  EXPECT_EQ(lookup_name("svc", kNoTimeOutMs, kNoTimeOutMs).size(), 2u);
}

}  // namespace
}  // namespace consul
}  // namespace kitbase
