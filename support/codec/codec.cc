// Encoders and decoders of the metric wire codec.
#include "support/codec/codec.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the codec copies little-endian fields as they are");

namespace monitoring_commons {
namespace codec {

const char* const kCodecAccountID = "account_id";
const char* const kCodecProjectID = "project_id";

namespace {

// Smallest wire size of one element of each counted list: what a count read
// from the package must leave room for before any list is sized.
constexpr int64_t kMinTagBytes = 8;         // two empty strings
constexpr int64_t kMinFieldBytes = 5;       // empty name, type byte
constexpr int64_t kMinValueBytes = 4;       // presence word of an absent value
constexpr int64_t kMinFieldIdxBytes = 4;
constexpr int64_t kMinStringBytes = 4;
constexpr int64_t kMinSeriesV2Bytes = 12;   // id, tag count, value count
constexpr int64_t kMinSeriesV3Bytes = 12;
constexpr int64_t kMinSeriesV4Bytes = 16;   // id, tag count, index count, value count
// Largest package the writer builds: counts and lengths are read back as
// signed 32-bit values.
constexpr uint64_t kMaxPackBytes = 0x7fffffffULL;

void Report(const char* what) { std::fprintf(stderr, "%s\n", what); }

bool SupportedType(int8_t type) { return type == kCodecValueDouble || type == kCodecValueInt64; }

// Grows the block for n more bytes: in multiples of kPackGrowStep and at
// least doubling, so a package of n bytes costs O(log n) reallocations.
[[gnu::noinline]] void Grow(Pack& p, uint64_t n) {
  const uint64_t used = static_cast<uint64_t>(p.cursor - p.data);
  const uint64_t need = used + n;
  if (need > kMaxPackBytes) throw std::length_error("codec package over 2 GiB");
  uint64_t cap = std::max<uint64_t>(uint64_t{p.capacity} * 2, uint64_t{p.capacity} + kPackGrowStep);
  cap = std::max(cap, need + 1);
  cap = (cap + kPackGrowStep - 1) / kPackGrowStep * kPackGrowStep;
  cap = std::min<uint64_t>(cap, kMaxPackBytes + 1);
  void* grown = std::realloc(p.data, cap);
  if (grown == nullptr) throw std::bad_alloc();
  p.data = static_cast<char*>(grown);
  p.cursor = p.data + used;
  p.capacity = static_cast<uint32_t>(cap);
}

// Makes room for n more bytes (grows while the room is n bytes or less).
inline void Reserve(Pack& p, uint64_t n) {
  const uint64_t used = static_cast<uint64_t>(p.cursor - p.data);
  if (__builtin_expect(p.capacity - used > n && p.capacity > used, 1)) return;
  Grow(p, n);
}

void PutBytes(Pack& p, const void* bytes, size_t n) {
  Reserve(p, n);
  std::memcpy(p.cursor, bytes, n);
  p.cursor += n;
}

template <typename T>
void Put(Pack& p, T value) {
  PutBytes(p, &value, sizeof value);
}

void PutCount(Pack& p, size_t count) { Put<uint32_t>(p, static_cast<uint32_t>(count)); }

void PatchU32(Pack& p, uint32_t offset, uint32_t value) { std::memcpy(p.data + offset, &value, sizeof value); }

bool GetBytes(Unpack& u, void* out, int64_t n) {
  if (n < 0 || n > u.left()) return false;
  std::memcpy(out, u.cursor, static_cast<size_t>(n));
  u.cursor += n;
  return true;
}

template <typename T>
bool Get(Unpack& u, T& out) {
  return GetBytes(u, &out, sizeof out);
}

// A count of elements of at least `min_bytes` each: not negative, and all of
// them fit in what is left of the package.
bool GetCount(Unpack& u, int64_t min_bytes, int32_t& count) {
  if (!Get(u, count) || count < 0) return false;
  return static_cast<int64_t>(count) * min_bytes <= u.left();
}

bool GetString(Unpack& u, std::string& out) {
  int32_t len = 0;
  if (!Get(u, len) || len < 0 || len > u.left()) return false;
  out.assign(u.cursor, static_cast<size_t>(len));
  u.cursor += len;
  return true;
}

void PutTags(Pack& p, const std::vector<TagKV>& tags) {
  PutCount(p, tags.size() * 2);
  for (const TagKV& tag : tags) Encode(tag, p);
}

// Half the tag-string count, rounded down: an odd count leaves its last string
// to be read as the next field.
bool GetTags(Unpack& u, std::vector<TagKV>& tags) {
  int32_t strings = 0;
  if (!Get(u, strings) || strings < 0) return false;
  const int32_t count = strings / 2;
  if (static_cast<int64_t>(count) * kMinTagBytes > u.left()) return false;
  tags.resize(static_cast<size_t>(count));
  for (TagKV& tag : tags) {
    if (!Decode(tag, u)) return false;
  }
  return true;
}

void PutFields(Pack& p, const std::vector<FieldInfo>& fields) {
  PutCount(p, fields.size());
  for (const FieldInfo& field : fields) Encode(field, p);
}

bool GetFields(Unpack& u, std::vector<FieldInfo>& fields) {
  int32_t count = 0;
  if (!GetCount(u, kMinFieldBytes, count)) return false;
  fields.resize(static_cast<size_t>(count));
  for (FieldInfo& field : fields) {
    if (!Decode(field, u)) return false;
  }
  return true;
}

// Values typed by `type_of(i)`.
template <typename TypeOf>
void PutValues(Pack& p, const std::vector<SeriesValueV3>& values, TypeOf type_of) {
  PutCount(p, values.size());
  for (size_t i = 0; i < values.size(); ++i) Encode(values[i], type_of(i), p);
}

template <typename TypeOf>
bool GetValues(Unpack& u, std::vector<SeriesValueV3>& values, size_t count, TypeOf type_of) {
  values.resize(count);
  for (size_t i = 0; i < count; ++i) {
    if (!Decode(values[i], type_of(i), u)) return false;
  }
  return true;
}

int8_t Double(size_t) { return kCodecValueDouble; }

// Series and metric records of each version, with their field lists.
template <typename Series>
bool GetSeriesList(Unpack& u, int32_t count, int64_t min_bytes, const std::vector<FieldInfo>& fields,
                   std::vector<Series>& series) {
  if (count < 0 || static_cast<int64_t>(count) * min_bytes > u.left()) return false;
  series.resize(static_cast<size_t>(count));
  for (Series& s : series) {
    if (!Decode(s, fields, u)) return false;
  }
  return true;
}

bool GetSeriesList(Unpack& u, int32_t count, std::vector<SeriesV2>& series) {
  if (count < 0 || static_cast<int64_t>(count) * kMinSeriesV2Bytes > u.left()) return false;
  series.resize(static_cast<size_t>(count));
  for (SeriesV2& s : series) {
    if (!Decode(s, u)) return false;
  }
  return true;
}

// Writes a metric record: a length placeholder, the body, then the length.
template <typename Body>
void PutMetric(Pack& p, Body body) {
  const uint32_t start = p.size();
  Put<uint32_t>(p, 0);
  body();
  PatchU32(p, start, p.size() - start);
}

// Reads a metric record whose stated length fits in what is left of the
// package. The fields are read up to the end of the package: the stated length
// only steers the record-list decoder.
template <typename Body>
bool GetMetric(Unpack& u, int32_t& metric_len, Body body) {
  const int64_t available = u.left();
  if (!Get(u, metric_len)) return false;
  if (metric_len > available) {
    Report("invalid metric length.");
    return false;
  }
  return body(u);
}

template <typename Header>
void PutHeaderStart(Pack& p, const Header& h) {
  Put(p, h.magic_code);
  Put(p, h.codec_version);
  Put<uint32_t>(p, 0);  // body_offset, patched below
  Put(p, h.body_len);
  Put(p, h.body_compress_strategy);
  Put(p, h.body_compress_len);
}

template <typename Header>
bool GetHeaderStart(Unpack& u, Header& h) {
  return Get(u, h.magic_code) && Get(u, h.codec_version) && Get(u, h.body_offset) && Get(u, h.body_len) &&
         Get(u, h.body_compress_strategy) && Get(u, h.body_compress_len);
}

// body_offset is the header's length as written.
void PatchBodyOffset(Pack& p) { PatchU32(p, kBodyOffsetAt, p.size()); }

template <typename Tenant>
uint32_t PutRecords(Pack& p, const Tenant& tenant, uint64_t* series) {
  const uint32_t start = p.size();
  *series = 0;
  for (const auto& metric : tenant.metrics) {
    Encode(metric, p);
    *series += metric.series.size();
  }
  const uint32_t body_len = p.size() - start;
  PatchU32(p, kBodyLenAt, body_len);
  return body_len;
}

}  // namespace

ScopedPack::~ScopedPack() { std::free(pack_.data); }

void Pack::EncodeString(const std::string& s) {
  Reserve(*this, uint64_t{4} + s.size());
  const uint32_t len = static_cast<uint32_t>(s.size());
  std::memcpy(cursor, &len, sizeof len);
  std::memcpy(cursor + sizeof len, s.data(), s.size());
  cursor += sizeof len + s.size();
}

bool Unpack::DecodeDoubleArray(std::vector<double>& out) {
  int32_t count = 0;
  if (!GetCount(*this, sizeof(double), count)) return false;
  out.reserve(out.size() + static_cast<size_t>(count));
  for (int32_t i = 0; i < count; ++i) {
    double v;
    if (!Get(*this, v)) return false;
    out.push_back(v);
  }
  return true;
}

void Encode() {}
bool Decode() { return false; }

void Encode(const CodecHeader& header, Pack& pack) {
  Put(pack, header.magic_code);
  Put(pack, header.codec_version);
}

bool Decode(CodecHeader& header, Unpack& unpack) {
  return Get(unpack, header.magic_code) && Get(unpack, header.codec_version);
}

void Encode(const TagKV& tag, Pack& pack) {
  pack.EncodeString(tag.key);
  pack.EncodeString(tag.value);
}

bool Decode(TagKV& tag, Unpack& unpack) { return GetString(unpack, tag.key) && GetString(unpack, tag.value); }

void Encode(const FieldInfo& field, Pack& pack) {
  pack.EncodeString(field.name);
  Put(pack, field.type);
}

bool Decode(FieldInfo& field, Unpack& unpack) { return GetString(unpack, field.name) && Get(unpack, field.type); }

void Encode(const VariantValue& value, int8_t type, Pack& pack) {
  if (!SupportedType(type)) {
    Report("codec unsupported type");
    return;
  }
  Put(pack, value.i);
}

bool Decode(VariantValue& value, int8_t type, Unpack& unpack) {
  if (!SupportedType(type)) {
    Report("codec unsupported type");
    return false;
  }
  return Get(unpack, value.i);
}

// A present value of an unsupported type goes out as absent, so the package
// keeps one presence word per counted value.
void Encode(const SeriesValueV3& value, int8_t type, Pack& pack) {
  if (value.has_value == 0) {
    Put(pack, value.has_value);
    return;
  }
  if (!SupportedType(type)) {
    Report("codec unsupported type");
    Put<uint32_t>(pack, 0);
    return;
  }
  // Presence word and value in one step.
  Reserve(pack, 12);
  std::memcpy(pack.cursor, &value.has_value, 4);
  std::memcpy(pack.cursor + 4, &value.value.i, 8);
  pack.cursor += 12;
}

bool Decode(SeriesValueV3& value, int8_t type, Unpack& unpack) {
  if (!Get(unpack, value.has_value)) return false;
  return value.has_value == 0 || Decode(value.value, type, unpack);
}

void Encode(const SeriesV2& series, Pack& pack) {
  Put(pack, series.series_id);
  PutTags(pack, series.tags);
  PutCount(pack, series.values.size());
  for (double v : series.values) Put(pack, v);
}

bool Decode(SeriesV2& series, Unpack& unpack) {
  return Get(unpack, series.series_id) && GetTags(unpack, series.tags) && unpack.DecodeDoubleArray(series.values);
}

void Encode(const SeriesV3& series, const std::vector<FieldInfo>& fields, Pack& pack) {
  Put(pack, series.series_id);
  PutTags(pack, series.tags);
  if (fields.empty()) {
    PutValues(pack, series.values, Double);
  } else if (series.values.size() == fields.size()) {
    PutValues(pack, series.values, [&](size_t i) { return fields[i].type; });
  } else {
    Report("codec value count mismatch");
    PutCount(pack, 0);
  }
}

bool Decode(SeriesV3& series, const std::vector<FieldInfo>& fields, Unpack& unpack) {
  int32_t count = 0;
  if (!Get(unpack, series.series_id) || !GetTags(unpack, series.tags) ||
      !GetCount(unpack, kMinValueBytes, count)) {
    return false;
  }
  if (fields.empty()) return GetValues(unpack, series.values, static_cast<size_t>(count), Double);
  if (static_cast<size_t>(count) != fields.size()) return false;
  return GetValues(unpack, series.values, fields.size(), [&](size_t i) { return fields[i].type; });
}

void Encode(const SeriesV4& series, const std::vector<FieldInfo>& fields, Pack& pack) {
  Put(pack, series.series_id);
  PutTags(pack, series.tags);
  if (fields.empty()) {
    PutCount(pack, 0);
    PutValues(pack, series.values, Double);
    return;
  }
  if (series.values.size() == fields.size()) {
    PutCount(pack, 0);
    PutValues(pack, series.values, [&](size_t i) { return fields[i].type; });
    return;
  }
  const bool indexes_fit =
      series.field_idx.size() == series.values.size() &&
      std::all_of(series.field_idx.begin(), series.field_idx.end(),
                  [&](int32_t idx) { return idx >= 0 && static_cast<size_t>(idx) < fields.size(); });
  if (!indexes_fit) {
    // An empty sparse series: the values cannot be typed.
    Report("codec invalid field index");
    PutCount(pack, 0);
    PutCount(pack, 0);
    return;
  }
  PutCount(pack, series.field_idx.size());
  for (int32_t idx : series.field_idx) Put(pack, idx);
  PutValues(pack, series.values, [&](size_t i) { return fields[series.field_idx[i]].type; });
}

bool Decode(SeriesV4& series, const std::vector<FieldInfo>& fields, Unpack& unpack) {
  int32_t k = 0;
  if (!Get(unpack, series.series_id) || !GetTags(unpack, series.tags) ||
      !GetCount(unpack, kMinFieldIdxBytes, k)) {
    return false;
  }
  series.field_idx.resize(static_cast<size_t>(k));
  for (int32_t& idx : series.field_idx) {
    if (!Get(unpack, idx)) return false;
  }
  int32_t c = 0;
  if (!GetCount(unpack, kMinValueBytes, c)) return false;
  // Without fields every value is a double, whatever indexes came along.
  if (fields.empty()) return GetValues(unpack, series.values, static_cast<size_t>(c), Double);
  if (static_cast<size_t>(c) == fields.size()) {
    return GetValues(unpack, series.values, fields.size(), [&](size_t i) { return fields[i].type; });
  }
  // The sparse form holds one value per field index, whatever the value count.
  if (static_cast<int64_t>(k) * kMinValueBytes > unpack.left()) return false;
  for (int32_t idx : series.field_idx) {
    if (idx < 0 || static_cast<size_t>(idx) >= fields.size()) return false;
  }
  return GetValues(unpack, series.values, static_cast<size_t>(k),
                   [&](size_t i) { return fields[series.field_idx[i]].type; });
}

void Encode(const MetricInfoV2& m, Pack& pack) {
  PutMetric(pack, [&] {
    PutCount(pack, m.series.size());
    Put(pack, m.metric_type);
    Put(pack, m.hash_code);
    pack.EncodeString(m.metric_name);
    pack.EncodeString(m.histogram_buckets);
    for (const SeriesV2& s : m.series) Encode(s, pack);
  });
}

bool Decode(MetricInfoV2& m, Unpack& unpack) {
  return GetMetric(unpack, m.metric_len, [&](Unpack& r) {
    return Get(r, m.series_num) && Get(r, m.metric_type) && Get(r, m.hash_code) && GetString(r, m.metric_name) &&
           GetString(r, m.histogram_buckets) && GetSeriesList(r, m.series_num, m.series);
  });
}

void Encode(const MetricInfoV3& m, Pack& pack) {
  PutMetric(pack, [&] {
    PutCount(pack, m.series.size());
    Put(pack, m.metric_type);
    Put(pack, m.hash_code);
    pack.EncodeString(m.metric_name);
    PutFields(pack, m.fields);
    for (const SeriesV3& s : m.series) Encode(s, m.fields, pack);
  });
}

bool Decode(MetricInfoV3& m, Unpack& unpack) {
  return GetMetric(unpack, m.metric_len, [&](Unpack& r) {
    return Get(r, m.series_num) && Get(r, m.metric_type) && Get(r, m.hash_code) && GetString(r, m.metric_name) &&
           GetFields(r, m.fields) && GetSeriesList(r, m.series_num, kMinSeriesV3Bytes, m.fields, m.series);
  });
}

void Encode(const MetricInfoV4& m, Pack& pack) {
  PutMetric(pack, [&] {
    PutCount(pack, m.series.size());
    Put(pack, m.metric_type);
    Put(pack, m.hash_code);
    Put(pack, m.metric_timestamp);
    pack.EncodeString(m.metric_name);
    PutFields(pack, m.fields);
    for (const SeriesV4& s : m.series) Encode(s, m.fields, pack);
  });
}

bool Decode(MetricInfoV4& m, Unpack& unpack) {
  return GetMetric(unpack, m.metric_len, [&](Unpack& r) {
    return Get(r, m.series_num) && Get(r, m.metric_type) && Get(r, m.hash_code) && Get(r, m.metric_timestamp) &&
           GetString(r, m.metric_name) && GetFields(r, m.fields) &&
           GetSeriesList(r, m.series_num, kMinSeriesV4Bytes, m.fields, m.series);
  });
}

// The records run until the stated lengths have used up the package. A record
// stating more than it holds ends the list early (the rest is ignored); one
// stating less makes the next record start inside it. Every record read moves
// the cursor forward, so the loop ends.
template <typename MetricInfo>
bool Decode(std::vector<MetricInfo>& metrics, Unpack& unpack) {
  if (metrics.capacity() < kReserveMetrics) metrics.reserve(kReserveMetrics);
  int64_t remaining = unpack.left();
  while (remaining >= 1) {
    metrics.emplace_back();
    if (!Decode(metrics.back(), unpack)) return false;
    remaining -= metrics.back().metric_len;
  }
  return true;
}

template bool Decode<MetricInfoV2>(std::vector<MetricInfoV2>&, Unpack&);
template bool Decode<MetricInfoV3>(std::vector<MetricInfoV3>&, Unpack&);
template bool Decode<MetricInfoV4>(std::vector<MetricInfoV4>&, Unpack&);

void Encode(const TenantHeaderV2& h, Pack& pack) {
  PutHeaderStart(pack, h);
  Put(pack, h.timestamp);
  Put(pack, h.flags);
  pack.EncodeString(h.tenant);
  pack.EncodeString(h.sdk_version);
  PatchBodyOffset(pack);
}

bool Decode(TenantHeaderV2& h, Unpack& unpack) {
  return GetHeaderStart(unpack, h) && Get(unpack, h.timestamp) && Get(unpack, h.flags) &&
         GetString(unpack, h.tenant) && GetString(unpack, h.sdk_version);
}

void Encode(const TenantHeaderV3& h, Pack& pack) {
  PutHeaderStart(pack, h);
  Put(pack, h.timestamp);
  Put(pack, h.flags);
  Put<int32_t>(pack, 0);  // metric_num, patched by the package encoder
  pack.EncodeString(h.tenant);
  pack.EncodeString(h.account_id);
  pack.EncodeString(h.project_id);
  pack.EncodeString(h.sdk_version);
  PatchBodyOffset(pack);
}

bool Decode(TenantHeaderV3& h, Unpack& unpack) {
  return GetHeaderStart(unpack, h) && Get(unpack, h.timestamp) && Get(unpack, h.flags) && Get(unpack, h.metric_num) &&
         GetString(unpack, h.tenant) && GetString(unpack, h.account_id) && GetString(unpack, h.project_id) &&
         GetString(unpack, h.sdk_version);
}

void Encode(const TenantHeaderV4& h, Pack& pack) {
  PutHeaderStart(pack, h);
  Put(pack, h.client_ts);
  Put(pack, h.gateway_ts);
  Put(pack, h.flags);
  Put<int32_t>(pack, 0);  // metric_num and sereis_num, patched by the package encoder
  Put<int32_t>(pack, 0);
  pack.EncodeString(h.tenant);
  PutCount(pack, h.tenant_tags.size());
  for (const std::string& tag : h.tenant_tags) pack.EncodeString(tag);
  pack.EncodeString(h.sdk_version);
  PatchBodyOffset(pack);
}

bool Decode(TenantHeaderV4& h, Unpack& unpack) {
  int32_t tags = 0;
  if (!GetHeaderStart(unpack, h) || !Get(unpack, h.client_ts) || !Get(unpack, h.gateway_ts) ||
      !Get(unpack, h.flags) || !Get(unpack, h.metric_num) || !Get(unpack, h.sereis_num) ||
      !GetString(unpack, h.tenant) || !GetCount(unpack, kMinStringBytes, tags)) {
    return false;
  }
  h.tenant_tags.resize(static_cast<size_t>(tags));
  for (std::string& tag : h.tenant_tags) {
    if (!GetString(unpack, tag)) return false;
  }
  return GetString(unpack, h.sdk_version);
}

void Encode(const TenantInfoV2& tenant, Pack& pack) {
  Encode(static_cast<const TenantHeaderV2&>(tenant), pack);
  uint64_t series = 0;
  PutRecords(pack, tenant, &series);
}

void Encode(const TenantInfoV3& tenant, Pack& pack) {
  Encode(static_cast<const TenantHeaderV3&>(tenant), pack);
  uint64_t series = 0;
  PutRecords(pack, tenant, &series);
  PatchU32(pack, kMetricNumV3At, static_cast<uint32_t>(tenant.metrics.size()));
}

void Encode(const TenantInfoV4& tenant, Pack& pack) {
  Encode(static_cast<const TenantHeaderV4&>(tenant), pack);
  uint64_t series = 0;
  PutRecords(pack, tenant, &series);
  PatchU32(pack, kMetricNumV4At, static_cast<uint32_t>(tenant.metrics.size()));
  PatchU32(pack, kSeriesNumV4At, static_cast<uint32_t>(series));
}

bool Decode(TenantInfoV2& tenant, Unpack& unpack) {
  return Decode(static_cast<TenantHeaderV2&>(tenant), unpack) && Decode(tenant.metrics, unpack);
}

bool Decode(TenantInfoV3& tenant, Unpack& unpack) {
  return Decode(static_cast<TenantHeaderV3&>(tenant), unpack) && Decode(tenant.metrics, unpack);
}

bool Decode(TenantInfoV4& tenant, Unpack& unpack) {
  return Decode(static_cast<TenantHeaderV4&>(tenant), unpack) && Decode(tenant.metrics, unpack);
}

}  // namespace codec
}  // namespace monitoring_commons
