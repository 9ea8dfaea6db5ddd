// libFuzzer target: answers of the local agent as the discovery library reads
// them (name lookups in both element forms, result-hash header lines, Base64
// key-value values).
#include <cstddef>
#include <cstdint>
#include <string>

#include "support/discovery/service_discovery.h"
#include "support/discovery/transport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 20)) return 0;
  const std::string text(reinterpret_cast<const char*>(data), size);
  rapidjson::Document doc;
  kitbase::consul::ParseAnswer(doc, text);
  if (!doc.HasParseError() && doc.IsArray()) {
    for (uint32_t i = 0; i < doc.Size() && i < 64; ++i) {
      try {
        kitbase::consul::load_service_node_from_lookup(doc, i);
      } catch (const kitbase::consul::ServiceDiscoveryException&) {
      }
      try {
        kitbase::consul::load_service_node(doc, i);
      } catch (const kitbase::consul::ServiceDiscoveryException&) {
      }
    }
  }
  std::string line = text;
  std::string hash;
  kitbase::consul::HeaderCallback(line.empty() ? nullptr : &line[0], 1, line.size(), &hash);
  if (!hash.empty() && !kitbase::consul::ValidResultHash(hash)) __builtin_trap();
  base64_decode(text);
  return 0;
}
