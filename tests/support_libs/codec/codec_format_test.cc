// Byte layouts, round trips and hostile input of the metric wire codec.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>

#include "support/codec/codec.h"
#include "tests/support_libs/codec/wire_bytes.h"

namespace monitoring_commons {
namespace codec {
namespace {

using mirafs::testing_support::Hex;
using mirafs::testing_support::WireBytes;

// Encodes any codec value into a fresh ScopedPack and returns exactly the bytes written.
template <typename T>
std::string Encoded(const T& value) {
  ScopedPack pack;
  Encode(value, pack.pack());
  return pack.bytes();
}

// For values whose layout depends on the metric's field list, such as series, which pass that list
// along.
template <typename T>
std::string EncodedWith(const T& value, const std::vector<FieldInfo>& fields) {
  ScopedPack pack;
  Encode(value, fields, pack.pack());
  return pack.bytes();
}

// Sets the presence word to 1 and stores the number through value.d. PresentInt below stores it
// through value.i instead.
SeriesValueV3 Present(double d) {
  SeriesValueV3 v;
  v.has_value = 1;
  v.value.d = d;
  return v;
}

SeriesValueV3 PresentInt(int64_t i) {
  SeriesValueV3 v;
  v.has_value = 1;
  v.value.i = i;
  return v;
}

// A default-constructed value. The layout tests show it goes out as a presence word of 0 with no
// payload.
SeriesValueV3 Absent() { return SeriesValueV3(); }

// ---- expected bytes, written from the wire tables ----

void TagBytes(WireBytes& w, const std::vector<TagKV>& tags) {
  // The count is the number of strings, two per tag, not the number of tags. Two tags write 4 and
  // then four strings.
  w.u32(static_cast<uint32_t>(tags.size() * 2));
  for (const TagKV& t : tags) w.str(t.key).str(t.value);
}

void FieldBytes(WireBytes& w, const std::vector<FieldInfo>& fields) {
  w.u32(static_cast<uint32_t>(fields.size()));
  for (const FieldInfo& f : fields) w.str(f.name).u8(static_cast<uint8_t>(f.type));
}

void ValueBytes(WireBytes& w, const SeriesValueV3& v) {
  // Every value starts with a 4-byte presence word. Eight payload bytes follow only when that word
  // is nonzero, and they are always taken from value.i, also for values set through value.d.
  w.u32(v.has_value);
  if (v.has_value != 0) w.i64(v.value.i);
}

std::string Record(const WireBytes& body) {
  // The length word counts itself: a 20-byte body gives a record of 24 bytes whose first word is
  // 24.
  WireBytes rec;
  rec.u32(static_cast<uint32_t>(4 + body.size())).append(body.bytes());
  return rec.bytes();
}

std::string MetricV2Bytes(const MetricInfoV2& m) {
  // Series count, one type byte, hash, name and buckets string, then for each series its id, tags,
  // and a count of raw doubles followed by the doubles.
  WireBytes b;
  b.u32(static_cast<uint32_t>(m.series.size())).u8(static_cast<uint8_t>(m.metric_type)).u32(m.hash_code);
  b.str(m.metric_name).str(m.histogram_buckets);
  for (const SeriesV2& s : m.series) {
    b.u32(s.series_id);
    TagBytes(b, s.tags);
    b.u32(static_cast<uint32_t>(s.values.size()));
    for (double v : s.values) b.f64(v);
  }
  return Record(b);
}

std::string MetricV3Bytes(const MetricInfoV3& m) {
  // Version 3 drops the buckets string in favour of the typed field list, and its values carry
  // presence words.
  WireBytes b;
  b.u32(static_cast<uint32_t>(m.series.size())).u8(static_cast<uint8_t>(m.metric_type)).u32(m.hash_code);
  b.str(m.metric_name);
  FieldBytes(b, m.fields);
  for (const SeriesV3& s : m.series) {
    b.u32(s.series_id);
    TagBytes(b, s.tags);
    b.u32(static_cast<uint32_t>(s.values.size()));
    for (const SeriesValueV3& v : s.values) ValueBytes(b, v);
  }
  return Record(b);
}

// `sparse` marks the series written with their field indexes.
std::string MetricV4Bytes(const MetricInfoV4& m) {
  // Version 4 puts the metric timestamp before the name, and gives each series an index count
  // ahead of its values.
  WireBytes b;
  b.u32(static_cast<uint32_t>(m.series.size())).u8(static_cast<uint8_t>(m.metric_type)).u32(m.hash_code);
  b.u64(m.metric_timestamp).str(m.metric_name);
  FieldBytes(b, m.fields);
  for (const SeriesV4& s : m.series) {
    b.u32(s.series_id);
    TagBytes(b, s.tags);
    // A series is written sparse only if the metric has fields and its value count differs from
    // the field count. In SampleV4, series 2 has 2 values for 3 fields, so it writes index count 2
    // and then indexes 2 and 0. A dense series writes 0 even when field_idx has entries.
    const bool sparse = !m.fields.empty() && s.values.size() != m.fields.size();
    b.u32(sparse ? static_cast<uint32_t>(s.field_idx.size()) : 0);
    if (sparse) {
      for (int32_t idx : s.field_idx) b.i32(idx);
    }
    b.u32(static_cast<uint32_t>(s.values.size()));
    for (const SeriesValueV3& v : s.values) ValueBytes(b, v);
  }
  return Record(b);
}

// Covers a buckets string, a hash with its high bit set, a negative value, a series with no tags
// and no values, and a tag whose value is empty.
TenantInfoV2 SampleV2() {
  TenantInfoV2 t;
  t.body_compress_strategy = 1;
  t.body_compress_len = 77;
  t.timestamp = 1700000000123ULL;
  t.flags = 7;
  t.tenant = "ten";
  t.sdk_version = "1.2";
  MetricInfoV2 hist;
  hist.metric_type = 6;
  hist.hash_code = 0x80000001u;
  hist.metric_name = "lat";
  hist.histogram_buckets = "0.500000#10.000000#";
  hist.series.push_back({5, {{"k", "v"}, {"host", "h1"}}, {1.5, 2.5, -3}});
  hist.series.push_back({6, {}, {}});
  MetricInfoV2 gauge;
  gauge.metric_type = 1;
  gauge.hash_code = 9;
  gauge.metric_name = "up";
  gauge.series.push_back({1, {{"a", ""}}, {1}});
  t.metrics = {hist, gauge};
  return t;
}

// The first metric mixes an int64 field and a double field and has a series starting with an
// absent value. The second has no fields, keeps the default hash, and holds three values with one
// absent.
TenantInfoV3 SampleV3() {
  TenantInfoV3 t;
  t.timestamp = 42;
  t.flags = 3;
  t.tenant = "ten3";
  t.account_id = "acct";
  t.project_id = "proj";
  t.sdk_version = "3.0";
  MetricInfoV3 multi;
  multi.metric_type = 7;
  multi.hash_code = 123456;
  multi.metric_name = "io";
  multi.fields = {{"bytes", kCodecValueInt64}, {"rate", kCodecValueDouble}};
  multi.series.push_back({11, {{"dev", "sda"}}, {PresentInt(4096), Present(0.25)}});
  multi.series.push_back({12, {}, {Absent(), Present(-1)}});
  MetricInfoV3 plain;
  plain.metric_type = 3;
  plain.metric_name = "count";
  plain.series.push_back({13, {{"x", "y"}}, {Present(7), Absent(), Present(8)}});
  t.metrics = {multi, plain};
  return t;
}

// The field metric has one series of each version 4 form. The plain metric has no fields, so its
// series is written dense with two values.
TenantInfoV4 SampleV4() {
  TenantInfoV4 t;
  t.client_ts = 1000;
  t.gateway_ts = 2000;
  t.flags = 7;
  t.tenant = "ten4";
  t.tenant_tags = {"region=r1", "zone=z"};
  t.sdk_version = "4.1";
  MetricInfoV4 fields;
  fields.metric_type = 7;
  fields.hash_code = 77;
  fields.metric_timestamp = 1234567890123ULL;
  fields.metric_name = "disk";
  fields.fields = {{"used", kCodecValueInt64}, {"ratio", kCodecValueDouble}, {"free", kCodecValueInt64}};
  fields.series.push_back({1, {{"dev", "a"}}, {}, {PresentInt(1), Present(0.5), PresentInt(3)}});  // dense
  fields.series.push_back({2, {{"dev", "b"}}, {2, 0}, {PresentInt(9), PresentInt(8)}});            // sparse
  fields.series.push_back({3, {}, {1}, {Absent()}});                                                // sparse, absent
  MetricInfoV4 plain;
  plain.metric_type = 1;
  plain.metric_name = "up";
  plain.metric_timestamp = 5;
  plain.series.push_back({4, {{"k", "v"}}, {}, {Present(1), Present(2)}});
  t.metrics = {fields, plain};
  return t;
}

// The body offset at byte 9, after the 8-byte magic and the version byte, is first written as 0.
// It is then patched with the header's final size once every header field is in.
std::string HeaderV2Bytes(const TenantHeaderV2& h, uint32_t body_len) {
  WireBytes w;
  w.u64(kCodecMagic).u8(2).u32(0).u32(body_len).u8(h.body_compress_strategy).u32(h.body_compress_len);
  w.u64(h.timestamp).u32(h.flags).str(h.tenant).str(h.sdk_version);
  w.patch32(9, static_cast<uint32_t>(w.size()));
  return w.bytes();
}

// Adds the metric count, account and project to the version 2 header fields.
std::string HeaderV3Bytes(const TenantHeaderV3& h, uint32_t body_len, int32_t metric_num) {
  WireBytes w;
  w.u64(kCodecMagic).u8(3).u32(0).u32(body_len).u8(h.body_compress_strategy).u32(h.body_compress_len);
  w.u64(h.timestamp).u32(h.flags).i32(metric_num).str(h.tenant).str(h.account_id).str(h.project_id);
  w.str(h.sdk_version);
  w.patch32(9, static_cast<uint32_t>(w.size()));
  return w.bytes();
}

// Two timestamps, then metric and series counts, then the tenant tags as a count followed by their
// strings.
std::string HeaderV4Bytes(const TenantHeaderV4& h, uint32_t body_len, int32_t metric_num, int32_t series_num) {
  WireBytes w;
  w.u64(kCodecMagic).u8(4).u32(0).u32(body_len).u8(h.body_compress_strategy).u32(h.body_compress_len);
  w.u64(h.client_ts).u64(h.gateway_ts).u32(h.flags).i32(metric_num).i32(series_num).str(h.tenant);
  w.u32(static_cast<uint32_t>(h.tenant_tags.size()));
  for (const std::string& tag : h.tenant_tags) w.str(tag);
  w.str(h.sdk_version);
  w.patch32(9, static_cast<uint32_t>(w.size()));
  return w.bytes();
}

// The body is built first so that its length is known when the header is written.
std::string PackageV2Bytes(const TenantInfoV2& t) {
  std::string body;
  for (const auto& m : t.metrics) body += MetricV2Bytes(m);
  return HeaderV2Bytes(t, static_cast<uint32_t>(body.size())) + body;
}

std::string PackageV3Bytes(const TenantInfoV3& t) {
  std::string body;
  for (const auto& m : t.metrics) body += MetricV3Bytes(m);
  return HeaderV3Bytes(t, static_cast<uint32_t>(body.size()), static_cast<int32_t>(t.metrics.size())) + body;
}

// The series count is summed over all metrics. SampleV4 gives 3 + 1 = 4, which the version 4 round
// trip checks as sereis_num.
std::string PackageV4Bytes(const TenantInfoV4& t) {
  std::string body;
  int32_t series = 0;
  for (const auto& m : t.metrics) {
    body += MetricV4Bytes(m);
    series += static_cast<int32_t>(m.series.size());
  }
  return HeaderV4Bytes(t, static_cast<uint32_t>(body.size()), static_cast<int32_t>(t.metrics.size()), series) + body;
}

// The package in a heap block of exactly its size, so that a read past the
// end is caught by the address sanitizer.
class ExactBuffer {
 public:
  // Only the first `n` bytes are copied, so the buffer holds a prefix of the package. An empty
  // prefix still allocates one byte so that the pointer is valid, while the reader is told the
  // size is 0.
  explicit ExactBuffer(const std::string& bytes, size_t n)
      : data_(new char[n == 0 ? 1 : n]), size_(static_cast<int32_t>(n)) {
    std::memcpy(data_.get(), bytes.data(), n);
  }
  // The returned reader points into this buffer, so the buffer must outlive it.
  Unpack reader() const { return Unpack(data_.get(), size_); }

 private:
  std::unique_ptr<char[]> data_;
  int32_t size_;
};

// ---- byte layouts ----

TEST(CodecLayout, HeaderIsMagicLeastSignificantByteFirstThenVersion) {
  // A default header is 9 bytes. The pack already has 64 bytes of capacity after so small a write.
  ScopedPack pack;
  CodecHeader header;
  Encode(header, pack.pack());
  EXPECT_EQ(Hex(pack.bytes()), "62 75 68 79 6c 6c 61 74 02");
  EXPECT_EQ(pack.pack().size(), 9u);
  EXPECT_EQ(pack.pack().capacity, 64u);
}

// 34 fixed bytes (magic 8, version 1, offset 4, body length 4, strategy 1, compressed length 4,
// timestamp 8, flags 4), then "tenant-a" as a 4-byte length plus 8 bytes, then "sdk-9" as 4 plus
// 5: 55 in all.
TEST(CodecLayout, EmptyVersion2PackageHasZeroBodyAndHeaderLengthAsOffset) {
  TenantInfoV2 t;
  t.tenant = "tenant-a";
  t.sdk_version = "sdk-9";
  const std::string bytes = Encoded(t);
  EXPECT_EQ(Hex(bytes), Hex(HeaderV2Bytes(t, 0)));
  uint32_t body_offset;
  std::memcpy(&body_offset, bytes.data() + 9, 4);
  EXPECT_EQ(body_offset, 34u + 4 + 8 + 4 + 5);
}

// A version 4 package whose tag strings have every length from 0 to 40 and
// whose values mix present and absent ones, in every series form.
TenantInfoV4 StringLengthsV4() {
  // The key and value lengths of each tag add up to 40. For n divisible by 3, the series has three
  // values for three fields and is dense. Otherwise it has one index and one value and is sparse:
  // n=4 gives index 1 and an absent value, and n=5 gives index 2 and 2.5.
  TenantInfoV4 t = SampleV4();
  MetricInfoV4& m = t.metrics[0];
  for (size_t n = 0; n <= 40; ++n) {
    SeriesV4 s{static_cast<uint32_t>(100 + n), {{std::string(n, 'k'), std::string(40 - n, 'v')}}, {}, {}};
    if (n % 3 == 0) {
      s.values = {PresentInt(static_cast<int64_t>(n)), Absent(), PresentInt(-1)};
    } else {
      s.field_idx = {static_cast<int32_t>(n % 3)};
      s.values = {n % 2 == 0 ? Absent() : Present(0.5 * static_cast<double>(n))};
    }
    m.series.push_back(s);
  }
  return t;
}

TEST(CodecLayout, PackagesOfEveryVersionMatchTheWireTables) {
  struct Case {
    const char* what;
    std::string actual;
    std::string expected;
  };
  const Case cases[] = {
      {"version 2", Encoded(SampleV2()), PackageV2Bytes(SampleV2())},
      {"version 3", Encoded(SampleV3()), PackageV3Bytes(SampleV3())},
      {"version 4", Encoded(SampleV4()), PackageV4Bytes(SampleV4())},
      {"version 4, strings of every short length", Encoded(StringLengthsV4()), PackageV4Bytes(StringLengthsV4())},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Hex text is compared so that a failure shows which bytes differ.
    EXPECT_EQ(Hex(c.actual), Hex(c.expected));
  }
}

TEST(CodecLayout, Version4DenseSeriesCarriesNoIndexesEvenWhenTheRecordHoldsSome) {
  // Indexes {1, 0} are held, but two values for two fields make the series dense. The expected
  // bytes are therefore id 8, tag count 0, index count 0, value count 2, then each value.
  const std::vector<FieldInfo> fields = {{"a", kCodecValueDouble}, {"b", kCodecValueInt64}};
  SeriesV4 s{8, {}, {1, 0}, {Present(1.25), PresentInt(-2)}};
  WireBytes expected;
  expected.u32(8).u32(0).u32(0).u32(2).u32(1).f64(1.25).u32(1).i64(-2);
  EXPECT_EQ(Hex(EncodedWith(s, fields)), Hex(expected.bytes()));
}

TEST(CodecLayout, AbsentValueIsOnlyItsPresenceWord) {
  WireBytes expected;
  expected.u32(0);
  // Dropping 12 bytes skips the series id, tag count and value count, leaving only the absent
  // value's single word.
  EXPECT_EQ(Hex(EncodedWith(SeriesV3{1, {}, {Absent()}}, {{"f", kCodecValueInt64}}).substr(12)),
            Hex(expected.bytes()));
}

// With no metrics, the offset word must equal the whole package size. That size includes all 40000
// tenant bytes.
TEST(CodecLayout, LargeHeaderGetsItsTrueLengthAsBodyOffset) {
  TenantInfoV2 t;
  t.tenant = std::string(40000, 't');
  const std::string bytes = Encoded(t);
  uint32_t body_offset;
  std::memcpy(&body_offset, bytes.data() + 9, 4);
  EXPECT_EQ(body_offset, bytes.size());
}

// ---- encoders that cannot write a value ----

TEST(CodecEncode, UnsupportedValueTypeGoesOutAsAbsentAndIsReported) {
  // Type 5 is not a supported field type here. The present value therefore goes out as id 1, no
  // tags, one value, and a presence word of 0.
  testing::internal::CaptureStderr();
  const std::string bytes = EncodedWith(SeriesV3{1, {}, {Present(2)}}, {{"odd", 5}});
  EXPECT_THAT(testing::internal::GetCapturedStderr(), testing::HasSubstr("codec unsupported type"));
  WireBytes expected;
  expected.u32(1).u32(0).u32(1).u32(0);
  EXPECT_EQ(Hex(bytes), Hex(expected.bytes()));
}

TEST(CodecEncode, Version3CountMismatchIsReportedAndTheSeriesFailsToDecode) {
  // Three values for two fields: the encoder reports a mismatch, and decoding the metric back
  // fails.
  MetricInfoV3 m;
  m.fields = {{"a", 0}, {"b", 0}};
  m.series.push_back({1, {}, {Present(1), Present(2), Present(3)}});
  testing::internal::CaptureStderr();
  const std::string bytes = Encoded(m);
  EXPECT_THAT(testing::internal::GetCapturedStderr(), testing::HasSubstr("codec value count mismatch"));
  Unpack u(bytes);
  MetricInfoV3 back;
  EXPECT_FALSE(Decode(back, u));
}

TEST(CodecEncode, Version4SparseSeriesWithUnusableIndexesIsWrittenEmpty) {
  // Each case gives two values for three fields, so the series is sparse, but its indexes cannot
  // be used. It is written with an index count and value count of 0, and it still decodes, to an
  // empty value list.
  const std::vector<FieldInfo> fields = {{"a", 0}, {"b", 1}, {"c", 0}};
  struct Case {
    const char* what;
    std::vector<int32_t> idx;
  };
  const Case cases[] = {{"fewer indexes than values", {0}}, {"index past the fields", {0, 3}}, {"negative", {-1, 0}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::internal::CaptureStderr();
    const std::string bytes = EncodedWith(SeriesV4{1, {}, c.idx, {Present(1), Present(2)}}, fields);
    EXPECT_THAT(testing::internal::GetCapturedStderr(), testing::HasSubstr("codec invalid field index"));
    WireBytes expected;
    expected.u32(1).u32(0).u32(0).u32(0);
    EXPECT_EQ(Hex(bytes), Hex(expected.bytes()));
    SeriesV4 back;
    Unpack u(bytes);
    EXPECT_TRUE(Decode(back, fields, u));
    EXPECT_TRUE(back.values.empty());
  }
}

// ---- round trips ----

template <typename Tenant>
void ExpectRoundTrip(const Tenant& original) {
  // Decoding must consume every byte, and body_len must equal the bytes after body_offset.
  // Re-encoding must reproduce the input exactly, which checks every field without listing them.
  const std::string bytes = Encoded(original);
  Unpack u(bytes);
  Tenant back;
  ASSERT_TRUE(Decode(back, u));
  EXPECT_EQ(u.left(), 0);
  ASSERT_EQ(back.metrics.size(), original.metrics.size());
  EXPECT_EQ(back.tenant, original.tenant);
  EXPECT_EQ(back.sdk_version, original.sdk_version);
  EXPECT_EQ(back.body_len, bytes.size() - back.body_offset);
  EXPECT_EQ(Hex(Encoded(back)), Hex(bytes));
}

TEST(CodecRoundTrip, EveryVersionDecodesToWhatReencodesIdentically) {
  {
    SCOPED_TRACE("version 2");
    ExpectRoundTrip(SampleV2());
  }
  {
    SCOPED_TRACE("version 3");
    ExpectRoundTrip(SampleV3());
  }
  {
    SCOPED_TRACE("version 4");
    ExpectRoundTrip(SampleV4());
  }
}

TEST(CodecRoundTrip, Version4KeepsTypesAndSparseIndexes) {
  const TenantInfoV4 original = SampleV4();
  const std::string bytes = Encoded(original);
  Unpack u(bytes);
  TenantInfoV4 back;
  ASSERT_TRUE(Decode(back, u));
  EXPECT_EQ(back.tenant_tags, original.tenant_tags);
  EXPECT_EQ(back.metric_num, 2);
  EXPECT_EQ(back.sereis_num, 4);
  const MetricInfoV4& m = back.metrics[0];
  EXPECT_EQ(m.metric_timestamp, 1234567890123ULL);
  EXPECT_EQ(m.series[0].values[0].value.i, 1);
  EXPECT_DOUBLE_EQ(m.series[0].values[1].value.d, 0.5);
  EXPECT_EQ(m.series[1].field_idx, (std::vector<int32_t>{2, 0}));
  EXPECT_EQ(m.series[1].values[0].value.i, 9);
  EXPECT_EQ(m.series[2].values[0].has_value, 0u);
}

// Decode appends rather than replaces. One metric already held plus SampleV2's two gives 3, and a
// series holding {1} gains 4 and 5.
TEST(CodecRoundTrip, DecodingAppendsToWhatTheTargetHolds) {
  const std::string bytes = Encoded(SampleV2());
  TenantInfoV2 target;
  target.metrics.resize(1);
  target.metrics[0].metric_name = "already";
  Unpack u(bytes);
  ASSERT_TRUE(Decode(target, u));
  ASSERT_EQ(target.metrics.size(), 3u);
  EXPECT_EQ(target.metrics[0].metric_name, "already");

  const std::string series = Encoded(SeriesV2{1, {}, {4, 5}});
  SeriesV2 held{0, {}, {1}};
  Unpack s(series);
  ASSERT_TRUE(Decode(held, s));
  EXPECT_EQ(held.values, (std::vector<double>{1, 4, 5}));
}

// A header with a zero body length and nothing after it is a whole package.
TEST(CodecRoundTrip, PackageEndingAfterItsHeaderHasNoMetrics) {
  TenantInfoV4 t;
  t.tenant = "only";
  const std::string bytes = Encoded(t);
  Unpack u(bytes);
  TenantInfoV4 back;
  EXPECT_TRUE(Decode(back, u));
  EXPECT_TRUE(back.metrics.empty());
}

// ---- truncation and hostile input ----

// Offsets at which a prefix is itself a whole package: the end of the header
// and the end of every record.
template <typename Tenant>
std::vector<size_t> Boundaries(const Tenant& t, const std::string& bytes) {
  // Cuts come from the header length at byte 9 plus each record's encoded size, taken
  // cumulatively. SampleV2 gives three cuts: after the header, after "lat" and after "up".
  uint32_t offset;
  std::memcpy(&offset, bytes.data() + 9, 4);
  std::vector<size_t> cuts = {offset};
  for (const auto& m : t.metrics) cuts.push_back(cuts.back() + Encoded(m).size());
  return cuts;
}

template <typename Tenant>
void ExpectEveryTruncationFails(const Tenant& original) {
  const std::string bytes = Encoded(original);
  const std::vector<size_t> whole = Boundaries(original, bytes);
  for (size_t n = 0; n < bytes.size(); ++n) {
    SCOPED_TRACE("prefix of " + std::to_string(n) + " bytes");
    ExactBuffer buffer(bytes, n);
    Unpack u = buffer.reader();
    Tenant back;
    const bool is_whole = std::find(whole.begin(), whole.end(), n) != whole.end();
    testing::internal::CaptureStderr();
    EXPECT_EQ(Decode(back, u), is_whole);
    testing::internal::GetCapturedStderr();
    EXPECT_LE(u.offset(), static_cast<int64_t>(n));
  }
}

TEST(CodecHostile, EveryTruncationFailsUnlessItEndsAtARecordBoundary) {
  {
    SCOPED_TRACE("version 2");
    ExpectEveryTruncationFails(SampleV2());
  }
  {
    SCOPED_TRACE("version 3");
    ExpectEveryTruncationFails(SampleV3());
  }
  {
    SCOPED_TRACE("version 4");
    ExpectEveryTruncationFails(SampleV4());
  }
}

// One version 4 metric record with a single series whose parts are given.
std::string OneSeriesV4(const std::function<void(WireBytes&)>& series, const std::vector<FieldInfo>& fields,
                        int32_t series_num = 1) {
  // The series count is written as i32 so that negative and huge counts can be stated. Type byte
  // 1, hash 0, timestamp 0 and name "m" come first, then the field list, then the bytes the lambda
  // writes.
  WireBytes body;
  body.i32(series_num).u8(1).u32(0).u64(0).str("m");
  FieldBytes(body, fields);
  series(body);
  return Record(body);
}

TEST(CodecHostile, MalformedRecordsFailWithoutTrustingTheirCounts) {
  const std::vector<FieldInfo> two = {{"a", 0}, {"b", 1}};
  struct Case {
    const char* what;
    std::string record;
  };
  // Each lambda writes series id, tag-string count, index count and value count in that order.
  // "String longer than the record" states two strings, the first 1000 bytes long.
  const Case cases[] = {
      {"huge tag count", OneSeriesV4([](WireBytes& w) { w.u32(1).u32(0x7ffffffe).u32(0).u32(0); }, {})},
      {"negative tag count", OneSeriesV4([](WireBytes& w) { w.u32(1).i32(-2).u32(0).u32(0); }, {})},
      {"huge series count", OneSeriesV4([](WireBytes& w) { w.u32(1).u32(0).u32(0).u32(0); }, {}, 0x7fffffff)},
      {"negative series count", OneSeriesV4([](WireBytes& w) { w.u32(1).u32(0).u32(0).u32(0); }, {}, -1)},
      {"huge value count", OneSeriesV4([](WireBytes& w) { w.u32(1).u32(0).u32(0).u32(0x40000000); }, {})},
      {"string longer than the record", OneSeriesV4([](WireBytes& w) { w.u32(1).u32(2).u32(1000).u32(0); }, {})},
      {"index past the fields",
       OneSeriesV4([](WireBytes& w) { w.u32(1).u32(0).u32(1).i32(2).u32(1).u32(1).i64(5); }, two)},
      {"negative index", OneSeriesV4([](WireBytes& w) { w.u32(1).u32(0).u32(1).i32(-1).u32(1).u32(0); }, two)},
      {"unsupported field type",
       OneSeriesV4([](WireBytes& w) { w.u32(1).u32(0).u32(0).u32(2).u32(1).i64(1).u32(1).i64(2); },
                   {{"a", 0}, {"b", 9}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ExactBuffer buffer(c.record, c.record.size());
    Unpack u = buffer.reader();
    MetricInfoV4 m;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(Decode(m, u));
    testing::internal::GetCapturedStderr();
    // Decoding may keep at most one series, so the stated counts have not been used to fill the
    // metric.
    EXPECT_LE(m.series.size(), 1u);
  }
}

TEST(CodecHostile, StatedRecordLengthsSteerTheRecordList) {
  // The gauge record "up" from SampleV2.
  const std::string record = Encoded(SampleV2().metrics[1]);
  struct Case {
    const char* what;
    int64_t delta;
    std::string tail;
    bool decodes;
    size_t metrics;
    bool reported;  // "invalid metric length." on standard error
  };
  const Case cases[] = {
      {"stated length one short: the next record starts at the package end", -1, "", false, 2, false},
      {"stated length one long, package ends", 1, "", false, 1, true},
      {"stated length one long, bytes follow and are read as a record", 1, std::string(16, '\0'), false, 2, false},
      {"stated length covers the bytes that follow: the list ends early", 3, "xyz", true, 1, false},
      {"stated length below its own fields", 0, "", false, 2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WireBytes w;
    w.append(record).append(c.tail);
    // Overwrites the record's own length word, which Record puts first. A delta of 0 stands for a
    // stated length of 4, which covers only the length word itself.
    w.patch32(0, c.delta == 0 ? 4u : static_cast<uint32_t>(record.size() + c.delta));
    ExactBuffer buffer(w.bytes(), w.size());
    Unpack u = buffer.reader();
    // Decodes a bare record list with no package header.
    std::vector<MetricInfoV2> metrics;
    testing::internal::CaptureStderr();
    EXPECT_EQ(Decode(metrics, u), c.decodes);
    const std::string reported = testing::internal::GetCapturedStderr();
    EXPECT_EQ(metrics.size(), c.metrics);
    EXPECT_EQ(reported.find("invalid metric length.") != std::string::npos, c.reported) << reported;
    if (c.decodes) {
      EXPECT_EQ(metrics[0].metric_name, "up");
    }
  }
}

// Counts the format allows but a writer never produces are read as written.
TEST(CodecHostile, UnusualCountsAreReadAsWritten) {
  const std::vector<FieldInfo> two = {{"a", kCodecValueDouble}, {"b", kCodecValueInt64}};
  struct Case {
    const char* what;
    std::string record;
    size_t tags;
    std::vector<int32_t> field_idx;
    size_t values;
  };
  // Every record here must decode with all bytes consumed. The counts of tags, indexes and values
  // show how the reader treated the stated counts.
  const Case cases[] = {
      {"odd tag-string count 5 gives two tags",
       OneSeriesV4([](WireBytes& w) { w.u32(1).u32(5).str("k").str("v").str("j").str("w").u32(0).u32(0); }, {}), 2,
       {}, 0},
      {"tag-string count 1 gives no tag",
       OneSeriesV4([](WireBytes& w) { w.u32(1).u32(1).u32(0).u32(1).u32(0); }, {}), 0, {}, 1},
      {"sparse series holds one value per index, whatever its value count",
       OneSeriesV4([](WireBytes& w) { w.u32(1).u32(0).u32(1).i32(1).u32(3).u32(1).i64(5); }, two), 0, {1}, 1},
      {"plain form keeps its indexes and reads its values as doubles",
       OneSeriesV4([](WireBytes& w) { w.u32(1).u32(0).u32(1).i32(7).u32(2).u32(1).f64(1.5).u32(0); }, {}), 0, {7},
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ExactBuffer buffer(c.record, c.record.size());
    Unpack u = buffer.reader();
    MetricInfoV4 m;
    ASSERT_TRUE(Decode(m, u));
    EXPECT_EQ(u.left(), 0);
    ASSERT_EQ(m.series.size(), 1u);
    EXPECT_EQ(m.series[0].tags.size(), c.tags);
    EXPECT_EQ(m.series[0].field_idx, c.field_idx);
    EXPECT_EQ(m.series[0].values.size(), c.values);
  }
}

// One double follows a count of 0x7fffffff. Decoding must fail, and a capacity under 1024 shows
// that no room was reserved by the stated count.
TEST(CodecHostile, DoubleArrayCountBeyondTheBytesFailsBeforeReserving) {
  WireBytes w;
  w.u32(0x7fffffff).f64(1);
  Unpack u(w.bytes());
  std::vector<double> out;
  EXPECT_FALSE(u.DecodeDoubleArray(out));
  EXPECT_LT(out.capacity(), 1024u);
}

TEST(CodecHostile, TenantTagCountBeyondTheBytesFails) {
  TenantHeaderV4 h;
  h.tenant = "t";
  std::string bytes = Encoded(h);
  WireBytes w;
  // The version 4 fixed header is 50 bytes: magic 8, version 1, offset 4, body length 4, strategy
  // 1, compressed length 4, two timestamps 16, flags 4, metric count 4 and series count 4. Tenant
  // "t" then takes 4 + 1 bytes, so the tenant tag count sits at 55.
  w.append(bytes).patch32(50 + 4 + 1, 0x40000000);
  Unpack u(w.bytes());
  TenantHeaderV4 back;
  EXPECT_FALSE(Decode(back, u));
}

// Checks the overloads taking no arguments: Encode writes nothing and Decode returns false.
TEST(CodecNoArguments, EncodeDoesNothingAndDecodeFails) {
  Encode();
  EXPECT_FALSE(Decode());
}

}  // namespace
}  // namespace codec
}  // namespace monitoring_commons
