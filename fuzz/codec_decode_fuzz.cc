// libFuzzer target: metric wire packages of any version, as the codec's
// decoders, package checks and bucket parser meet them.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "support/codec/codec.h"
#include "support/codec/codec_tools.h"

namespace {

using namespace monitoring_commons::codec;  // NOLINT

// A package that decodes must encode again into one that decodes.
template <typename Tenant>
void DecodeAndReencode(const uint8_t* data, size_t size) {
  Unpack u(reinterpret_cast<const char*>(data), static_cast<int32_t>(size));
  Tenant tenant;
  if (!Decode(tenant, u)) return;
  ScopedPack pack;
  Encode(tenant, pack.pack());
  const std::string bytes = pack.bytes();
  Unpack again(bytes);
  Tenant back;
  if (!Decode(back, again) || back.metrics.size() != tenant.metrics.size()) std::abort();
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
  GetHistoBucketSize(histogram);
  return 0;
}
