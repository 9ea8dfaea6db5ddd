// Prints what the environment library makes of this process's environment, one
// "key=value" line each. Tests run it with an explicit environment.
// Usage: env_probe [--datacenter-file=PATH] [--proc-root=PATH] [--user=NAME] [--no-interfaces]
//                  [--port=N]... [--idc-of=DC]...
#include <iostream>
#include <string>
#include <vector>

#include "support/env/env.h"
#include "support/env/host_ip.h"

namespace {

// Booleans print as "1" or "0" so the tests compare plain digits; the kiln and stack lines join
// three flags into one string such as "110".
std::string Flag(bool v) { return v ? "1" : "0"; }

}  // namespace

int main(int argc, char** argv) {
  using kitbase::env::v2::Env;
  // Requested ports and data centres are only collected here and are looked up after the Env
  // exists, each printed on its own map_port_N or region_of_DC line.
  std::vector<int> ports;
  std::vector<std::string> idcs;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Returns the text after the prefix; it is only called once arg is known to start with that
    // prefix.
    auto value = [&](const char* prefix) { return arg.substr(std::string(prefix).size()); };
    // rfind(prefix, 0) == 0 is a starts-with test. Every override in this loop is applied before
    // Env::DefaultEnv() is first asked for below.
    if (arg.rfind("--datacenter-file=", 0) == 0) kitbase::env::v2::SetDataCenterFileForTest(value("--datacenter-file="));
    if (arg.rfind("--proc-root=", 0) == 0) kitbase::env::v2::SetProcRootForTest(value("--proc-root="));
    // A non-numeric port makes std::stoi throw, which ends the probe with a non-zero status that
    // the test reports.
    if (arg.rfind("--port=", 0) == 0) ports.push_back(std::stoi(value("--port=")));
    if (arg.rfind("--idc-of=", 0) == 0) idcs.push_back(value("--idc-of="));
    if (arg.rfind("--user=", 0) == 0) kitbase::env::v2::SetProcessUserForTest(value("--user="));
    // An empty list leaves no interfaces to take addresses from, so host addresses can come only
    // from the environment.
    if (arg == "--no-interfaces") kitbase::env::v2::SetInterfacesForTest({});
  }
  const Env& env = Env::DefaultEnv();
  std::cout << "svk=" << env.SVK() << "\n"
            << "idc=" << env.IDC() << "\n"
            << "keelos=" << Flag(env.InKeelos()) << "\n"
            << "trelk=" << Flag(env.InTrelk()) << "\n"
            << "network_mode=" << env.TrelkNetworkModeString() << "\n"
            << "ports=" << env.GetPortsMap().size() << "\n"
            << "kiln=" << Flag(env.IsKiln()) << Flag(env.IsKilnCN()) << Flag(env.IsKilnI18n()) << "\n"
            << "forge=" << Flag(env.IsForge()) << "\n"
            << "testing=" << Flag(env.IsTesting()) << "\n"
            << "edge=" << Flag(env.IsEdgeEnvironment()) << "\n"
            << "product=" << Flag(env.IsProduct()) << "\n"
            << "faas_timeout=" << env._KELPRUN_FUNC_TIMEOUT << "\n"
            << "faas_svk=" << env._KELPRUN_SVK << "\n"
            << "faas_mem=" << env._KELPRUN_MEM_LIMIT << "\n"
            << "mem_limit=" << env.MY_MEM_LIMIT << "\n"
            << "service_port=" << env.SERVICE_PORT << "\n"
            << "ipv6_enabled=" << Flag(env.TRELK_ENABLE_IPV6) << "\n"
            << "host_ipv4=" << env.HostIPV4() << "\n"
            << "host_ipv6=" << env.HostIPV6() << "\n"
            << "host_ip=" << env.HostIP() << "\n"
            << "stack=" << Flag(env.IsDualStack()) << Flag(env.IsIPV4Only()) << Flag(env.IsIPV6Only()) << "\n";
  // The tests expect -1 for a port with no mapping.
  for (int port : ports) std::cout << "map_port_" << port << "=" << env.GetTrelkMapPort(port) << "\n";
  for (const std::string& dc : idcs) {
    const auto it = env.datacenter_regions().find(dc);
    // An unknown data centre still prints its key with an empty value, so the test's lookup of
    // that key finds a line.
    std::cout << "region_of_" << dc << "=" << (it == env.datacenter_regions().end() ? "" : it->second) << "\n";
  }
  std::cout << "regions=" << env.datacenter_regions().size() << "\n";
  return 0;
}
