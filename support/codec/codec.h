// The metric wire codec: one tenant's batch of metrics as a self-describing
// binary package (versions 2, 3 and 4), the growable writer Pack and the
// bounded reader Unpack.
//
// All multi-byte fields are little-endian and packed. Encoders append and have
// no failure result (a value they cannot write is reported on standard error
// and left out so that the package stays consistent); decoders return false at
// the first field that does not fit and never read outside the package.
// Threads: no state is kept between calls; a Pack, an Unpack and the records
// passed in are used by one thread at a time.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace monitoring_commons {
namespace codec {

// Limits and constants of the format.
constexpr uint64_t kCodecMagic = 0x74616c6c79687562ULL;
constexpr uint8_t kCodecVersion2 = 2;
constexpr uint8_t kCodecVersion3 = 3;
constexpr uint8_t kCodecVersion4 = 4;
constexpr int8_t kCodecValueDouble = 0;
constexpr int8_t kCodecValueInt64 = 1;
// Bytes of a tenant header before its strings, per version.
constexpr uint32_t kTenantHeaderV2FixedBytes = 34;
constexpr uint32_t kTenantHeaderV3FixedBytes = 38;
constexpr uint32_t kTenantHeaderV4FixedBytes = 50;
// Offsets of the fields the package encoder patches after the records.
constexpr uint32_t kBodyOffsetAt = 9;
constexpr uint32_t kBodyLenAt = 13;
constexpr uint32_t kMetricNumV3At = 34;
constexpr uint32_t kMetricNumV4At = 42;
constexpr uint32_t kSeriesNumV4At = 46;
// The writer grows its block in multiples of this many bytes.
constexpr uint32_t kPackGrowStep = 64;
// The record-list decoder reserves room for this many records up front.
constexpr size_t kReserveMetrics = 1024;

extern const char* const kCodecAccountID;  // "account_id"
extern const char* const kCodecProjectID;  // "project_id"

// The writer. The bytes written are [data, cursor). The block comes from the C
// allocator (malloc/realloc); whoever owns a Pack frees `data` with free(), for
// example through ScopedPack. A block that cannot grow throws std::bad_alloc
// (a package over 2 GiB throws std::length_error).
struct Pack {
  char* data = nullptr;
  char* cursor = nullptr;
  uint32_t capacity = 0;

  uint32_t size() const { return static_cast<uint32_t>(cursor - data); }
  // Appends the u32 length and the bytes of `s`.
  void EncodeString(const std::string& s);
};

// A Pack that frees its block when it goes away.
class ScopedPack {
 public:
  ScopedPack() = default;
  ~ScopedPack();
  ScopedPack(const ScopedPack&) = delete;
  ScopedPack& operator=(const ScopedPack&) = delete;
  Pack& pack() { return pack_; }
  std::string bytes() const { return std::string(pack_.data, pack_.cursor); }
  // Forgets what was written but keeps the block.
  void Rewind() { pack_.cursor = pack_.data; }

 private:
  Pack pack_;
};

// The reader. It does not own the bytes: [data, data + size) is the package.
struct Unpack {
  const char* data = nullptr;
  const char* cursor = nullptr;
  int32_t size = 0;

  Unpack() = default;
  Unpack(const char* bytes, int32_t length) : data(bytes), cursor(bytes), size(length) {}
  explicit Unpack(const std::string& bytes)
      : data(bytes.data()), cursor(bytes.data()), size(static_cast<int32_t>(bytes.size())) {}

  // Bytes between the cursor and the end of the package (never negative).
  int64_t left() const { return static_cast<int64_t>(size) - (cursor - data); }
  int64_t offset() const { return cursor - data; }
  void Rewind() { cursor = data; }
  // A double array: the count, then that many f64, appended to `out`.
  bool DecodeDoubleArray(std::vector<double>& out);
};

struct CodecHeader {
  uint64_t magic_code = kCodecMagic;
  uint8_t codec_version = kCodecVersion2;
};

struct TenantHeaderV2 {
  uint64_t magic_code = kCodecMagic;
  uint8_t codec_version = kCodecVersion2;
  uint32_t body_offset = 0;
  uint32_t body_len = 0;
  uint8_t body_compress_strategy = 0;
  uint32_t body_compress_len = 0;
  uint64_t timestamp = 0;
  uint32_t flags = 0;
  std::string tenant;
  std::string sdk_version;
};

struct TenantHeaderV3 {
  uint64_t magic_code = kCodecMagic;
  uint8_t codec_version = kCodecVersion3;
  uint32_t body_offset = 0;
  uint32_t body_len = 0;
  uint8_t body_compress_strategy = 0;
  uint32_t body_compress_len = 0;
  uint64_t timestamp = 0;
  uint32_t flags = 0;
  int32_t metric_num = 0;
  std::string tenant;
  std::string account_id;
  std::string project_id;
  std::string sdk_version;
};

struct TenantHeaderV4 {
  uint64_t magic_code = kCodecMagic;
  uint8_t codec_version = kCodecVersion4;
  uint32_t body_offset = 0;
  uint32_t body_len = 0;
  uint8_t body_compress_strategy = 0;
  uint32_t body_compress_len = 0;
  uint64_t client_ts = 0;
  uint64_t gateway_ts = 0;
  uint32_t flags = 0;
  int32_t metric_num = 0;
  int32_t sereis_num = 0;  // the wire name of the total series count
  std::string tenant;
  std::vector<std::string> tenant_tags;
  std::string sdk_version;
};

struct TagKV {
  std::string key;
  std::string value;
};

struct FieldInfo {
  std::string name;
  int8_t type = kCodecValueDouble;
};

// 8 bytes holding a double (type 0) or a signed 64-bit integer (type 1).
union VariantValue {
  double d;
  int64_t i;
  VariantValue() : i(0) {}
};

struct SeriesValueV3 {
  uint32_t has_value = 0;  // not 0 when `value` is present
  VariantValue value;
};

struct SeriesV2 {
  uint32_t series_id = 0;
  std::vector<TagKV> tags;
  std::vector<double> values;
};

struct SeriesV3 {
  uint32_t series_id = 0;
  std::vector<TagKV> tags;
  std::vector<SeriesValueV3> values;
};

struct SeriesV4 {
  uint32_t series_id = 0;
  std::vector<TagKV> tags;
  std::vector<int32_t> field_idx;  // sparse form only: the field of each value
  std::vector<SeriesValueV3> values;
};

struct MetricInfoV2 {
  int32_t metric_len = 0;
  int32_t series_num = 0;
  int8_t metric_type = 0;
  uint32_t hash_code = 0;
  std::string metric_name;
  std::string histogram_buckets;
  std::vector<SeriesV2> series;
};

struct MetricInfoV3 {
  int32_t metric_len = 0;
  int32_t series_num = 0;
  int8_t metric_type = 0;
  uint32_t hash_code = 0;
  std::string metric_name;
  std::vector<FieldInfo> fields;
  std::vector<SeriesV3> series;
};

struct MetricInfoV4 {
  int32_t metric_len = 0;
  int32_t series_num = 0;
  int8_t metric_type = 0;
  uint32_t hash_code = 0;
  uint64_t metric_timestamp = 0;
  std::string metric_name;
  std::vector<FieldInfo> fields;
  std::vector<SeriesV4> series;
};

struct TenantInfoV2 : TenantHeaderV2 {
  std::vector<MetricInfoV2> metrics;
};
struct TenantInfoV3 : TenantHeaderV3 {
  std::vector<MetricInfoV3> metrics;
};
struct TenantInfoV4 : TenantHeaderV4 {
  std::vector<MetricInfoV4> metrics;
};

// Encoders: append to `pack`. Tenant headers and whole packages patch offsets
// counted from the start of the block, so they are written into an empty Pack.
void Encode();
void Encode(const CodecHeader& header, Pack& pack);
void Encode(const TenantHeaderV2& header, Pack& pack);
void Encode(const TenantHeaderV3& header, Pack& pack);
void Encode(const TenantHeaderV4& header, Pack& pack);
void Encode(const TenantInfoV2& tenant, Pack& pack);
void Encode(const TenantInfoV3& tenant, Pack& pack);
void Encode(const TenantInfoV4& tenant, Pack& pack);
void Encode(const MetricInfoV2& metric, Pack& pack);
void Encode(const MetricInfoV3& metric, Pack& pack);
void Encode(const MetricInfoV4& metric, Pack& pack);
void Encode(const SeriesV2& series, Pack& pack);
void Encode(const SeriesV3& series, const std::vector<FieldInfo>& fields, Pack& pack);
void Encode(const SeriesV4& series, const std::vector<FieldInfo>& fields, Pack& pack);
void Encode(const SeriesValueV3& value, int8_t type, Pack& pack);
void Encode(const VariantValue& value, int8_t type, Pack& pack);
void Encode(const FieldInfo& field, Pack& pack);
void Encode(const TagKV& tag, Pack& pack);

// Decoders: read at the cursor and leave it after what they read; true on
// success. What was decoded before a failure stays in the target.
bool Decode();
bool Decode(CodecHeader& header, Unpack& unpack);
bool Decode(TenantHeaderV2& header, Unpack& unpack);
bool Decode(TenantHeaderV3& header, Unpack& unpack);
bool Decode(TenantHeaderV4& header, Unpack& unpack);
bool Decode(TenantInfoV2& tenant, Unpack& unpack);
bool Decode(TenantInfoV3& tenant, Unpack& unpack);
bool Decode(TenantInfoV4& tenant, Unpack& unpack);
bool Decode(MetricInfoV2& metric, Unpack& unpack);
bool Decode(MetricInfoV3& metric, Unpack& unpack);
bool Decode(MetricInfoV4& metric, Unpack& unpack);
// Metric records from the cursor, appended, until their stated lengths use up
// the package (a record stating more than it holds ends the list early).
template <typename MetricInfo>
bool Decode(std::vector<MetricInfo>& metrics, Unpack& unpack);
bool Decode(SeriesV2& series, Unpack& unpack);
bool Decode(SeriesV3& series, const std::vector<FieldInfo>& fields, Unpack& unpack);
bool Decode(SeriesV4& series, const std::vector<FieldInfo>& fields, Unpack& unpack);
bool Decode(SeriesValueV3& value, int8_t type, Unpack& unpack);
bool Decode(VariantValue& value, int8_t type, Unpack& unpack);
bool Decode(FieldInfo& field, Unpack& unpack);
bool Decode(TagKV& tag, Unpack& unpack);

extern template bool Decode<MetricInfoV2>(std::vector<MetricInfoV2>&, Unpack&);
extern template bool Decode<MetricInfoV3>(std::vector<MetricInfoV3>&, Unpack&);
extern template bool Decode<MetricInfoV4>(std::vector<MetricInfoV4>&, Unpack&);

}  // namespace codec
}  // namespace monitoring_commons
