// Registration, deregistration and the translations through the agent.
#include "tests/support_libs/discovery/discovery_fixture.h"

namespace kitbase {
namespace consul {
namespace {

using testing::HasSubstr;

// Tests of announce and deregister against a test agent.
class Registration : public DiscoveryTest {};

// The pass path for check ID "service:svc-8080", with the colon encoded as %3a. The service ID is
// the name, a dash and the port.
constexpr const char* kPass = "/v1/agent/check/pass/service%3asvc-8080";

// announce first passes the TTL check. The 404 makes it register, then pass again, so the pass
// path sees two requests. The registration is a POST with tags in key order as "key:value" strings
// and a Check TTL of "30s". The returned value stays between 1 and 14 for a 30 s ttl.
TEST_F(Registration, UnknownCheckLeadsToRegistrationThenPass) {
  Agent agent;
  agent.Script(kPass, {Answer{404, "unknown check"}, Answer{200, ""}});
  agent.Script("/v1/agent/service/register", {Answer{200, ""}});
  ServiceDiscovery sd = Client(agent);
  const int next = sd.announce("svc", 8080, {{"zone", "a"}, {"role", "primary"}}, 30, "");
  EXPECT_GE(next, 1);
  EXPECT_LT(next, 15);
  const auto registered = agent.RequestsTo("/v1/agent/service/register");
  ASSERT_EQ(registered.size(), 1u);
  EXPECT_EQ(registered[0].method, "POST");
  EXPECT_EQ(registered[0].body,
            R"({"ID":"svc-8080","Name":"svc","Port":8080,"Tags":["role:primary","zone:a"],"Check":{"TTL":"30s"}})");
  EXPECT_EQ(agent.RequestsTo(kPass).size(), 2u);
}

// A known check is only passed, so there is no registration, and the returned value is 1 for a ttl
// of 1. A full name in the agent's own data centre dc1 maps to the same ID, svc-8080.
TEST_F(Registration, KnownCheckIsOnlyPassed) {
  Agent agent;
  agent.Script(kPass, {Answer{200, ""}});
  ServiceDiscovery sd = Client(agent);
  EXPECT_EQ(sd.announce("svc.service.dc1", 8080, {}, 1, ""), 1);
  EXPECT_TRUE(agent.RequestsTo("/v1/agent/service/register").empty());
}

// A 500 from the pass also leads to registration. set_dual_stack adds the query "dual-stack", and
// no tags gives an empty Tags array.
TEST_F(Registration, DualStackAndEmptyTags) {
  Agent agent;
  agent.Script(kPass, {Answer{500, ""}, Answer{200, ""}});
  agent.Script("/v1/agent/service/register", {Answer{200, ""}});
  ServiceDiscovery sd = Client(agent);
  sd.set_dual_stack(true);
  sd.announce("svc", 8080, {}, 10, "");
  const auto registered = agent.RequestsTo("/v1/agent/service/register");
  ASSERT_EQ(registered.size(), 1u);
  EXPECT_EQ(registered[0].query, "dual-stack");
  EXPECT_THAT(registered[0].body, HasSubstr(R"("Tags":[])"));
}

// Each case counts the requests it added to the agent's log. A script check goes straight to
// registration, so 1 request. Another data centre and a port above 65535 throw before any request.
// An ordinary announce passes (404), then registers (500), so 2 requests.
TEST_F(Registration, RefusalsAndFailures) {
  Agent agent;
  agent.Script("/v1/agent/service/register", {Answer{500, ""}});
  agent.Script(kPass, {Answer{404, ""}});
  ServiceDiscovery sd = Client(agent);
  struct Case {
    const char* what;
    std::string name;
    int32_t port;
    std::string script;
    std::string error;
    size_t requests;  // requests the call sent
  };
  const Case cases[] = {
      {"script check refused", "svc", 8080, "/bin/true", "Failed to register svc-8080, code: -500", 1},
      {"another data centre", "svc.service.dc2.consul.", 8080, "", "Datacenter mismatch", 0},
      {"port out of range", "svc", 70000, "", "Invalid port 70000", 0},
      {"registration refused", "svc", 8080, "", "Failed to register svc-8080, code: -500", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const size_t before = agent.Requests().size();
    try {
      sd.announce(c.name, c.port, {}, 30, c.script);
      ADD_FAILURE() << "no exception";
    } catch (const ServiceDiscoveryException& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
    }
    EXPECT_EQ(agent.Requests().size() - before, c.requests);
  }
  // Registration now succeeds, but the pass after it still gets 404. The message names the check
  // ID unencoded.
  agent.Script("/v1/agent/service/register", {Answer{200, ""}});
  try {
    sd.announce("svc", 8080, {}, 30, "");
    ADD_FAILURE() << "no exception";
  } catch (const ServiceDiscoveryException& e) {
    EXPECT_EQ(std::string(e.what()), "Failed to pass check service:svc-8080, code: -404");
  }
}

// With a script, announce registers a check that carries the script with an interval equal to the
// ttl in seconds. It returns 0, never sends a pass, and registers again on every call.
TEST_F(Registration, ScriptCheckIsRegisteredForTheAgentToRunWithoutPassing) {
  Agent agent;
  agent.Script("/v1/agent/service/register", {Answer{200, ""}, Answer{200, ""}});
  ServiceDiscovery sd = Client(agent);
  EXPECT_EQ(sd.announce("svc", 8080, {{"zone", "a"}}, 30, "/usr/bin/check --fast"), 0);
  EXPECT_EQ(sd.announce("svc", 8080, {}, 5, "x"), 0);
  const auto registered = agent.RequestsTo("/v1/agent/service/register");
  ASSERT_EQ(registered.size(), 2u);
  EXPECT_EQ(registered[0].body, R"({"ID":"svc-8080","Name":"svc","Port":8080,"Tags":["zone:a"],)"
                                R"("Check":{"script":"/usr/bin/check --fast","interval":"30s"}})");
  EXPECT_THAT(registered[1].body, HasSubstr(R"("Check":{"script":"x","interval":"5s"})"));
  EXPECT_TRUE(agent.RequestsTo(kPass).empty());
}

// deregister returns 0 on success and the negated status otherwise. A port of 0 gives -1. The name
// is url-encoded into the path, so "a/../b" stays one path segment.
TEST_F(Registration, DeregisterReturnsTheResultCode) {
  Agent agent;
  agent.Script("/v1/agent/service/deregister/svc-8080", {Answer{200, ""}, Answer{404, ""}});
  ServiceDiscovery sd = Client(agent);
  EXPECT_EQ(sd.deregister("svc", 8080), 0);
  EXPECT_EQ(sd.deregister("svc", 8080), -404);
  EXPECT_EQ(sd.deregister("svc", 0), -1);
  EXPECT_EQ(sd.deregister("a/../b", 1), -404);
  EXPECT_EQ(agent.Requests().back().path, "/v1/agent/service/deregister/a%2f..%2fb-1");
}

// Tests of translate_conf, translateUri, get_kv and name resolution.
class Translation : public DiscoveryTest {};

// Only values containing "consul:" are sent. "consu:" and a bare "consul" are not, so no agent is
// needed and the map comes back unchanged.
TEST_F(Translation, ConfigurationWithoutMarkersIsLeftAloneWithoutAsking) {
  std::map<std::string, std::string> conf = {{"a", "plain"}, {"b", "consu:"}, {"c", "consul"}};
  EXPECT_EQ(translate_conf(conf, ""), conf);
}

// Only the two values containing "consul:" are sent. Every string member of the answer is written
// into the map in place, even keys not sent ("added") and unmarked keys ("other": keep becomes y).
// The non-string member mid:5 is skipped, so mid keeps its own value. The same map is returned.
TEST_F(Translation, MarkedValuesAreTranslatedAndEveryKeyTheAgentAnswersIsKept) {
  Agent agent;
  agent.Script("/v1/lookup/conf", {Answer{200, R"({"db":"10.0.0.1:3306","added":"x","other":"y","mid":5})"}});
  UseAgent(agent);
  std::map<std::string, std::string> conf = {{"db", "consul:db"}, {"mid", "xconsul:y"}, {"other", "keep"}};
  const auto result = translate_conf(conf, "unused");
  EXPECT_EQ(conf, (std::map<std::string, std::string>{{"added", "x"}, {"db", "10.0.0.1:3306"}, {"mid", "xconsul:y"},
                                                       {"other", "y"}}));
  EXPECT_EQ(result, conf);
  const auto sent = agent.RequestsTo("/v1/lookup/conf");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body, R"({"db":"consul:db","mid":"xconsul:y"})");
}

// Both a non-success status and a body that is no object leave the map as it was and write exactly
// one prefixed line. The second case reuses the map the first left unchanged.
TEST_F(Translation, AgentTroubleLeavesTheConfiguration) {
  Agent agent;
  agent.Script("/v1/lookup/conf", {Answer{500, ""}, Answer{200, "[]"}});
  UseAgent(agent);
  std::map<std::string, std::string> conf = {{"db", "consul:db"}};
  struct Case {
    const char* what;
    std::string message;
  };
  const Case cases[] = {{"server error", "Failed to lookup conf, code: -500"},
                        {"not an object", "Agent lookup conf response parse error or not json object"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::internal::CaptureStderr();
    EXPECT_EQ(translate_conf(conf, ""), conf);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[kitbase::consul::translate_conf] translate conf failed: " + c.message + "\n");
  }
}

// The URI travels url-encoded in the "uri" query, and the answer is read as a JSON string. A
// non-string answer ("[1]") throws. A non-success status throws with the URI quoted unencoded.
TEST_F(Translation, UriTravelsEncodedAndErrorsQuoteItPlain) {
  Agent agent;
  agent.Script("/v1/lookup/uri", {Answer{200, R"("http://10.0.0.1:80/a b")"}, Answer{200, "[1]"}, Answer{502, ""}});
  ServiceDiscovery sd = Client(agent);
  EXPECT_EQ(sd.translateUri("consul:svc/a b"), "http://10.0.0.1:80/a b");
  EXPECT_EQ(agent.RequestsTo("/v1/lookup/uri")[0].query, "uri=consul%3asvc%2fa%20b");
  EXPECT_THROW(sd.translateUri("consul:svc/a b"), ServiceDiscoveryException);
  try {
    sd.translateUri("consul:svc/a b");
    ADD_FAILURE() << "no exception";
  } catch (const ServiceDiscoveryException& e) {
    EXPECT_EQ(std::string(e.what()), "Failed to lookup uri: consul:svc/a b, code: -502");
  }
}

// get_kv fetches /v1/kv/ plus the key with the blank encoded and the slash kept. It Base64-decodes
// the first element's Value, so "aGk=" gives "hi". An unscripted key, an empty array, a null Value
// and an answer that is no array each give "".
TEST_F(Translation, KeyValueEntries) {
  Agent agent;
  agent.Script("/v1/kv/app/db%20host", {Answer{200, R"([{"Key":"app/db host","Value":"aGk="}])"}});
  agent.Script("/v1/kv/empty", {Answer{200, "[]"}});
  agent.Script("/v1/kv/novalue", {Answer{200, R"([{"Key":"novalue","Value":null}])"}});
  agent.Script("/v1/kv/object", {Answer{200, R"({"Value":"aGk="})"}});
  ServiceDiscovery sd = Client(agent);
  const size_t before = agent.Requests().size();
  struct Case {
    const char* what;
    std::string key;
    std::string value;
  };
  const Case cases[] = {
      {"nested key with a blank", "app/db host", "hi"}, {"missing key", "missing", ""},
      {"empty answer", "empty", ""},                   {"entry without value", "novalue", ""},
      {"answer that is no array", "object", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(sd.get_kv(c.key), c.value);
  }
  const size_t sent = agent.Requests().size() - before;
  EXPECT_EQ(sent, 5u);
  // Keys with "." or ".." segments return "" without a request, as the unchanged count shows.
  for (const char* key : {"../secret", "a/./b", "a/.."}) {
    SCOPED_TRACE(key);
    EXPECT_EQ(sd.get_kv(key), "");
  }
  EXPECT_EQ(agent.Requests().size() - before, sent);
}

// resolve_name splits "svc.service.dc2.consul." into svc and dc2. A missing data centre becomes
// the agent's dc1, and the domain and the trailing dot may be left off. A bare "consul" is taken
// as a service name. get_canonical_name builds "svc.service.dc1.consul" and leaves a full name as
// it is.
TEST_F(Translation, NamesResolveAgainstTheAgentsDomainAndDataCentre) {
  Agent agent;
  ServiceDiscovery sd = Client(agent);
  ASSERT_EQ(sd.domain(), "consul");
  struct Case {
    std::string name;
    std::string service, datacenter;
  };
  const Case cases[] = {
      {"svc.service.dc2.consul.", "svc", "dc2"}, {"svc", "svc", "dc1"},
      {"svc.service.dc1", "svc", "dc1"},         {"", "", "dc1"},
      {"svc.service", "svc", "dc1"},             {"svc.service.consul", "svc", "dc1"},
      {"consul", "consul", "dc1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto resolved = sd.resolve_name(c.name);
    EXPECT_EQ(resolved.first, c.service);
    EXPECT_EQ(resolved.second, c.datacenter);
  }
  EXPECT_EQ(sd.get_canonical_name("svc"), "svc.service.dc1.consul");
  EXPECT_EQ(sd.get_canonical_name("svc.service.dc1.consul"), "svc.service.dc1.consul");
}

}  // namespace
}  // namespace consul
}  // namespace kitbase
