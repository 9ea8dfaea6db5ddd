// Usage: mwctl <socket path> '<json request>'
// Prints the reply. Exit status: 0 when the reply's status code is OK; 1 when
// the exchange fails; 2 on a wrong command line; 3 when the reply's status
// code is anything but OK, or the reply carries none.
#include <cstring>
#include <iostream>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/sockline/client.h"

namespace {

constexpr int kNotOk = 3;

// The status code of a reply: the "code" of the first "status" object in it,
// depth first (every reply body holds one).
std::optional<nlohmann::json> StatusCode(const nlohmann::json& node) {
  if (node.is_object()) {
    const auto status = node.find("status");
    if (status != node.end() && status->is_object() && status->contains("code")) return (*status)["code"];
  }
  if (node.is_structured()) {
    for (const auto& child : node) {
      if (auto code = StatusCode(child)) return code;
    }
  }
  return std::nullopt;
}

bool IsOk(const nlohmann::json& code) { return code == "OK" || code == 200; }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: mwctl <socket path> '<json request>'" << std::endl;
    return 2;
  }
  sockline::BlockingClient client;
  sockline::BlockingClient::Options options;
  options.send_ms = 1000;
  options.recv_ms = 70000;  // a start request waits for its script
  if (!client.Start(argv[1], options)) {
    std::cerr << "mwctl: cannot connect to " << argv[1] << ": " << std::strerror(client.error()) << std::endl;
    return 1;
  }
  std::string reply;
  int rc = client.SendAndReceive(argv[2], &reply);
  if (rc != 0) {
    std::cerr << "mwctl: exchange failed: " << std::strerror(rc) << std::endl;
    return 1;
  }
  std::cout << reply << std::endl;
  const auto code = StatusCode(nlohmann::json::parse(reply, nullptr, false));
  if (!code) {
    std::cerr << "mwctl: the reply carries no status code" << std::endl;
    return kNotOk;
  }
  if (!IsOk(*code)) {
    std::cerr << "mwctl: the reply's status code is " << code->dump() << ", not OK" << std::endl;
    return kNotOk;
  }
  return 0;
}
