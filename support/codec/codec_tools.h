// Tools around the metric wire codec: FNV-1a hashes, metric type names,
// histogram bucket text, package checks, status and statistics read without a
// full decode, and printers to standard output.
// Threads: any thread; the two lookup tables are built once and kept until exit.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "support/codec/codec.h"

namespace monitoring_commons {
namespace codec {

constexpr uint32_t kFnv32Basis = 0x811c9dc5u;
constexpr uint32_t kFnv32Prime = 16777619u;
constexpr uint64_t kFnv64Basis = 0xcbf29ce484222325ULL;
constexpr uint64_t kFnv64Prime = 0x100000001b3ULL;
constexpr int8_t kMetricTypeHistogram = 6;
// The three low bits of `flags` that mark a complete package.
constexpr uint32_t kCompleteFlags = 0x7;

// FNV-1a. The string forms start from `seed`; the list forms start from the
// offset basis and fold every byte with nothing between items.
uint32_t StrFNVHash(const std::string& s, uint32_t seed);
uint32_t StrVecFNVHash(const std::vector<std::string>& strings);
uint32_t TagVecFNVHash(const std::vector<TagKV>& tags);
uint64_t StrFNVHash64(const std::string& s, uint64_t seed);
uint64_t StrVecFNVHash64(const std::vector<std::string>& strings);
uint64_t TagVecFNVHash64(const std::vector<TagKV>& tags);

// "gauge", "counter", "histogram", ...; "unknown" for any code outside 0..8.
const std::string& ConvertMetricTypeToStr(int8_t type);

// Bucket bounds as text: every bound in fixed notation with six decimals,
// followed by "#". Only 0-9 . - # are allowed; a text with any other character
// is reported on standard error and gives an empty list. Text after the last
// "#" is not converted. A token without a leading number throws
// std::invalid_argument, one outside the double range std::out_of_range (both
// from std::stod).
std::vector<double> ConvHistoStrToBuckets(const std::string& text);
std::string ConvHistoBucketsToStr(const std::vector<double>& buckets);
// For a histogram record: its number of bounds plus 2; 0 for other types.
template <typename MetricInfo>
uint64_t GetHistoBucketSize(const MetricInfo& metric);
template <>
uint64_t GetHistoBucketSize<MetricInfoV2>(const MetricInfoV2& metric);

// Package checks. They read the magic at the cursor, everything else from the
// start of the package. IsValidCodec and GetCodecVersion put the cursor back
// at the start; the others leave it where their reading ended.
bool IsValidCodec(Unpack& unpack);
// The version byte, 0 when it is missing or the magic does not match.
uint8_t GetCodecVersion(Unpack& unpack);
// (metric records, series): from the header for version 4, by scanning the
// records for versions 2 and 3; (0, 0) for anything else.
std::pair<int64_t, int64_t> GetPackageStatistic(Unpack& unpack);

// Package status: 0 complete, 1 no timestamp (versions 2 and 3), 2 incomplete
// flags (versions 2 and 3), 3 not a package, undecodable header, or (version 4)
// incomplete flags. Paired with the tenant's name.
std::pair<uint8_t, std::string> PackagesStatus(TenantHeaderV2& header, Unpack& unpack);
std::pair<uint8_t, std::string> PackagesStatus(TenantHeaderV3& header, Unpack& unpack);
std::pair<uint8_t, std::string> PackagesStatus(TenantHeaderV4& header, Unpack& unpack);
std::pair<uint8_t, std::string> GetPackagesStatus(Unpack& unpack);

struct PackageStat {
  uint8_t status = 3;
  uint8_t codec_version = kCodecVersion2;
  uint32_t body_offset = 0;
  int64_t metric_num = 0;
  int64_t series_num = 0;
  std::string tenant = "default";
};
PackageStat GetPackageStatAtOnce(Unpack& unpack);

// Printers. Each call formats into its own stream and writes the text to
// standard output, so no stream flag outlives the call. hash_code and
// series_id carry an explicit sign; values are fixed with 16 decimals.
void CodecPrint();
void CodecPrint(const CodecHeader& v);
void CodecPrint(const TenantHeaderV2& v);
void CodecPrint(const TenantHeaderV3& v);
void CodecPrint(const TenantHeaderV4& v);
void CodecPrint(const TenantInfoV2& v);
void CodecPrint(const TenantInfoV3& v);
void CodecPrint(const TenantInfoV4& v);
void CodecPrint(const MetricInfoV2& v);
void CodecPrint(const MetricInfoV3& v);
void CodecPrint(const MetricInfoV4& v);
void CodecPrint(const SeriesV2& v);
void CodecPrint(const SeriesV3& v, const std::vector<FieldInfo>& fields);
void CodecPrint(const SeriesV4& v, const std::vector<FieldInfo>& fields);
void CodecPrint(const FieldInfo& v);
void CodecPrint(const TagKV& v);
void CodecPrint(const VariantValue& v, int8_t type);
void CodecPrint(const SeriesValueV3& v, int8_t type);
void ConsolePrint(const TenantInfoV2& v);
void ConsolePrint(const TenantInfoV3& v);
void ConsolePrint(const TenantInfoV4& v);

}  // namespace codec
}  // namespace monitoring_commons
