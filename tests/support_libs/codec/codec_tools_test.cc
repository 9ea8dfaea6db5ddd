// Hashes, bucket text, package status and statistics, and printers of the codec.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <stdexcept>

#include "support/codec/codec_tools.h"
#include "tests/support_libs/codec/wire_bytes.h"

namespace monitoring_commons {
namespace codec {
namespace {

using mirafs::testing_support::WireBytes;
using testing::HasSubstr;

// Serialises any codec value into a fresh pack and returns its bytes, so each case builds its
// input through the same encoder the reader is tested against.
template <typename T>
std::string Encoded(const T& value) {
  ScopedPack pack;
  Encode(value, pack.pack());
  return pack.bytes();
}

TEST(CodecHash, FnvValuesOfKnownInputs) {
  struct Case {
    const char* what;
    uint64_t actual;
    uint64_t expected;
  };
  // The list and tag cases reuse the expected value of "foobar" so they pass only if the pieces
  // are folded as one continuous stream, key before value, with nothing between them; the empty
  // cases expect the starting value back unchanged.
  const Case cases[] = {
      {"32-bit of a", StrFNVHash("a", kFnv32Basis), 0xe40c292cu},
      {"32-bit of foobar", StrFNVHash("foobar", kFnv32Basis), 0xbf9cf968u},
      {"64-bit of a", StrFNVHash64("a", kFnv64Basis), 0xaf63dc4c8601ec8cULL},
      {"64-bit of foobar", StrFNVHash64("foobar", kFnv64Basis), 0x85944171f73967e8ULL},
      {"empty string returns the seed", StrFNVHash("", 12345), 12345},
      {"empty string returns the 64-bit seed", StrFNVHash64("", 99), 99},
      {"empty list", StrVecFNVHash({}), kFnv32Basis},
      {"empty tag list", TagVecFNVHash({}), 0x811c9dc5u},
      {"empty 64-bit tag list", TagVecFNVHash64({}), 0xcbf29ce484222325ULL},
      {"list is the hash of the concatenation", StrVecFNVHash({"foo", "bar"}), 0xbf9cf968u},
      {"tags fold key then value", TagVecFNVHash({{"fo", "o"}, {"ba", "r"}}), 0xbf9cf968u},
      {"64-bit tags", TagVecFNVHash64({{"foob", "ar"}}), 0x85944171f73967e8ULL},
      {"64-bit list", StrVecFNVHash64({"f", "oobar"}), 0x85944171f73967e8ULL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.actual, c.expected);
  }
  // Because no separator is hashed between elements, moving the boundary ("ab","c" against
  // "a","bc") cannot change the result.
  EXPECT_EQ(StrVecFNVHash({"ab", "c"}), StrVecFNVHash({"a", "bc"}));
}

TEST(CodecTypeNames, KnownCodesAndUnknownOnes) {
  EXPECT_EQ(ConvertMetricTypeToStr(1), "gauge");
  EXPECT_EQ(ConvertMetricTypeToStr(6), "histogram");
  EXPECT_EQ(ConvertMetricTypeToStr(7), "customized multi field");
  EXPECT_EQ(ConvertMetricTypeToStr(8), "delta_counter");
  EXPECT_EQ(ConvertMetricTypeToStr(9), "unknown");
  EXPECT_EQ(ConvertMetricTypeToStr(-1), "unknown");
  // The same address for two calls shows that a reference to a stored string is returned, so a
  // caller may keep the reference instead of copying the text.
  EXPECT_EQ(&ConvertMetricTypeToStr(3), &ConvertMetricTypeToStr(3));
}

TEST(CodecBuckets, TextToBoundsAndBack) {
  enum Raises { kNothing, kInvalidArgument, kOutOfRange };
  struct Case {
    const char* what;
    std::string text;
    std::vector<double> bounds;
    bool reported;  // "[Codec] Invalid Histogram Buckets String"
    Raises raises = kNothing;
  };
  // Each bound ends at a '#', and text after the last '#' is dropped. A token with a disallowed
  // character, such as "1e3" or "1 ", is written to stderr and the result is empty. Tokens that
  // pass that check go to stod, which parses the leading number ("1-2" gives 1) and throws on
  // tokens with no number.
  const Case cases[] = {
      {"empty", "", {}, false},
      {"text after the last separator is ignored", "1.5#2.5", {1.5}, false},
      {"every bound ends with a separator", "1.5#2.5#", {1.5, 2.5}, false},
      {"negative bounds", "-1#0.25#", {-1, 0.25}, false},
      {"longest leading number", "1-2#", {1}, false},
      {"exponent letters are not allowed", "1e3#", {}, true},
      {"blank is not allowed", "1 #", {}, true},
      {"empty token", "##", {}, false, kInvalidArgument},
      {"lone minus", "-#", {}, false, kInvalidArgument},
      {"lone point after a good bound", "1#.#", {}, false, kInvalidArgument},
      {"out of range", std::string(400, '9') + "#", {}, false, kOutOfRange},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Stderr is captured per case, so the report check and the "nothing written" check each apply
    // to one input only.
    testing::internal::CaptureStderr();
    switch (c.raises) {
      case kNothing:
        EXPECT_EQ(ConvHistoStrToBuckets(c.text), c.bounds);
        break;
      case kInvalidArgument:
        EXPECT_THROW(ConvHistoStrToBuckets(c.text), std::invalid_argument);
        break;
      case kOutOfRange:
        // 400 nines exceed the range of a double, so stod throws out_of_range instead of returning
        // a value.
        EXPECT_THROW(ConvHistoStrToBuckets(c.text), std::out_of_range);
        break;
    }
    const std::string err = testing::internal::GetCapturedStderr();
    if (c.reported) {
      EXPECT_THAT(err, HasSubstr("[Codec] Invalid Histogram Buckets String"));
    } else {
      EXPECT_EQ(err, "");
    }
  }
  try {
    // The invalid_argument comes from stod itself, so its message names that function.
    ConvHistoStrToBuckets("##");
  } catch (const std::invalid_argument& e) {
    EXPECT_THAT(e.what(), HasSubstr("stod"));
  }
  // Each bound is written with six decimals and its own trailing '#', which matches the format the
  // parser above expects.
  EXPECT_EQ(ConvHistoBucketsToStr({0.5, 10}), "0.500000#10.000000#");
  EXPECT_EQ(ConvHistoBucketsToStr({}), "");
}

TEST(CodecBuckets, BucketSizeCountsBoundsPlusTwoForHistogramsOnly) {
  MetricInfoV2 m;
  m.histogram_buckets = "1.000000#2.000000#3.000000#";
  m.metric_type = kMetricTypeHistogram;
  // Three bounds plus two gives 5. Any type other than histogram gives 0, even when bucket text is
  // present.
  EXPECT_EQ(GetHistoBucketSize(m), 5u);
  m.metric_type = 1;
  EXPECT_EQ(GetHistoBucketSize(m), 0u);
}

// IsValidCodec and GetCodecVersion both peek, leaving the cursor at 0, so they can be called in
// either order before decoding starts.
TEST(CodecPackageChecks, MagicAndVersionPutTheCursorBack) {
  const std::string v3 = Encoded(CodecHeader{kCodecMagic, 3});
  WireBytes other;
  other.u64(0x1122334455667788ULL).u8(2);
  // The magic takes the first 8 bytes and the version is the ninth. Eight bytes are valid with
  // version 0, but seven bytes are not valid.
  const std::string magic_only = v3.substr(0, 8);
  struct Case {
    const char* what;
    std::string bytes;
    bool valid;
    uint8_t version;
  };
  const Case cases[] = {
      {"header of version 3", v3, true, 3},
      {"only the magic", magic_only, true, 0},
      {"another magic", other.bytes(), false, 0},
      {"seven bytes", v3.substr(0, 7), false, 0},
      {"empty", "", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Unpack u(c.bytes);
    EXPECT_EQ(IsValidCodec(u), c.valid);
    EXPECT_EQ(u.offset(), 0);
    EXPECT_EQ(GetCodecVersion(u), c.version);
    EXPECT_EQ(u.offset(), 0);
  }
}

// Two metrics with 3 and 1 series, giving totals of 2 metrics and 4 series when the body is
// scanned.
TenantInfoV2 PackageV2(uint64_t timestamp, uint32_t flags) {
  TenantInfoV2 t;
  t.timestamp = timestamp;
  t.flags = flags;
  t.tenant = "tv2";
  t.metrics.resize(2);
  t.metrics[0].series.resize(3);
  t.metrics[1].series.resize(1);
  return t;
}

// One metric with 2 series. The flags decide whether the version 4 status is complete.
TenantInfoV4 PackageV4(uint32_t flags) {
  TenantInfoV4 t;
  t.flags = flags;
  t.tenant = "tv4";
  t.metrics.resize(1);
  t.metrics[0].series.resize(2);
  return t;
}

TEST(CodecPackageStatus, StatusByVersionTimestampAndFlags) {
  TenantInfoV3 v3;
  v3.timestamp = 1;
  v3.flags = 0xf;
  v3.tenant = std::string("t3\0hidden", 9);
  struct Case {
    const char* what;
    std::string bytes;
    uint8_t status;
    std::string tenant;
  };
  // Status 0 means complete. For version 2, 1 means a zero timestamp and 2 means flags 3 instead
  // of 7. For version 4, flags 3 give 3, which is also the status for unreadable input, and
  // unreadable input reports an empty tenant. The version 3 tenant is cut at its first zero byte.
  const Case cases[] = {
      {"complete version 2", Encoded(PackageV2(5, 7)), 0, "tv2"},
      {"version 2 without timestamp", Encoded(PackageV2(0, 7)), 1, "tv2"},
      {"version 2 with incomplete flags", Encoded(PackageV2(5, 3)), 2, "tv2"},
      {"version 3, tenant up to its first zero byte", Encoded(v3), 0, "t3"},
      {"complete version 4", Encoded(PackageV4(7)), 0, "tv4"},
      {"version 4 without flag bit 2", Encoded(PackageV4(3)), 3, "tv4"},
      {"empty", "", 3, ""},
      {"not a package", std::string(20, 'x'), 3, ""},
      {"header cut short", Encoded(PackageV4(7)).substr(0, 30), 3, ""},
      {"unknown version", Encoded(CodecHeader{kCodecMagic, 9}), 3, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Unpack u(c.bytes);
    const auto status = GetPackagesStatus(u);
    EXPECT_EQ(status.first, c.status);
    EXPECT_EQ(status.second, c.tenant);
  }
}

TEST(CodecPackageStatus, StatAtOnceAndStatistics) {
  TenantInfoV4 v4 = PackageV4(7);
  std::string v4_bytes = Encoded(v4);
  // The version 4 counts come from the header, not from the records.
  WireBytes patched;
  // Overwrites the header's metric and series counts at bytes 42 and 46 with 10 and 20. The body
  // still holds 1 and 2, so matching 10 and 20 proves the counts are read from the header.
  patched.append(v4_bytes).patch32(42, 10).patch32(46, 20);
  struct Case {
    const char* what;
    std::string bytes;
    uint8_t status;
    uint8_t version;
    int64_t metrics;
    int64_t series;
    std::string tenant;
  };
  // When nothing can be read, the stat keeps status 3, version 2 and tenant "default". A version
  // that was read, such as 0 from the bare magic or an unknown 7, is still reported.
  // GetPackageStatistic must give the same counts on a fresh cursor.
  const Case cases[] = {
      {"empty", "", 3, 2, 0, 0, "default"},
      {"not a package", std::string(12, 'q'), 3, 2, 0, 0, "default"},
      {"only the magic", Encoded(CodecHeader{}).substr(0, 8), 3, 0, 0, 0, "default"},
      {"version 2 counted by scanning", Encoded(PackageV2(5, 7)), 0, 2, 2, 4, "tv2"},
      {"version 4 from the header", patched.bytes(), 0, 4, 10, 20, "tv4"},
      {"unknown version", Encoded(CodecHeader{kCodecMagic, 7}), 3, 7, 0, 0, "default"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Unpack u(c.bytes);
    const PackageStat stat = GetPackageStatAtOnce(u);
    EXPECT_EQ(stat.status, c.status);
    EXPECT_EQ(stat.codec_version, c.version);
    EXPECT_EQ(stat.metric_num, c.metrics);
    EXPECT_EQ(stat.series_num, c.series);
    EXPECT_EQ(stat.tenant, c.tenant);
    Unpack again(c.bytes);
    const auto counts = GetPackageStatistic(again);
    EXPECT_EQ(counts.first, c.metrics);
    EXPECT_EQ(counts.second, c.series);
  }
  Unpack u(v4_bytes);
  uint32_t offset;
  // The body offset is the raw u32 that follows the 8-byte magic and the 1-byte version.
  std::memcpy(&offset, v4_bytes.data() + 9, 4);
  EXPECT_EQ(GetPackageStatAtOnce(u).body_offset, offset);
}

TEST(CodecPackageStatus, ScanStopsAtRecordsThatCannotAdvance) {
  // Casting to the header type encodes only the header, so the appended bytes are the whole body
  // being scanned.
  const std::string header = Encoded(static_cast<const TenantHeaderV2&>(PackageV2(5, 7)));
  struct Case {
    const char* what;
    WireBytes records;
    int64_t metrics;
  };
  // A record whose length is too small or negative is counted once, and then the scan stops
  // instead of looping in place. A length beyond the remaining bytes, or fewer than four bytes
  // left, is not counted at all.
  Case cases[] = {
      {"length below its own fields", WireBytes().u32(4).u32(1).u32(4).u32(1), 1},
      {"negative length", WireBytes().i32(-8).u32(1).u32(0), 1},
      {"length past the end", WireBytes().u32(1000).u32(1), 0},
      {"three bytes left", WireBytes().u8(1).u8(2).u8(3), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string bytes = header + c.records.bytes();
    Unpack u(bytes);
    EXPECT_EQ(GetPackageStatistic(u).first, c.metrics);
  }
}

// ---- printers ----

TEST(CodecPrinters, SignOnlyOnHashAndSeriesIdAndNoStickyFormat) {
  MetricInfoV4 m;
  m.metric_len = 99;
  m.metric_type = 7;
  m.hash_code = 5;
  m.metric_name = "disk";
  m.fields = {{"used", kCodecValueInt64}, {"ratio", kCodecValueDouble}};
  // Sparse series: id 7, one tag, field index 1, with its one value added below.
  SeriesV4 sparse{7, {{"dev", "a"}}, {1}, {}};
  SeriesValueV3 v;
  v.has_value = 1;
  v.value.d = 0.5;
  sparse.values.push_back(v);
  m.series.push_back(sparse);
  testing::internal::CaptureStdout();
  CodecPrint(m);
  CodecPrint(FieldInfo{"n", kCodecValueDouble});
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_THAT(out, HasSubstr("  metric_len 99\n"));
  EXPECT_THAT(out, HasSubstr("  hash_code +5\n"));
  // Only the hash code and series id carry a '+', and the double value is printed with 16
  // decimals.
  EXPECT_THAT(out, HasSubstr("    series: +7 dev=a field_idx: 1 value: 0.5000000000000000 \n"));
  EXPECT_THAT(out, HasSubstr("  Field: n with type: double\n"));

  testing::internal::CaptureStdout();
  std::cout << 12 << ' ' << 0.5;
  // After the printers run, plain stream output shows no sign and default precision, so their
  // format flags are not left on std::cout.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "12 0.5");
}

TEST(CodecPrinters, CompressStrategyIsANumberInVersion2AndACharacterLater) {
  TenantHeaderV2 v2;
  v2.body_compress_strategy = 'z';
  TenantHeaderV3 v3;
  v3.body_compress_strategy = 'z';
  TenantHeaderV4 v4;
  v4.body_compress_strategy = 'z';
  struct Case {
    const char* what;
    std::function<void()> print;
    std::string line;
  };
  // The same 'z' prints as 122 in the version 2 printer and as a character in versions 3 and 4,
  // while the console printer for version 3 shows the number.
  const Case cases[] = {
      {"version 2", [&] { CodecPrint(v2); }, "\nbody_compress_strategy 122\n"},
      {"version 3", [&] { CodecPrint(v3); }, "\nbody_compress_strategy z\n"},
      {"version 4", [&] { CodecPrint(v4); }, "\nbody_compress_strategy z\n"},
      {"console, version 3", [&] { ConsolePrint(TenantInfoV3{v3, {}}); }, "compress strategy[122]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::internal::CaptureStdout();
    c.print();
    EXPECT_THAT(testing::internal::GetCapturedStdout(), HasSubstr(c.line));
  }
}

TEST(CodecPrinters, ConsoleLinesNameValuesByTheirFields) {
  TenantInfoV3 t;
  t.timestamp = 3;
  t.tenant = "t";
  MetricInfoV3 m;
  m.metric_type = 7;
  m.metric_name = "io";
  m.fields = {{"bytes", kCodecValueInt64}, {"rate", kCodecValueDouble}};
  // Values are positional, so the first value is named by the first field and read through its int
  // member, and the second is read as a double.
  SeriesV3 s{1, {{"k", "v"}}, {}};
  SeriesValueV3 bytes;
  bytes.has_value = 1;
  bytes.value.i = 4096;
  SeriesValueV3 rate;
  rate.has_value = 1;
  rate.value.d = 0.25;
  s.values = {bytes, rate};
  m.series.push_back(s);
  t.metrics.push_back(m);
  testing::internal::CaptureStdout();
  ConsolePrint(t);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_THAT(out, HasSubstr("Tenant Header is:\n"));
  EXPECT_THAT(out, HasSubstr("ts[3] flags[0] tenant[t] account_id[] project_id[] sdk version[] \n"));
  EXPECT_THAT(out, HasSubstr("Metric Info is: \n"));
  EXPECT_THAT(out, HasSubstr("metric_name[io] series_num[1metric_type[customized multi field] fields[ bytes rate ]\n"));
  EXPECT_THAT(out, HasSubstr("  tags[ k=v ] values[ bytes:4096 rate:0.25 ]\n"));
}

TEST(CodecPrinters, Version4ConsoleNamesSparseValuesByTheirIndexes) {
  TenantInfoV4 t;
  t.client_ts = 1;
  t.gateway_ts = 2;
  t.flags = 7;
  t.tenant = "t4";
  t.tenant_tags = {"a=b"};
  MetricInfoV4 m;
  m.metric_type = 7;
  m.hash_code = 9;
  m.metric_timestamp = 77;
  m.metric_name = "disk";
  m.fields = {{"used", kCodecValueInt64}, {"ratio", kCodecValueDouble}, {"free", kCodecValueInt64}};
  SeriesValueV3 free_bytes;
  free_bytes.has_value = 1;
  free_bytes.value.i = 5;
  SeriesValueV3 ratio;
  ratio.has_value = 1;
  ratio.value.d = 0.5;
  // Field indexes 2 and 1 name the values "free" and "ratio" in that order, regardless of the
  // field order.
  m.series.push_back({1, {{"dev", "a"}}, {2, 1}, {free_bytes, ratio}});
  m.series.push_back({2, {}, {7}, {free_bytes}});  // an index past the fields
  t.metrics.push_back(m);
  testing::internal::CaptureStdout();
  ConsolePrint(t);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_THAT(out, HasSubstr("client_ts [1] gateway_ts[2] flags[7] tenant[t4] tenant_tags[a=b ] sdk version[] \n"));
  EXPECT_THAT(out, HasSubstr("metric_name[disk] series_num[2] metric_type[customized multi field] hash_code[9] "
                             "ts[77] fields[ used ratio free ]\n"));
  EXPECT_THAT(out, HasSubstr("  tags[ dev=a ] field_idx[2 1 ] values[ free:5 ratio:0.5 ]\n"));
  // A value whose index has no field prints as "?:?" instead of reading past the field list.
  EXPECT_THAT(out, HasSubstr("  tags[ ] field_idx[7 ] values[ ?:? ]\n"));
}

TEST(CodecPrinters, Version2ConsoleShowsHistogramBounds) {
  TenantInfoV2 t;
  MetricInfoV2 m;
  m.metric_type = kMetricTypeHistogram;
  m.metric_name = "lat";
  m.histogram_buckets = "0.5#10#";
  m.series.push_back({1, {}, {1.5}});
  t.metrics.push_back(m);
  testing::internal::CaptureStdout();
  ConsolePrint(t);
  const std::string out = testing::internal::GetCapturedStdout();
  // Histogram bounds are parsed from the bucket text and printed with six decimals each.
  EXPECT_THAT(out, HasSubstr("metric_type[histogram] buckets[0.500000 10.000000 ]\n"));
  EXPECT_THAT(out, HasSubstr("  tags[ ] values[ 1.5 ]\n"));
}

}  // namespace
}  // namespace codec
}  // namespace monitoring_commons
