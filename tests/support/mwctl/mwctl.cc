// Usage: mwctl <socket path> '<json request>'
// Prints the reply; exits 1 when the exchange fails.
#include <cstring>
#include <iostream>
#include <string>

#include "platform/sockline/client.h"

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
  return 0;
}
