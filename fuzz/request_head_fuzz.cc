// Fuzz target: the Prometheus endpoint's reading of request heads as they
// arrive in pieces. The first byte of the input picks the piece size; the
// rest is what the client sends. The head's end found piece by piece must be
// the one a search over the whole text finds, and POCO must read the head so
// found without anything but its own exceptions.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <sstream>
#include <string>
#include <string_view>

#include <Poco/Net/HTTPRequest.h>

#include "common/metrics/embedded_metrics/prometheus_endpoint.h"

namespace {

// The head's length in the text once blanks before the request line are left
// out; 0 when the text holds no empty line.
size_t WholeTextHeadSize(std::string_view text, std::string* kept) {
  const size_t start = text.find_first_not_of(" \t\r\n");
  *kept = start == std::string_view::npos ? std::string() : std::string(text.substr(start));
  for (size_t i = kept->find('\n'); i != std::string::npos; i = kept->find('\n', i + 1)) {
    if (kept->compare(i, 2, "\n\n") == 0) return i + 2;
    if (kept->compare(i, 3, "\n\r\n") == 0) return i + 3;
  }
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t piece = static_cast<size_t>(data[0] % 16) + 1;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);

  std::string bytes;
  size_t scanned = 0;
  size_t head = 0;
  size_t fed = 0;
  while (head == 0 && fed < text.size()) {
    const size_t n = std::min(piece, text.size() - fed);
    head = mirafs::embedded_metrics::TakeRequestBytes(bytes, scanned, text.data() + fed, n);
    fed += n;
  }

  std::string kept;
  const size_t expected = WholeTextHeadSize(text, &kept);
  if (head != expected) abort();
  if (head == 0) {
    if (bytes != kept) abort();
    return 0;
  }
  if (bytes.compare(0, head, kept, 0, head) != 0) abort();

  Poco::Net::HTTPRequest request;
  std::istringstream in(bytes.substr(0, head));
  try {
    request.read(in);
  } catch (const std::exception&) {
    // Answered 400 by the endpoint.
  }
  return 0;
}
