// libFuzzer target: metric wire packages of any version, as the codec's
// decoders, package checks and bucket parser meet them.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "support/codec/codec.h"
#include "support/codec/codec_tools.h"

namespace {

using namespace monitoring_commons::codec;  // NOLINT

template <typename Tenant>
std::string Encoded(const Tenant& tenant) {
  ScopedPack pack;
  Encode(tenant, pack.pack());
  return pack.bytes();
}

// A package that decodes encodes again into one that decodes whole, to the
// same records, and encodes once more to the very same bytes.
template <typename Tenant>
void DecodeAndReencode(const uint8_t* data, size_t size) {
  Unpack u(reinterpret_cast<const char*>(data), static_cast<int32_t>(size));
  Tenant tenant;
  if (!Decode(tenant, u)) return;
  const std::string bytes = Encoded(tenant);
  Unpack again(bytes);
  Tenant back;
  if (!Decode(back, again) || again.left() != 0 || back.metrics.size() != tenant.metrics.size()) std::abort();
  if (Encoded(back) != bytes) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 24)) return 0;
  Unpack u(reinterpret_cast<const char*>(data), static_cast<int32_t>(size));
  IsValidCodec(u);
  GetCodecVersion(u);
  GetPackageStatistic(u);
  u.Rewind();
  GetPackagesStatus(u);
  u.Rewind();
  GetPackageStatAtOnce(u);
  DecodeAndReencode<TenantInfoV2>(data, size);
  DecodeAndReencode<TenantInfoV3>(data, size);
  DecodeAndReencode<TenantInfoV4>(data, size);
  MetricInfoV2 histogram;
  histogram.metric_type = kMetricTypeHistogram;
  histogram.histogram_buckets.assign(reinterpret_cast<const char*>(data), size < 256 ? size : 256);
  try {
    GetHistoBucketSize(histogram);
  } catch (const std::invalid_argument&) {  // a token without a number
  } catch (const std::out_of_range&) {      // a bound outside the double range
  }
  return 0;
}
