// The environment library: each snapshot scenario runs in a child process with
// an explicit environment (the library decides some answers once per
// process); readers and the address choice are checked in-process.
#include <arpa/inet.h>
#include <net/if.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/env/env.h"
#include "support/env/host_ip.h"
#include "tests/support/temp_dir.h"

namespace kitbase {
namespace env {
namespace v2 {
namespace {

using mirafs::testing_support::TempDir;
using mirafs::testing_support::WriteFile;

// Runs the probe with exactly `environment` and returns its key=value lines.
std::map<std::string, std::string> Probe(const std::vector<std::string>& environment,
                                         std::vector<std::string> args = {}) {
  // MW_ENV_PROBE is the probe's path; it is argv[0] and also the exact path given to posix_spawn,
  // which does no PATH search.
  std::vector<std::string> argv_text = {MW_ENV_PROBE};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // posix_spawn wants mutable char*, so the pointers go into argv_text's own buffers, which must
  // outlive the spawn.
  for (std::string& a : argv_text) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  std::vector<std::string> env_text = environment;
  std::vector<char*> envp;
  // envp becomes the child's whole environment: nothing of the test process's environment is
  // passed on.
  for (std::string& e : env_text) envp.push_back(&e[0]);
  // Both arrays must end with a null pointer.
  envp.push_back(nullptr);

  int out[2];
  EXPECT_EQ(::pipe(out), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // In the child, stdout becomes the pipe's write end and the read end is closed, so the child
  // holds no reader of its own pipe.
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  std::string text;
  char buf[4096];
  ssize_t n;
  while (rc == 0 && (n = ::read(out[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  ::close(out[0]);
  EXPECT_EQ(rc, 0) << "cannot start " << argv[0];
  int status = 0;
  // When the spawn failed, status stays 0, which passes the check below; the failure is reported
  // by the check above instead.
  if (rc == 0) ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << text;

  std::map<std::string, std::string> values;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    // Each line is split at its first '=', so a value may itself contain '='; lines without '='
    // are dropped and a repeated key keeps its last value.
    const size_t eq = line.find('=');
    if (eq != std::string::npos) values[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return values;
}

class EnvSnapshot : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(dir_.ok()); }
  // Arguments that keep the probe away from the host's own files, user
  // database and interfaces.
  std::vector<std::string> Isolated(std::vector<std::string> more = {}, const std::string& user = "nobody") {
    // The data-centre file and proc root live in the temp dir, so they exist only if a test writes
    // them.
    more.push_back("--datacenter-file=" + (dir_ / "datacenter").string());
    more.push_back("--proc-root=" + (dir_ / "proc").string());
    // "nobody" is the default user; only the production cases pass "deploy".
    more.push_back("--user=" + user);
    more.push_back("--no-interfaces");
    return more;
  }
  TempDir dir_;
};

// "1 2 ... n".
std::string ManyPorts(int n) {
  std::string text;
  // ManyPorts(3) gives "1 2 3".
  for (int i = 1; i <= n; ++i) text += (i > 1 ? " " : "") + std::to_string(i);
  return text;
}

TEST_F(EnvSnapshot, ServiceIdentityAndNetworkModes) {
  struct Case {
    const char* what;
    std::vector<std::string> environment;
    std::vector<std::string> ports;
    std::map<std::string, std::string> expected;
  };
  // The first case shows LOAD_SERVICE_SVK winning over ZEPHIL_svk and an INVALID mode mapping
  // nothing despite PORT0. The second shows ZEPHIL_svk winning over TRELK_SVK. SERVICE_PORT reads
  // 81 with the host framework but 0 on the container platform. PORTn pairs with the n-th entry of
  // TRELK_PORTS counted from 0: for "8080  9090", PORT1 maps 9090, the double space adds no entry,
  // and "ports" counts only mapped entries. A tab does not split, so PORT1 maps 7070. Port 1001 is
  // entry 1000, and "PORT1000" cut to seven characters reads PORT100, like port 101.
  const std::vector<Case> cases = {
      {"host framework with a load-service key",
       {"ZEPHIL_svk=zs", "LOAD_SERVICE_SVK=ls", "SERVICE_PORT=81", "TRELK_PORTS=8080", "PORT0=1",
        "MY_HOST_IP=10.0.0.5", "VANTO_HOST_IP=10.0.0.5", "MY_POD_IP=10.0.0.5"},
       {"--port=8080"},
       {{"svk", "ls"}, {"keelos", "1"}, {"network_mode", "INVALID"}, {"map_port_8080", "-1"}, {"ports", "0"},
        {"regions", "0"}, {"service_port", "81"}}},
      {"host framework alone", {"ZEPHIL_svk=zs", "TRELK_SVK=ts"}, {}, {{"svk", "zs"}}},
      {"container platform", {"TRELK_SVK=ts", "SERVICE_PORT=81"}, {}, {{"svk", "ts"}, {"service_port", "0"}}},
      {"bridge with mapped ports",
       {"TRELK_PORTS=8080  9090", "PORT1=31002", "MY_POD_IP=172.17.0.2", "MY_HOST_IP=10.0.0.5"},
       {"--port=8080", "--port=9090"},
       {{"network_mode", "BRIDGE"}, {"ports", "1"}, {"map_port_9090", "31002"}, {"map_port_8080", "-1"}}},
      {"host network mode maps a port to itself",
       {"TRELK_PORTS=8080", "MY_HOST_IP=10.0.0.5", "VANTO_HOST_IP=10.0.0.5", "MY_POD_IP=10.0.0.5"},
       {"--port=8080", "--port=7"},
       {{"network_mode", "HOST"}, {"map_port_8080", "8080"}, {"map_port_7", "7"}}},
      {"host network over IPv6",
       {"MY_HOST_IPV6=fdbd::5", "VANTO_HOST_IPV6=fdbd::5", "MY_POD_IPV6=fdbd::5"},
       {},
       {{"network_mode", "HOST"}}},
      {"auto-host whatever the addresses",
       {"IS_HOST_NETWORK=true", "MY_POD_IP=172.17.0.2", "MY_HOST_IP=10.0.0.5"},
       {},
       {{"network_mode", "AUTOHOST"}}},
      {"bridge over IPv6", {"MY_POD_IPV6=fdbd::9", "MY_HOST_IPV6=fdbd::5"}, {}, {{"network_mode", "BRIDGE"}}},
      {"nothing set", {}, {}, {{"network_mode", "INVALID"}, {"svk", ""}, {"regions", "214"}}},
      {"many ports need long variable names",
       {"TRELK_PORTS=1 2 3 4 5 6 7 8 9 10 11 12", "PORT11=99"},
       {"--port=12"},
       {{"map_port_12", "99"}}},
      {"ports split at spaces only",
       {"TRELK_PORTS=8080\t9090  7070", "PORT0=5", "PORT1=6"},
       {"--port=8080", "--port=9090", "--port=7070"},
       {{"ports", "2"}, {"map_port_8080", "5"}, {"map_port_7070", "6"}, {"map_port_9090", "-1"}}},
      {"port variable names are cut to seven characters",
       {"TRELK_PORTS=" + ManyPorts(1001), "PORT100=77"},
       {"--port=101", "--port=1001"},
       {{"ports", "2"}, {"map_port_101", "77"}, {"map_port_1001", "77"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The isolation arguments follow the case's --port arguments.
    const auto values = Probe(c.environment, Isolated(c.ports));
    // at() throws if the probe never printed the key, which fails the case rather than comparing
    // against an empty string.
    for (const auto& e : c.expected) EXPECT_EQ(values.at(e.first), e.second) << e.first;
  }
}

TEST_F(EnvSnapshot, FunctionPlatformVariablesOnlyInItsEnvironment) {
  // 17179869184 does not fit in 32 bits, so the expected text shows the value is not narrowed.
  const std::vector<std::string> faas = {"_KELPRUN_FUNC_TIMEOUT=30", "_KELPRUN_SVK=fsvk",
                                         "_KELPRUN_MEM_LIMIT=17179869184"};
  struct Case {
    const char* what;
    std::string flag;
    std::string timeout, svk, mem;
  };
  // The _KELPRUN_ values appear only when IS_FAAS_ENV is 1; "0" reads the same as unset, giving
  // zeros and an empty key.
  const Case cases[] = {
      {"unset", "", "0", "", "0"},
      {"zero", "IS_FAAS_ENV=0", "0", "", "0"},
      {"set", "IS_FAAS_ENV=1", "30", "fsvk", "17179869184"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> environment = faas;
    // An empty flag means the variable is left out entirely.
    if (!c.flag.empty()) environment.push_back(c.flag);
    const auto values = Probe(environment, Isolated());
    EXPECT_EQ(values.at("faas_timeout"), c.timeout);
    EXPECT_EQ(values.at("faas_svk"), c.svk);
    EXPECT_EQ(values.at("faas_mem"), c.mem);
  }
}

TEST_F(EnvSnapshot, DataCentreFromVariableOrFile) {
  // Only the first line counts, with all spaces removed: "  a b c " becomes "abc". The kiln digits
  // are IsKiln, IsKilnCN and IsKilnI18n, so "kiln" gives 110 and "kilni18n" 101.
  ASSERT_TRUE(WriteFile(dir_ / "datacenter", "  a b c \nsecond line\n"));
  struct Case {
    const char* what;
    std::vector<std::string> environment;
    std::string idc;
    std::string kiln;
  };
  const Case cases[] = {
      {"file, spaces removed", {}, "abc", "000"},
      {"empty variable falls back to the file", {"RUNTIME_IDC_NAME="}, "abc", "000"},
      {"variable", {"RUNTIME_IDC_NAME=kiln"}, "kiln", "110"},
      {"international test centre", {"RUNTIME_IDC_NAME=kilni18n"}, "kilni18n", "101"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto values = Probe(c.environment, Isolated());
    EXPECT_EQ(values.at("idc"), c.idc);
    EXPECT_EQ(values.at("kiln"), c.kiln);
  }
  // With no data-centre file the IDC is empty, yet the region table still answers for kiln.
  const auto missing = Probe({}, {"--datacenter-file=" + (dir_ / "absent").string(), "--proc-root=" +
                                  (dir_ / "proc").string(), "--user=nobody", "--no-interfaces", "--idc-of=kiln"});
  EXPECT_EQ(missing.at("idc"), "");
  EXPECT_EQ(missing.at("region_of_kiln"), "ar-south-1");
}

TEST_F(EnvSnapshot, ProductionTestingAndEdgeSwitches) {
  // The entry is keyed by this test's pid, which is the probe's parent pid; it supplies the
  // "systemd" command that the deploy-account case needs.
  ASSERT_TRUE(WriteFile(dir_ / "proc" / std::to_string(::getpid()) / "comm", "systemd\n"));
  struct Case {
    const char* what;
    std::vector<std::string> environment;
    std::string product, testing, edge;
    std::string user = "nobody";
  };
  // TESTING_PREFIX=OFFLINE beats the production flag, and a kiln data centre clears production
  // even for the deploy account. The edge flag accepts only "1", not "true".
  const Case cases[] = {
      {"production runtime flag", {"IS_PROD_RUNTIME=True"}, "1", "0", "0"},
      {"service environment", {"SERVICE_ENV=prod"}, "1", "0", "0"},
      {"testing wins", {"TESTING_PREFIX=OFFLINE", "IS_PROD_RUNTIME=1"}, "0", "1", "0"},
      {"test data centre wins", {"RUNTIME_IDC_NAME=kiln", "SERVICE_ENV=prod"}, "0", "0", "0"},
      {"not the deploy account", {}, "0", "0", "0"},
      {"deploy account under systemd", {}, "1", "0", "0", "deploy"},
      {"deploy account, but a test data centre", {"RUNTIME_IDC_NAME=kilni18n"}, "0", "0", "0", "deploy"},
      {"edge", {"IS_EDGE_ENVIRONMENT=1"}, "0", "0", "1"},
      {"edge needs exactly 1", {"IS_EDGE_ENVIRONMENT=true"}, "0", "0", "0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto values = Probe(c.environment, Isolated({}, c.user));
    EXPECT_EQ(values.at("product"), c.product);
    EXPECT_EQ(values.at("testing"), c.testing);
    EXPECT_EQ(values.at("edge"), c.edge);
  }
}

TEST_F(EnvSnapshot, HostAddressesFromThePlatformVariables) {
  struct Case {
    const char* what;
    std::vector<std::string> environment;
    std::string v4, v6, ip, stack;
  };
  // Without IS_TRELK_DOCKER_ENV, MY_HOST_IP is used; with it ("1" or "true"), MY_POD_IP is
  // preferred and MY_HOST_IP is the fallback. With ZEPHIL_svk, the VANTO_ values win. The stack
  // digits are dual-stack, IPv4-only and IPv6-only, and host_ip prefers IPv4 over IPv6.
  const Case cases[] = {
      {"host variable without platform switch", {"MY_HOST_IP=10.1.1.1", "MY_POD_IP=172.17.0.9"}, "10.1.1.1", "",
       "10.1.1.1", "010"},
      {"container platform uses the pod address",
       {"IS_TRELK_DOCKER_ENV=1", "MY_POD_IP=172.17.0.9", "MY_HOST_IP=10.0.0.1"}, "172.17.0.9", "", "172.17.0.9",
       "010"},
      {"container platform without pod address", {"IS_TRELK_DOCKER_ENV=true", "MY_HOST_IP=10.0.0.1"}, "10.0.0.1",
       "", "10.0.0.1", "010"},
      {"host framework uses the agent's address",
       {"ZEPHIL_svk=s", "VANTO_HOST_IP=10.9.9.9", "VANTO_HOST_IPV6=fdbd::9", "MY_HOST_IP=10.0.0.1"}, "10.9.9.9",
       "fdbd::9", "10.9.9.9", "100"},
      {"IPv6 only", {"MY_HOST_IPV6=fdbd::1"}, "", "fdbd::1", "fdbd::1", "001"},
      {"nothing", {}, "", "", "", "000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto values = Probe(c.environment, Isolated());
    EXPECT_EQ(values.at("host_ipv4"), c.v4);
    EXPECT_EQ(values.at("host_ipv6"), c.v6);
    EXPECT_EQ(values.at("host_ip"), c.ip);
    EXPECT_EQ(values.at("stack"), c.stack);
  }
}

TEST_F(EnvSnapshot, NumbersAndFlagsAreConverted) {
  // Leading spaces are skipped and trailing text ignored, so "  -42abc" reads -42; "TRUE" counts
  // as true.
  const auto values = Probe({"MY_MEM_LIMIT=  -42abc", "TRELK_ENABLE_IPV6=TRUE"}, Isolated());
  EXPECT_EQ(values.at("mem_limit"), "-42");
  EXPECT_EQ(values.at("ipv6_enabled"), "1");
}

// ---- readers of one variable (read anew on each call) ----

TEST(EnvReaders, BooleansAcceptTrueInAnyCaseAndOne) {
  struct Case {
    const char* value;
    bool expected;
  };
  // Only "1" or "true" in any letter case counts as true; a leading space, "yes", "on" or extra
  // letters do not.
  const Case cases[] = {{"TRUE", true}, {"true", true}, {"True", true}, {"1", true},   {"yes", false},
                        {"on", false},  {" 1", false},  {"0", false},   {"", false}, {"truex", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    ::setenv("MW_ENV_TEST_FLAG", c.value, 1);
    EXPECT_EQ(Env::GetBoolEnvVar("MW_ENV_TEST_FLAG"), c.expected);
  }
  ::unsetenv("MW_ENV_TEST_FLAG");
  EXPECT_FALSE(Env::GetBoolEnvVar("MW_ENV_TEST_FLAG"));
  EXPECT_EQ(Env::BoolToString(true), "True");
  EXPECT_EQ(Env::BoolToString(false), "False");
}

TEST(EnvReaders, NumbersReadTheLeadingDecimalSaturateTo64BitsAndNarrowTo32) {
  struct Case {
    const char* value;
    int as_int;
    long long as_long_long;
  };
  // int keeps the low 32 bits: 4294967297 is 2^32+1, giving 1, and 99999999999 minus 23·2^32 gives
  // 1215752191. Overflow saturates long long at LLONG_MAX, whose low 32 bits, all ones, read -1 as
  // int.
  const Case cases[] = {
      {"  -17x", -17, -17},
      {"+8", 8, 8},
      {"abc", 0, 0},
      {"4294967297", 1, 4294967297LL},
      {"99999999999", 1215752191, 99999999999LL},
      {"-99999999999", -1215752191, -99999999999LL},
      {"999999999999999999999999", -1, LLONG_MAX},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    ::setenv("MW_ENV_TEST_NUMBER", c.value, 1);
    EXPECT_EQ(Env::GetIntEnvVar("MW_ENV_TEST_NUMBER"), c.as_int);
    EXPECT_EQ(Env::GetLongLongEnvVar("MW_ENV_TEST_NUMBER"), c.as_long_long);
    // long is compared through a cast of the long long result, so the check matches on whichever
    // width long has.
    EXPECT_EQ(Env::GetLongEnvVar("MW_ENV_TEST_NUMBER"), static_cast<long>(c.as_long_long));
  }
  ::unsetenv("MW_ENV_TEST_NUMBER");
  // An unset variable reads as 0 and as an empty string.
  EXPECT_EQ(Env::GetIntEnvVar("MW_ENV_TEST_NUMBER"), 0);
  EXPECT_EQ(Env::GetStrEnvVar("MW_ENV_TEST_NUMBER"), "");
}

TEST(EnvReaders, ProductionHostNeedsTheDeployAccountAndASupervisor) {
  const std::string deploy = "deploy";
  const std::string root = "root";
  // The account must be "deploy" and the command "systemd" or "supervise"; a null user pointer
  // gives false.
  EXPECT_TRUE(ProductHost(&deploy, "systemd"));
  EXPECT_TRUE(ProductHost(&deploy, "supervise"));
  EXPECT_FALSE(ProductHost(&deploy, "bash"));
  EXPECT_FALSE(ProductHost(&deploy, ""));
  EXPECT_FALSE(ProductHost(&root, "systemd"));
  EXPECT_FALSE(ProductHost(nullptr, "systemd"));
}

// ---- the choice of interface addresses ----

InterfaceAddress V4(const char* text, unsigned flags = IFF_UP) {
  InterfaceAddress a;
  a.flags = flags;
  a.family = AF_INET;
  ::inet_pton(AF_INET, text, &a.v4);
  return a;
}

InterfaceAddress V6(const char* text, unsigned flags = IFF_UP) {
  InterfaceAddress a;
  a.flags = flags;
  a.family = AF_INET6;
  ::inet_pton(AF_INET6, text, &a.v6);
  return a;
}

TEST(HostAddressChoice, FirstPrivateIPv4AndFirstInternalIPv6OnUsableInterfaces) {
  InterfaceAddress no_address;
  // Only flags are set, so this entry carries no address supplied here.
  no_address.flags = IFF_UP;
  struct Case {
    const char* what;
    std::vector<InterfaceAddress> list;
    std::string v4, v6;
  };
  // The first private IPv4 in list order is chosen, not the lowest. Interfaces that are down or
  // flagged loopback are skipped, and 127.x is never taken. Of fe80::1, 2001:db8::1 and fdbd:1::7
  // only the last is chosen. The two families are chosen independently, each taking its first
  // match.
  const Case cases[] = {
      {"empty list", {}, "", ""},
      {"only a public address", {V4("8.8.8.8")}, "", ""},
      {"public first, private later", {V4("8.8.8.8"), V4("192.168.1.7"), V4("10.0.0.1")}, "192.168.1.7", ""},
      {"loopback interface is skipped", {V4("10.0.0.9", IFF_UP | IFF_LOOPBACK), V4("10.0.0.2")}, "10.0.0.2", ""},
      {"interface that is down is skipped", {V4("10.0.0.9", 0), V4("172.16.0.1")}, "172.16.0.1", ""},
      {"loopback address is never chosen", {V4("127.0.0.5")}, "", ""},
      {"172.32.0.1 is public", {V4("172.32.0.1"), V4("172.31.255.255")}, "172.31.255.255", ""},
      {"entry without address", {no_address, V4("10.1.2.3")}, "10.1.2.3", ""},
      {"internal IPv6 prefix only", {V6("fe80::1"), V6("2001:db8::1"), V6("fdbd:1::7")}, "", "fdbd:1::7"},
      {"both families", {V6("fdbd::2"), V4("10.0.0.3"), V6("fdbd::3")}, "10.0.0.3", "fdbd::2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A family with no match leaves its string empty.
    const IP ip = ChooseHostIP(c.list);
    EXPECT_EQ(ip.ipv4, c.v4);
    EXPECT_EQ(ip.ipv6, c.v6);
  }
}

TEST(HostAddressChoice, PrivateAndLoopbackRanges) {
  struct Case {
    const char* address;
    bool loopback, is_private;
  };
  // Loopback is 127/8; private is 10/8, 172.16 to 172.31 and 192.168/16. Addresses just outside
  // each bound, such as 172.15, 172.32 and 192.169, are public.
  const Case cases[] = {{"127.0.0.1", true, false},   {"127.255.0.1", true, false}, {"10.255.1.1", false, true},
                        {"172.16.0.0", false, true},  {"172.31.255.255", false, true}, {"172.32.0.1", false, false},
                        {"172.15.0.1", false, false}, {"192.168.0.1", false, true},  {"192.169.0.1", false, false},
                        {"11.0.0.1", false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    // inet_pton fills the address in network byte order.
    in_addr a{};
    ::inet_pton(AF_INET, c.address, &a);
    EXPECT_EQ(is_loop_back(a), c.loopback);
    EXPECT_EQ(is_private_ip(a), c.is_private);
  }
}

}  // namespace
}  // namespace v2
}  // namespace env
}  // namespace kitbase
