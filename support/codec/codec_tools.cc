// FNV-1a hashes, metric type names, histogram bucket text, package checks,
// status and statistics of the metric wire codec.
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>

#include "support/codec/codec_tools.h"

namespace monitoring_commons {
namespace codec {

namespace {

// One FNV-1a step per byte: xor the byte in, then multiply by the prime, wrapping at the width of
// H. unsigned char keeps bytes of 0x80 and above from being sign-extended. An empty string returns
// h unchanged.
template <typename H, H kPrime>
H Fold(H h, const std::string& s) {
  for (unsigned char c : s) h = static_cast<H>((h ^ c) * kPrime);
  return h;
}

uint32_t Fold32(uint32_t h, const std::string& s) { return Fold<uint32_t, kFnv32Prime>(h, s); }
uint64_t Fold64(uint64_t h, const std::string& s) { return Fold<uint64_t, kFnv64Prime>(h, s); }

// Digits, the point, the minus sign and the '#' separator are the only characters allowed in
// bucket text.
bool IsBucketChar(char c) { return (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '#'; }

void ReportInvalidBuckets() { std::fprintf(stderr, "[Codec] Invalid Histogram Buckets String\n"); }

bool ReadMagic(Unpack& u) {
  // With fewer than 8 bytes left the cursor stays put. Otherwise it advances 8 bytes even on a
  // mismatch, which is why every caller rewinds afterwards.
  if (u.left() < 8) return false;
  uint64_t magic;
  // memcpy reads the 8 bytes without an alignment requirement, in host byte order.
  std::memcpy(&magic, u.cursor, sizeof magic);
  u.cursor += sizeof magic;
  return magic == kCodecMagic;
}

// The version byte at offset 8 of the package, 0 when the package is shorter.
uint8_t VersionByte(const Unpack& u) {
  // Reads from data rather than the cursor, so the result does not depend on where the cursor is;
  // it needs at least 9 bytes.
  return u.size > 8 ? static_cast<uint8_t>(u.data[8]) : 0;
}

// Counts the metric records and their series from the cursor without decoding
// them; stops at the first record that does not fit or cannot advance.
void ScanRecords(Unpack& u, int64_t* records, int64_t* series) {
  *records = 0;
  *series = 0;
  // Each record starts with an int32 length and an int32 series count. For example, 20 bytes left
  // and a length of 12 with 3 series count one record with 3 series, skip 4 more bytes and leave 8
  // for the next round.
  while (u.left() >= 4) {
    const int64_t available = u.left();
    int32_t metric_len;
    std::memcpy(&metric_len, u.cursor, 4);
    // A record longer than what remains, or a remainder too short for the 8-byte prefix, ends the
    // scan before it is counted.
    if (available < metric_len || available < 8) return;
    int32_t series_num;
    std::memcpy(&series_num, u.cursor + 4, 4);
    u.cursor += 8;
    *records += 1;
    *series += series_num;
    // A length under 8 is counted but ends the scan, since skipping it would not move the cursor
    // forward.
    if (metric_len < 8) return;
    u.cursor += metric_len - 8;
  }
}

uint8_t StatusV23(uint64_t timestamp, uint32_t flags) {
  // Checking the timestamp first means a zero timestamp gives 1 whatever the flags; with flags 0x5
  // and a timestamp the result is 2.
  if (timestamp == 0) return 1;
  return (flags & kCompleteFlags) == kCompleteFlags ? 0 : 2;
}

uint8_t StatusV4(uint32_t flags) { return (flags & kCompleteFlags) == kCompleteFlags ? 0 : 3; }

// Cuts the text at the first NUL; with no NUL the whole string is kept.
std::string UpToNul(const std::string& s) { return s.substr(0, s.find('\0')); }

template <typename Header>
std::pair<uint8_t, std::string> StatusOf(Header& header, Unpack& unpack, uint8_t (*status)(const Header&)) {
  // A failed header decode gives status 3 and an empty tenant.
  if (!Decode(header, unpack)) return {3, std::string()};
  return {status(header), UpToNul(header.tenant)};
}

uint8_t StatusOfV2(const TenantHeaderV2& h) { return StatusV23(h.timestamp, h.flags); }
uint8_t StatusOfV3(const TenantHeaderV3& h) { return StatusV23(h.timestamp, h.flags); }
uint8_t StatusOfV4(const TenantHeaderV4& h) { return StatusV4(h.flags); }

// Versions 2 and 3: status and tenant from the header, counts by scanning.
template <typename Header>
void StatV23(Unpack& u, PackageStat* stat) {
  Header header;
  // On a failed decode, stat keeps its defaults: status 3 and tenant "default".
  if (!Decode(header, u)) return;
  stat->status = StatusV23(header.timestamp, header.flags);
  stat->tenant = UpToNul(header.tenant);
  stat->body_offset = 0;
  // Scanning starts wherever Decode left the cursor.
  ScanRecords(u, &stat->metric_num, &stat->series_num);
}

template <typename Header>
std::pair<int64_t, int64_t> ScanV23(Unpack& u) {
  Header header;
  if (!Decode(header, u)) return {0, 0};
  std::pair<int64_t, int64_t> totals;
  ScanRecords(u, &totals.first, &totals.second);
  return totals;
}

}  // namespace

// Only this form starts from the given seed. StrFNVHash("", seed) returns the seed itself.
uint32_t StrFNVHash(const std::string& s, uint32_t seed) { return Fold32(seed, s); }

uint32_t StrVecFNVHash(const std::vector<std::string>& strings) {
  uint32_t h = kFnv32Basis;
  // Items are folded back to back, so {"ab","c"} and {"a","bc"} give the same hash.
  for (const std::string& s : strings) h = Fold32(h, s);
  return h;
}

uint32_t TagVecFNVHash(const std::vector<TagKV>& tags) {
  uint32_t h = kFnv32Basis;
  // The key and then the value are folded with no separator, and so on pair after pair.
  for (const TagKV& t : tags) h = Fold32(Fold32(h, t.key), t.value);
  return h;
}

uint64_t StrFNVHash64(const std::string& s, uint64_t seed) { return Fold64(seed, s); }

uint64_t StrVecFNVHash64(const std::vector<std::string>& strings) {
  uint64_t h = kFnv64Basis;
  for (const std::string& s : strings) h = Fold64(h, s);
  return h;
}

uint64_t TagVecFNVHash64(const std::vector<TagKV>& tags) {
  uint64_t h = kFnv64Basis;
  for (const TagKV& t : tags) h = Fold64(Fold64(h, t.key), t.value);
  return h;
}

const std::string& ConvertMetricTypeToStr(int8_t type) {
  // Never destroyed: callers may hold the reference during shutdown.
  static const auto* names = new std::array<std::string, 9>{
      "unknown", "gauge", "rate", "counter", "meter", "timer", "histogram", "customized multi field", "delta_counter"};
  // Negative or too-large codes fall back to "unknown": 6 gives "histogram", 9 gives "unknown".
  if (type < 0 || static_cast<size_t>(type) >= names->size()) return (*names)[0];
  return (*names)[static_cast<size_t>(type)];
}

std::vector<double> ConvHistoStrToBuckets(const std::string& text) {
  std::vector<double> buckets;
  for (char c : text) {
    // The whole text is checked before any number is parsed, so one bad character rejects all of
    // it.
    if (!IsBucketChar(c)) {
      ReportInvalidBuckets();
      return {};
    }
  }
  size_t start = 0;
  // For "1.000000#2.500000#" the tokens are "1.000000" and "2.500000", giving {1.0, 2.5}. With
  // "1#2" only 1 is kept, and empty text gives an empty list.
  for (size_t hash = text.find('#'); hash != std::string::npos; hash = text.find('#', start)) {
    // The longest leading number of the token; std::invalid_argument when it
    // has none, std::out_of_range when it is outside the double range.
    buckets.push_back(std::stod(text.substr(start, hash - start)));
    start = hash + 1;
  }
  return buckets;
}

std::string ConvHistoBucketsToStr(const std::vector<double>& buckets) {
  std::string text;
  char buf[512];
  for (double b : buckets) {
    // 2.5 becomes "2.500000#", the form that ConvHistoStrToBuckets reads back.
    std::snprintf(buf, sizeof buf, "%.6f#", b);
    text += buf;
  }
  return text;
}

template <>
uint64_t GetHistoBucketSize<MetricInfoV2>(const MetricInfoV2& metric) {
  if (metric.metric_type != kMetricTypeHistogram) return 0;
  // For example, 3 bounds give 5.
  return ConvHistoStrToBuckets(metric.histogram_buckets).size() + 2;
}

bool IsValidCodec(Unpack& unpack) {
  // Empty input returns false before the cursor is touched.
  if (unpack.left() <= 0) return false;
  const bool valid = ReadMagic(unpack);
  unpack.Rewind();
  return valid;
}

uint8_t GetCodecVersion(Unpack& unpack) {
  uint8_t version = 0;
  // The cursor stands just past the magic, so the byte read is the one at offset 8.
  if (unpack.left() >= 9 && ReadMagic(unpack)) version = static_cast<uint8_t>(*unpack.cursor);
  unpack.Rewind();
  return version;
}

std::pair<int64_t, int64_t> GetPackageStatistic(Unpack& unpack) {
  // GetCodecVersion rewinds, so each Decode below starts from the start of the package.
  switch (GetCodecVersion(unpack)) {
    case kCodecVersion4: {
      TenantHeaderV4 header;
      if (!Decode(header, unpack)) return {0, 0};
      // For version 4 the counts are taken from the header as stored; no records are scanned.
      return {header.metric_num, header.sereis_num};
    }
    case kCodecVersion3:
      return ScanV23<TenantHeaderV3>(unpack);
    case kCodecVersion2:
      return ScanV23<TenantHeaderV2>(unpack);
    default:
      return {0, 0};
  }
}

std::pair<uint8_t, std::string> PackagesStatus(TenantHeaderV2& header, Unpack& unpack) {
  return StatusOf(header, unpack, StatusOfV2);
}

std::pair<uint8_t, std::string> PackagesStatus(TenantHeaderV3& header, Unpack& unpack) {
  return StatusOf(header, unpack, StatusOfV3);
}

std::pair<uint8_t, std::string> PackagesStatus(TenantHeaderV4& header, Unpack& unpack) {
  return StatusOf(header, unpack, StatusOfV4);
}

std::pair<uint8_t, std::string> GetPackagesStatus(Unpack& unpack) {
  if (unpack.left() <= 0) return {3, std::string()};
  const bool magic = ReadMagic(unpack);
  unpack.Rewind();
  if (!magic) return {3, std::string()};
  // This runs after Rewind, and VersionByte reads from data anyway, so the version comes from
  // offset 8.
  switch (VersionByte(unpack)) {
    case kCodecVersion2: {
      TenantHeaderV2 header;
      return PackagesStatus(header, unpack);
    }
    case kCodecVersion3: {
      TenantHeaderV3 header;
      return PackagesStatus(header, unpack);
    }
    case kCodecVersion4: {
      TenantHeaderV4 header;
      return PackagesStatus(header, unpack);
    }
    default:
      return {3, std::string()};
  }
}

PackageStat GetPackageStatAtOnce(Unpack& unpack) {
  PackageStat stat;
  if (unpack.left() <= 0) return stat;
  const bool magic = ReadMagic(unpack);
  unpack.Rewind();
  if (!magic) return stat;
  // The version is recorded before the header decode, so it remains even when the decode fails.
  stat.codec_version = VersionByte(unpack);
  switch (stat.codec_version) {
    case kCodecVersion2:
      StatV23<TenantHeaderV2>(unpack, &stat);
      break;
    case kCodecVersion3:
      StatV23<TenantHeaderV3>(unpack, &stat);
      break;
    case kCodecVersion4: {
      TenantHeaderV4 header;
      if (!Decode(header, unpack)) break;
      // Version 4 only ever sets status to 0; incomplete flags leave the default 3, matching
      // StatusV4.
      if ((header.flags & kCompleteFlags) == kCompleteFlags) stat.status = 0;
      stat.tenant = UpToNul(header.tenant);
      // Only version 4 reports the body offset from its header; versions 2 and 3 set it to 0.
      stat.body_offset = header.body_offset;
      stat.metric_num = header.metric_num;
      stat.series_num = header.sereis_num;
      break;
    }
    default:
      break;
  }
  return stat;
}

}  // namespace codec
}  // namespace monitoring_commons
