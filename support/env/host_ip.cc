// Host addresses from the network interfaces.
#include "support/env/host_ip.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>

#include <cstring>

namespace kitbase {
namespace env {
namespace v2 {

namespace {

// An entry counts only when its interface is up and is not a loopback interface, so an address on
// a down or loopback interface is skipped whatever it is.
bool Usable(const InterfaceAddress& a) { return (a.flags & IFF_UP) != 0 && (a.flags & IFF_LOOPBACK) == 0; }

std::vector<InterfaceAddress> ListInterfaces() {
  std::vector<InterfaceAddress> list;
  ifaddrs* head = nullptr;
  // When getifaddrs fails the list is empty, so ChooseHostIP finds nothing and both addresses read
  // as empty strings.
  if (::getifaddrs(&head) != 0) return list;
  for (const ifaddrs* it = head; it != nullptr; it = it->ifa_next) {
    InterfaceAddress a;
    a.flags = it->ifa_flags;
    if (it->ifa_addr != nullptr && it->ifa_addr->sa_family == AF_INET) {
      a.family = AF_INET;
      a.v4 = reinterpret_cast<const sockaddr_in*>(it->ifa_addr)->sin_addr;
    } else if (it->ifa_addr != nullptr && it->ifa_addr->sa_family == AF_INET6) {
      a.family = AF_INET6;
      a.v6 = reinterpret_cast<const sockaddr_in6*>(it->ifa_addr)->sin6_addr;
    }
    // Every entry is kept, including those with no address or another family; they stay AF_UNSPEC
    // and ChooseHostIP's family checks pass over them.
    list.push_back(a);
  }
  ::freeifaddrs(head);
  return list;
}

// Returned by reference so that SetInterfacesForTest can store the pointer that get_host_ip reads
// on its first call.
std::vector<InterfaceAddress>*& InterfacesForTest() {
  static std::vector<InterfaceAddress>* list = nullptr;
  return list;
}

}  // namespace

void SetInterfacesForTest(const std::vector<InterfaceAddress>& interfaces) {
  // The copy is heap-allocated and never freed; a later call replaces the pointer, but get_host_ip
  // reads it only once.
  InterfacesForTest() = new std::vector<InterfaceAddress>(interfaces);
}

bool is_loop_back(in_addr addr) { return (ntohl(addr.s_addr) >> 24) == 127; }

bool is_private_ip(in_addr addr) {
  const uint32_t a = ntohl(addr.s_addr);
  return (a >> 24) == 10 || (a >> 20) == ((172u << 4) | 1u) || (a >> 16) == ((192u << 8) | 168u);
}

IP ChooseHostIP(const std::vector<InterfaceAddress>& interfaces) {
  IP ip;
  const size_t prefix_len = std::strlen(kInternalIPv6Prefix);
  for (const InterfaceAddress& a : interfaces) {
    if (!Usable(a)) continue;
    char text[INET6_ADDRSTRLEN] = {};
    // The emptiness check keeps only the first qualifying address of each family in list order;
    // later ones are ignored.
    if (a.family == AF_INET && ip.ipv4.empty()) {
      if (!is_loop_back(a.v4) && is_private_ip(a.v4) && ::inet_ntop(AF_INET, &a.v4, text, sizeof text) != nullptr) {
        ip.ipv4 = text;
      }
    } else if (a.family == AF_INET6 && ip.ipv6.empty()) {
      // The prefix is compared on inet_ntop's text, so the match depends on how that text spells
      // the address, not on its bits.
      if (::inet_ntop(AF_INET6, &a.v6, text, sizeof text) != nullptr && std::strlen(text) >= prefix_len &&
          std::strncmp(text, kInternalIPv6Prefix, prefix_len) == 0) {
        ip.ipv6 = text;
      }
    }
  }
  return ip;
}

std::string get_host_ip(IPType type) {
  // Never destroyed: callers may ask during shutdown.
  static const IP* chosen =
      new IP(ChooseHostIP(InterfacesForTest() != nullptr ? *InterfacesForTest() : ListInterfaces()));
  // Any type other than kIPV6 returns the IPv4 address.
  return type == kIPV6 ? chosen->ipv6 : chosen->ipv4;
}

}  // namespace v2
}  // namespace env
}  // namespace kitbase
