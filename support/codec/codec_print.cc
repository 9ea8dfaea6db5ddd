// Printers of codec records. Each call formats into a local stream and writes
// the finished text to standard output in one piece.
#include <iomanip>
#include <iostream>
#include <sstream>

#include "support/codec/codec_tools.h"

namespace monitoring_commons {
namespace codec {

namespace {

// Digits after the point for series values in the record form; histogram bounds in the console
// form use the shorter kBoundDecimals instead.
constexpr int kValueDecimals = 16;
constexpr int kBoundDecimals = 6;

// hash_code and series_id are shown as signed 32-bit numbers with their sign.
void Signed(std::ostream& out, uint32_t v) { out << std::showpos << static_cast<int32_t>(v) << std::noshowpos; }

// Widens byte-sized integers so the stream writes them as numbers, not as characters: a
// codec_version of 3 prints "3", not the byte with code 3.
unsigned Num(uint8_t v) { return v; }
int Num(int8_t v) { return v; }

// Only the double and int64 type codes print. Any other code writes nothing, not even the trailing
// space, so the caller has to handle unknown types itself, as SeriesValues does with "?".
// std::defaultfloat drops fixed notation again after each double.
void Value(std::ostream& out, const VariantValue& v, int8_t type) {
  if (type == kCodecValueDouble) {
    out << std::fixed << std::setprecision(kValueDecimals) << v.d << std::defaultfloat << ' ';
  } else if (type == kCodecValueInt64) {
    out << v.i << ' ';
  }
}

// Series of version 2 carry no type, so each of their values prints as a fixed double with a
// trailing space.
void Double(std::ostream& out, double d) {
  out << std::fixed << std::setprecision(kValueDecimals) << d << std::defaultfloat << ' ';
}

// The type of value i: f64 without fields, otherwise the type of its field
// (field i in the dense form, the field that field_idx names in the sparse
// form); -1 when the series names no field for it.
int8_t TypeOf(size_t i, size_t value_count, const std::vector<int32_t>* field_idx,
              const std::vector<FieldInfo>& fields) {
  // With no fields, every value counts as f64. In the dense form value i maps to field i. For
  // example, 2 values and 2 fields give value 1 the type of fields[1].
  if (fields.empty()) return kCodecValueDouble;
  size_t field = i;
  // The sparse form is recognised only by a count mismatch. With equal counts, field_idx is
  // ignored even when it is given. For example, 1 value, 3 fields and field_idx {2} give value 0
  // the type of fields[2]. A missing or negative entry gives -1.
  if (value_count != fields.size() && field_idx != nullptr) {
    if (i >= field_idx->size() || (*field_idx)[i] < 0) return -1;
    field = static_cast<size_t>((*field_idx)[i]);
  }
  return field < fields.size() ? fields[field].type : -1;
}

// Writes each pair as key=value followed by a space; an empty list writes nothing.
void Tags(std::ostream& out, const std::vector<TagKV>& tags) {
  for (const TagKV& t : tags) out << t.key << '=' << t.value << ' ';
}

// The value type is resolved separately for each position, so a series can mix int64, double and
// unresolvable "?" entries on one line.
void SeriesValues(std::ostream& out, const std::vector<SeriesValueV3>& values, const std::vector<int32_t>* field_idx,
                  const std::vector<FieldInfo>& fields) {
  out << "value: ";
  for (size_t i = 0; i < values.size(); ++i) {
    const int8_t type = TypeOf(i, values.size(), field_idx, fields);
    if (type < 0) {
      out << "? ";
    } else {
      Value(out, values[i].value, type);
    }
  }
  out << '\n';
}

void Series(std::ostream& out, const SeriesV2& s) {
  out << "    series: ";
  // The sign is always shown: a series_id of 4294967295 prints as -1, and 7 prints as +7.
  Signed(out, s.series_id);
  out << ' ';
  Tags(out, s.tags);
  out << "value: ";
  for (double v : s.values) Double(out, v);
  out << '\n';
}

void Series(std::ostream& out, const SeriesV3& s, const std::vector<FieldInfo>& fields) {
  out << "    series: ";
  Signed(out, s.series_id);
  out << ' ';
  Tags(out, s.tags);
  // A nullptr field_idx makes every value map to a field by its position. Values past the end of
  // fields then print as "?".
  SeriesValues(out, s.values, nullptr, fields);
}

void Series(std::ostream& out, const SeriesV4& s, const std::vector<FieldInfo>& fields) {
  out << "    series: ";
  Signed(out, s.series_id);
  out << ' ';
  Tags(out, s.tags);
  out << "field_idx: ";
  for (int32_t idx : s.field_idx) out << idx << ' ';
  // The series' own field_idx is passed on, so a sparse series resolves each value through it. The
  // raw indices are printed first, which makes the mapping visible.
  SeriesValues(out, s.values, &s.field_idx, fields);
}

void Field(std::ostream& out, const FieldInfo& f) {
  // Only type 0 prints as double; any nonzero type code, known or not, prints as int64.
  out << "  Field: " << f.name << " with type: " << (f.type != 0 ? "int64" : "double") << '\n';
}

// Version 2 shows the compress strategy as a number, versions 3 and 4 as the
// character of that byte.
template <typename Header>
void HeaderStart(std::ostream& out, const Header& h, bool strategy_as_char) {
  // This is the part shared by the three tenant header versions. The version-specific fields
  // follow in each Header overload.
  out << "magic_code " << h.magic_code << '\n'
      << "codec_version " << Num(h.codec_version) << '\n'
      << "body_offset " << h.body_offset << '\n'
      << "body_len " << h.body_len << '\n'
      << "body_compress_strategy ";
  if (strategy_as_char) {
    // The strategy byte is written as a character here and as a number in the other branch,
    // through Num.
    out << static_cast<char>(h.body_compress_strategy);
  } else {
    out << Num(h.body_compress_strategy);
  }
  out << '\n' << "body_compress_len " << h.body_compress_len << '\n';
}

void Header(std::ostream& out, const TenantHeaderV2& h) {
  HeaderStart(out, h, false);
  out << "timestamp " << h.timestamp << '\n'
      << "flags " << h.flags << '\n'
      << "tenant " << h.tenant << '\n'
      << "sdk_version " << h.sdk_version << '\n';
}

void Header(std::ostream& out, const TenantHeaderV3& h) {
  HeaderStart(out, h, true);
  out << "timestamp " << h.timestamp << '\n'
      << "flags " << h.flags << '\n'
      << "metric_num " << h.metric_num << '\n'
      << "tenant " << h.tenant << '\n'
      << "account_id " << h.account_id << '\n'
      << "project_id " << h.project_id << '\n'
      << "sdk_version " << h.sdk_version << '\n';
}

void Header(std::ostream& out, const TenantHeaderV4& h) {
  HeaderStart(out, h, true);
  out << "timestamp " << h.client_ts << '\n'
      << "timestamp " << h.gateway_ts << '\n'
      << "flags " << h.flags << '\n'
      << "metric_num " << h.metric_num << '\n'
      << "sereis_num " << h.sereis_num << '\n'
      << "tenant " << h.tenant << '\n'
      << "tenant_tags: ";
  for (const std::string& t : h.tenant_tags) out << t << ' ';
  out << '\n' << "sdk_version " << h.sdk_version << '\n';
}

// The series count comes from the decoded vector's size, not from a count stored in the record.
void MetricStart(std::ostream& out, int32_t metric_len, size_t series, int8_t type, uint32_t hash_code) {
  out << "  metric_len " << metric_len << '\n'
      << "  series_num " << series << '\n'
      << "  metric_type " << Num(type) << '\n'
      << "  hash_code ";
  // The hash_code is shown with an explicit sign, as series_id is.
  Signed(out, hash_code);
  out << '\n';
}

void Metric(std::ostream& out, const MetricInfoV2& m) {
  MetricStart(out, m.metric_len, m.series.size(), m.metric_type, m.hash_code);
  // Histogram buckets are printed as their raw text; they are parsed into bounds only in the
  // console form.
  out << "  metric_name " << m.metric_name << '\n' << "  histogram_buckets " << m.histogram_buckets << '\n';
  for (const SeriesV2& s : m.series) Series(out, s);
}

void Metric(std::ostream& out, const MetricInfoV3& m) {
  MetricStart(out, m.metric_len, m.series.size(), m.metric_type, m.hash_code);
  out << "  metric_name " << m.metric_name << '\n';
  for (const FieldInfo& f : m.fields) Field(out, f);
  for (const SeriesV3& s : m.series) Series(out, s, m.fields);
}

void Metric(std::ostream& out, const MetricInfoV4& m) {
  MetricStart(out, m.metric_len, m.series.size(), m.metric_type, m.hash_code);
  out << "  metric_timestamp " << m.metric_timestamp << '\n' << "  metric_name " << m.metric_name << '\n';
  for (const FieldInfo& f : m.fields) Field(out, f);
  for (const SeriesV4& s : m.series) Series(out, s, m.fields);
}

// Banner lines bracket the header and then each metric record, in decode order.
template <typename TenantInfo>
void TenantLines(std::ostream& out, const TenantInfo& t) {
  out << "------------ TenantInf BEGIN ------------\n";
  // The tenant info itself is passed to the header printer, so it must be usable as the header of
  // its own version.
  Header(out, t);
  for (const auto& m : t.metrics) Metric(out, m);
  out << "------------ TenantInf END ------------\n";
}

// Console form: one summary line per header, record and series.
template <typename H>
void ConsoleHeaderStart(std::ostream& out, const H& h) {
  // Unlike HeaderStart, the console form always prints the compress strategy as a number, for
  // every version.
  out << "Tenant Header is:\n"
      << "magic code[" << h.magic_code << "] version[" << Num(h.codec_version) << "] body offset[" << h.body_offset
      << "] body len[" << h.body_len << "] compress strategy[" << Num(h.body_compress_strategy) << "] compress len["
      << h.body_compress_len << "] ";
}

void ConsoleHeader(std::ostream& out, const TenantHeaderV2& h) {
  ConsoleHeaderStart(out, h);
  out << "ts[" << h.timestamp << "] flags[" << h.flags << "] tenant[" << h.tenant << "] sdk version["
      << h.sdk_version << "] \n";
}

void ConsoleHeader(std::ostream& out, const TenantHeaderV3& h) {
  ConsoleHeaderStart(out, h);
  out << "ts[" << h.timestamp << "] flags[" << h.flags << "] tenant[" << h.tenant << "] account_id[" << h.account_id
      << "] project_id[" << h.project_id << "] sdk version[" << h.sdk_version << "] \n";
}

void ConsoleHeader(std::ostream& out, const TenantHeaderV4& h) {
  ConsoleHeaderStart(out, h);
  out << "client_ts [" << h.client_ts << "] gateway_ts[" << h.gateway_ts << "] flags[" << h.flags << "] tenant["
      << h.tenant << "] tenant_tags[";
  for (const std::string& t : h.tenant_tags) out << t << ' ';
  out << "] sdk version[" << h.sdk_version << "] \n";
}

void ConsoleValue(std::ostream& out, const SeriesValueV3& v, int8_t type) {
  // Values use the stream's default float formatting here, not 16 fixed decimals. A type of -1 or
  // any unknown code prints "?".
  if (type == kCodecValueInt64) {
    out << v.value.i;
  } else if (type == kCodecValueDouble) {
    out << v.value.d;
  } else {
    out << '?';
  }
  out << ' ';
}

void ConsoleFields(std::ostream& out, const std::vector<FieldInfo>& fields) {
  out << "] fields[ ";
  for (const FieldInfo& f : fields) out << f.name << ' ';
  out << "]\n";
}

// Values named by their fields (dense: field i; sparse: the field that
// field_idx names); unnamed values print with "?".
void ConsoleSeriesValues(std::ostream& out, const std::vector<SeriesValueV3>& values,
                         const std::vector<int32_t>* field_idx, const std::vector<FieldInfo>& fields) {
  out << "] values[ ";
  for (size_t i = 0; i < values.size(); ++i) {
    const int8_t type = TypeOf(i, values.size(), field_idx, fields);
    // Without fields, values carry no "name:" prefix, and TypeOf treats them all as doubles.
    if (!fields.empty()) {
      size_t field = i;
      // This repeats the index choice made by TypeOf. A negative field_idx entry turns into a huge
      // size_t here, but TypeOf has already returned -1, so the name shown is "?".
      if (values.size() != fields.size() && field_idx != nullptr && i < field_idx->size()) {
        field = static_cast<size_t>((*field_idx)[i]);
      }
      // Example: fields {a, b}, a sparse series with values {5} and field_idx {1} prints "b:5".
      out << (type >= 0 && field < fields.size() ? fields[field].name : std::string("?")) << ':';
    }
    ConsoleValue(out, values[i], type);
  }
  out << "]\n";
}

void ConsoleMetric(std::ostream& out, const MetricInfoV2& m) {
  // The histogram bounds are parsed from the text. If std::stod throws inside
  // ConvHistoStrToBuckets, the exception leaves ConsolePrint before anything is written to
  // std::cout.
  out << "metric_name[" << m.metric_name << "] series_num[" << m.series.size() << "metric_type["
      << ConvertMetricTypeToStr(m.metric_type) << "] ";
  if (m.metric_type == kMetricTypeHistogram) {
    out << "buckets[";
    for (double b : ConvHistoStrToBuckets(m.histogram_buckets)) {
      // The six decimals match the text that ConvHistoBucketsToStr produces.
      out << std::fixed << std::setprecision(kBoundDecimals) << b << std::defaultfloat << ' ';
    }
    out << "]";
  }
  out << '\n';
  for (const SeriesV2& s : m.series) {
    out << "  tags[ ";
    Tags(out, s.tags);
    out << "] values[ ";
    // Version 2 console values use default formatting, unlike the fixed 16 decimals of the record
    // form.
    for (double v : s.values) out << v << ' ';
    out << "]\n";
  }
}

void ConsoleMetric(std::ostream& out, const MetricInfoV3& m) {
  out << "metric_name[" << m.metric_name << "] series_num[" << m.series.size() << "metric_type["
      << ConvertMetricTypeToStr(m.metric_type);
  ConsoleFields(out, m.fields);
  for (const SeriesV3& s : m.series) {
    out << "  tags[ ";
    Tags(out, s.tags);
    ConsoleSeriesValues(out, s.values, nullptr, m.fields);
  }
}

void ConsoleMetric(std::ostream& out, const MetricInfoV4& m) {
  out << "metric_name[" << m.metric_name << "] series_num[" << m.series.size() << "] metric_type["
      << ConvertMetricTypeToStr(m.metric_type) << "] hash_code[" << m.hash_code << "] ts[" << m.metric_timestamp;
  ConsoleFields(out, m.fields);
  for (const SeriesV4& s : m.series) {
    out << "  tags[ ";
    Tags(out, s.tags);
    out << "] field_idx[";
    for (int32_t idx : s.field_idx) out << idx << ' ';
    // The raw indices are printed, and the same vector is then used to name each value.
    ConsoleSeriesValues(out, s.values, &s.field_idx, m.fields);
  }
}

template <typename TenantInfo>
void Console(std::ostream& out, const TenantInfo& t) {
  // The header overload is chosen from the tenant info's version, just as in TenantLines.
  ConsoleHeader(out, t);
  out << "Metric Info is: \n";
  for (const auto& m : t.metrics) ConsoleMetric(out, m);
}

template <typename Fn>
void Emit(Fn write) {
  // All text is built in a local stream, so manipulators such as fixed, setprecision or showpos
  // never change std::cout. The finished text is written with a single insertion.
  std::ostringstream out;
  write(out);
  std::cout << out.str();
}

void PrintCodecHeader(std::ostream& out, const CodecHeader& h) {
  // A bare codec header has only the magic and the version; Num keeps the version byte numeric.
  out << "magic_code " << h.magic_code << '\n' << "codec_version " << Num(h.codec_version) << '\n';
}

void PrintTag(std::ostream& out, const TagKV& t) { out << t.key << '=' << t.value << ' '; }

}  // namespace

// Expands to one public CodecPrint overload per type, which runs the matching internal writer
// through Emit.
#define MW_CODEC_PRINT(Type, writer) \
  void CodecPrint(const Type& v) {       \
    Emit([&](std::ostream& o) { writer(o, v); }); \
  }

// This overload takes nothing and does nothing.
void CodecPrint() {}
MW_CODEC_PRINT(CodecHeader, PrintCodecHeader)
MW_CODEC_PRINT(TenantHeaderV2, Header)
MW_CODEC_PRINT(TenantHeaderV3, Header)
MW_CODEC_PRINT(TenantHeaderV4, Header)
MW_CODEC_PRINT(TenantInfoV2, TenantLines)
MW_CODEC_PRINT(TenantInfoV3, TenantLines)
MW_CODEC_PRINT(TenantInfoV4, TenantLines)
MW_CODEC_PRINT(MetricInfoV2, Metric)
MW_CODEC_PRINT(MetricInfoV3, Metric)
MW_CODEC_PRINT(MetricInfoV4, Metric)
MW_CODEC_PRINT(SeriesV2, Series)
MW_CODEC_PRINT(FieldInfo, Field)
MW_CODEC_PRINT(TagKV, PrintTag)
#undef MW_CODEC_PRINT

void CodecPrint(const SeriesV3& v, const std::vector<FieldInfo>& fields) {
  // The field list is needed because a series does not carry its own value types.
  Emit([&](std::ostream& o) { Series(o, v, fields); });
}
void CodecPrint(const SeriesV4& v, const std::vector<FieldInfo>& fields) {
  Emit([&](std::ostream& o) { Series(o, v, fields); });
}
void CodecPrint(const VariantValue& v, int8_t type) {
  Emit([&](std::ostream& o) { Value(o, v, type); });
}
// Delegates to the VariantValue overload, so only the inner value prints, with no field name.
void CodecPrint(const SeriesValueV3& v, int8_t type) { CodecPrint(v.value, type); }
void ConsolePrint(const TenantInfoV2& v) {
  Emit([&](std::ostream& o) { Console(o, v); });
}
void ConsolePrint(const TenantInfoV3& v) {
  Emit([&](std::ostream& o) { Console(o, v); });
}
void ConsolePrint(const TenantInfoV4& v) {
  Emit([&](std::ostream& o) { Console(o, v); });
}

}  // namespace codec
}  // namespace monitoring_commons
