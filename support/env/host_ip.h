// The host's own IPv4 and IPv6 address, chosen once per process from its
// network interfaces: the first private, non-loopback IPv4 address and the
// first IPv6 address of the platform's internal prefix, on interfaces that are
// up and not loopback.
// Threads: the first call runs under the thread-safe initialisation of a
// function-local static; later calls only read.
#pragma once

#include <netinet/in.h>

#include <string>
#include <vector>

namespace kitbase {
namespace env {
namespace v2 {

// The address family asked for: 1 selects IPv6, any other value IPv4.
enum IPType : int { kIPV4 = 0, kIPV6 = 1 };

// The platform's internal IPv6 prefix (text form, compared case-sensitively).
constexpr const char* kInternalIPv6Prefix = "fdbd";

struct IP {
  std::string ipv4;
  std::string ipv6;
};

// One entry of the interface list, as getifaddrs reports it.
struct InterfaceAddress {
  unsigned flags = 0;  // IFF_UP, IFF_LOOPBACK, ...
  int family = AF_UNSPEC;  // AF_INET or AF_INET6; AF_UNSPEC for an entry without address
  in_addr v4{};
  in6_addr v6{};
};

// Address in network byte order: first octet 127.
bool is_loop_back(in_addr addr);
// 10.0.0.0/8, 172.16.0.0/12 or 192.168.0.0/16.
bool is_private_ip(in_addr addr);
// The choice over one interface list, in list order.
IP ChooseHostIP(const std::vector<InterfaceAddress>& interfaces);
// The chosen address of that family, empty when none was chosen.
std::string get_host_ip(IPType type);
// Makes get_host_ip choose from `interfaces` instead of the host's own list
// (call before its first use).
void SetInterfacesForTest(const std::vector<InterfaceAddress>& interfaces);

}  // namespace v2
}  // namespace env
}  // namespace kitbase
