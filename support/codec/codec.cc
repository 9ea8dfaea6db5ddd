// Encoders and decoders of the metric wire codec.
//
// Both directions work on a local cursor: a Writer keeps the write position
// and the end of the block in registers and checks the room once per field (it
// writes the Pack back when the block must grow and when it is done); a Reader
// keeps the read position and the end of the package and checks every read
// against it in 64-bit arithmetic. The public Encode and Decode functions are
// thin wrappers that set one up around the caller's Pack or Unpack.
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
// Strings up to this length are copied with a few fixed-width moves instead
// of a call to memcpy.
constexpr size_t kShortCopyBytes = 16;

void Report(const char* what) { std::fprintf(stderr, "%s\n", what); }

inline bool SupportedType(int8_t type) { return type == kCodecValueDouble || type == kCodecValueInt64; }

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

// Checks of the room reckoning, in builds with assertions and in the
// sanitizer and fuzz builds. A series is written into room reckoned from its
// sizes beforehand; a reckoning that falls short writes past that room, which
// goes unseen while the block's slack takes the excess. So every store is
// checked against the room reckoned, not against the block.
#if !defined(NDEBUG) || defined(MW_CODEC_CHECK_ROOM)
constexpr bool kCheckRoom = true;
#else
constexpr bool kCheckRoom = false;
#endif

// `store_end`: one past the last byte a store writes; `room_end`: one past
// the room reserved for it.
inline void CheckInRoom(const char* store_end, const char* room_end) {
  if (kCheckRoom && store_end > room_end) {
    std::fprintf(stderr, "codec wrote %td bytes past the room reserved for it\n", store_end - room_end);
    std::abort();
  }
}

// Copies n bytes; short runs with overlapping fixed-width moves. Tag strings
// are mostly short: 18% fewer ns encoding the BM_EncodeV4 package than with
// memcpy for every string (BM_EncodeVsMemcpy ratio 6.9 against 7.7).
inline void CopyBytes(char* dst, const char* src, size_t n) {
  if (n > kShortCopyBytes) {
    std::memcpy(dst, src, n);
  } else if (n >= 8) {
    uint64_t head, tail;
    std::memcpy(&head, src, 8);
    std::memcpy(&tail, src + n - 8, 8);
    std::memcpy(dst, &head, 8);
    std::memcpy(dst + n - 8, &tail, 8);
  } else if (n >= 4) {
    uint32_t head, tail;
    std::memcpy(&head, src, 4);
    std::memcpy(&tail, src + n - 4, 4);
    std::memcpy(dst, &head, 4);
    std::memcpy(dst + n - 4, &tail, 4);
  } else if (n > 0) {
    const char a = src[0], b = src[n / 2], c = src[n - 1];
    dst[0] = a;
    dst[n / 2] = b;
    dst[n - 1] = c;
  }
}

// ---- writing ----

class Writer {
 public:
  explicit Writer(Pack& p) : p_(p), cur_(p.cursor), lim_(p.data + p.capacity) {}
  // Also on an exception from Grow: the cursor then still points into the
  // block the Pack holds.
  ~Writer() { p_.cursor = cur_; }
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Makes room for n more bytes (grows while the room is n bytes or less).
  // The room ends n bytes past the cursor, whatever the block holds beyond.
  void Reserve(uint64_t n) {
    if (__builtin_expect(static_cast<uint64_t>(lim_ - cur_) <= n, 0)) Refill(n);
    if (kCheckRoom) room_end_ = cur_ + n;
  }
  // Writes without growing the block: the caller reserved the room.
  template <typename T>
  void Raw(T value) {
    CheckInRoom(cur_ + sizeof value, room_end_);
    std::memcpy(cur_, &value, sizeof value);
    cur_ += sizeof value;
  }
  template <typename T>
  void Put(T value) {
    Reserve(sizeof value);
    Raw(value);
  }
  void Count(size_t count) { Put<uint32_t>(static_cast<uint32_t>(count)); }
  void String(const std::string& s) {
    Reserve(uint64_t{4} + s.size());
    Raw<uint32_t>(static_cast<uint32_t>(s.size()));
    CheckInRoom(cur_ + s.size(), room_end_);
    CopyBytes(cur_, s.data(), s.size());
    cur_ += s.size();
  }
  uint32_t Offset() const { return static_cast<uint32_t>(cur_ - p_.data); }
  // The cursor, for a run of stores into room reserved before, and the end
  // of that room (checked stores only).
  char* cursor() const { return cur_; }
  const char* room_end() const { return room_end_; }
  void set_cursor(char* cursor) {
    CheckInRoom(cursor, room_end_);
    cur_ = cursor;
  }
  void PatchU32(uint32_t offset, uint32_t value) { std::memcpy(p_.data + offset, &value, sizeof value); }

 private:
  [[gnu::noinline]] void Refill(uint64_t n) {
    p_.cursor = cur_;
    Grow(p_, n);
    cur_ = p_.cursor;
    lim_ = p_.data + p_.capacity;
  }

  Pack& p_;
  char* cur_;
  char* lim_;
  const char* room_end_ = nullptr;  // set by Reserve when rooms are checked
};

inline void WriteTag(Writer& w, const TagKV& tag) {
  w.String(tag.key);
  w.String(tag.value);
}

inline void WriteField(Writer& w, const FieldInfo& field) {
  w.String(field.name);
  w.Put(field.type);
}

void WriteFields(Writer& w, const std::vector<FieldInfo>& fields) {
  w.Count(fields.size());
  for (const FieldInfo& field : fields) WriteField(w, field);
}

void WriteVariant(Writer& w, const VariantValue& value, int8_t type) {
  if (!SupportedType(type)) {
    Report("codec unsupported type");
    return;
  }
  w.Put(value.i);
}

// A present value of an unsupported type goes out as absent, so the package
// keeps one presence word per counted value.
void WriteValue(Writer& w, const SeriesValueV3& value, int8_t type) {
  if (value.has_value != 0 && !SupportedType(type)) {
    Report("codec unsupported type");
    w.Put<uint32_t>(0);
    return;
  }
  w.Put(value.has_value);
  if (value.has_value != 0) w.Put(value.value.i);
}

// ---- series: one room check, then stores through a local cursor ----
//
// A series is written into room reserved for its largest form (every value
// present), through a cursor that is a plain local: stores into the package
// cannot be taken to change it, so it stays in a register. A store through a
// char pointer could change anything else, though: string sizes and addresses
// and list bounds are read into locals before the stores that use them, or
// they would be loaded again after every store.

template <typename T>
inline char* Store(char* out, T value) {
  std::memcpy(out, &value, sizeof value);
  return out + sizeof value;
}

inline char* StoreString(char* out, const std::string& s) {
  const size_t n = s.size();
  const char* const bytes = s.data();
  out = Store<uint32_t>(out, static_cast<uint32_t>(n));
  CopyBytes(out, bytes, n);
  return out + n;
}

constexpr uint64_t kValueBytes = 12;  // presence word and value

inline int8_t Double(size_t) { return kCodecValueDouble; }

inline uint64_t TagBytes(const std::vector<TagKV>& tags) {
  uint64_t n = 4;
  for (const TagKV& tag : tags) n += 8 + tag.key.size() + tag.value.size();
  return n;
}

inline char* StoreTags(char* out, const std::vector<TagKV>& tags) {
  const TagKV* tag = tags.data();
  const TagKV* const end = tag + tags.size();
  out = Store<uint32_t>(out, static_cast<uint32_t>(tags.size() * 2));
  for (; tag != end; ++tag) {
    out = StoreString(out, tag->key);
    out = StoreString(out, tag->value);
  }
  return out;
}

[[gnu::noinline, gnu::cold]] void ReportUnsupportedValue() { Report("codec unsupported type"); }

// The value count, then each value typed by `type_of(i)`. The 12 bytes of a
// value are stored whether it is present or not; an absent one advances the
// cursor past its presence word only, and what lies beyond is overwritten
// next or stays past the end of the package, but never past `room_end`.
template <typename TypeOf>
inline char* StoreValues(char* out, const std::vector<SeriesValueV3>& values, TypeOf type_of, const char* room_end) {
  const SeriesValueV3* const first = values.data();
  const size_t n = values.size();
  out = Store<uint32_t>(out, static_cast<uint32_t>(n));
  for (size_t i = 0; i < n; ++i) {
    const SeriesValueV3& v = first[i];
    uint32_t has_value = v.has_value;
    if (__builtin_expect(has_value != 0 && !SupportedType(type_of(i)), 0)) {
      ReportUnsupportedValue();
      has_value = 0;
    }
    CheckInRoom(out + kValueBytes, room_end);
    Store(out, has_value);
    Store(out + 4, v.value.i);
    out += has_value != 0 ? kValueBytes : 4;
  }
  return out;
}

void WriteSeries(Writer& w, const SeriesV2& series) {
  w.Reserve(8 + TagBytes(series.tags) + uint64_t{8} * series.values.size());
  char* out = w.cursor();
  out = Store(out, series.series_id);
  out = StoreTags(out, series.tags);
  out = Store<uint32_t>(out, static_cast<uint32_t>(series.values.size()));
  for (double v : series.values) out = Store(out, v);
  w.set_cursor(out);
}

// Whether every field has a supported type: then no value needs its type
// checked (the 8 value bytes are the same for both types).
bool AllSupported(const std::vector<FieldInfo>& fields) {
  return std::all_of(fields.begin(), fields.end(), [](const FieldInfo& f) { return SupportedType(f.type); });
}

void WriteSeries(Writer& w, const SeriesV3& series, const std::vector<FieldInfo>& fields, bool all_supported) {
  const bool typed = !fields.empty();
  if (typed && series.values.size() != fields.size()) {
    Report("codec value count mismatch");
    w.Reserve(8 + TagBytes(series.tags) + 4);
    char* out = w.cursor();
    out = Store(out, series.series_id);
    out = StoreTags(out, series.tags);
    w.set_cursor(Store<uint32_t>(out, 0));
    return;
  }
  w.Reserve(8 + TagBytes(series.tags) + kValueBytes * series.values.size());
  char* out = w.cursor();
  out = Store(out, series.series_id);
  out = StoreTags(out, series.tags);
  if (typed && !all_supported) {
    out = StoreValues(out, series.values, [&](size_t i) { return fields[i].type; }, w.room_end());
  } else {
    out = StoreValues(out, series.values, Double, w.room_end());
  }
  w.set_cursor(out);
}

bool SparseIndexesFit(const SeriesV4& series, const std::vector<FieldInfo>& fields) {
  return series.field_idx.size() == series.values.size() &&
         std::all_of(series.field_idx.begin(), series.field_idx.end(),
                     [&](int32_t idx) { return idx >= 0 && static_cast<size_t>(idx) < fields.size(); });
}

void WriteSeries(Writer& w, const SeriesV4& series, const std::vector<FieldInfo>& fields, bool all_supported) {
  const bool dense = !fields.empty() && series.values.size() == fields.size();
  const bool sparse = !fields.empty() && !dense;
  if (sparse && !SparseIndexesFit(series, fields)) {
    // An empty sparse series: the values cannot be typed.
    Report("codec invalid field index");
    w.Reserve(8 + TagBytes(series.tags) + 8);
    char* out = w.cursor();
    out = Store(out, series.series_id);
    out = StoreTags(out, series.tags);
    out = Store<uint32_t>(out, 0);
    w.set_cursor(Store<uint32_t>(out, 0));
    return;
  }
  const size_t indexes = sparse ? series.field_idx.size() : 0;
  w.Reserve(8 + TagBytes(series.tags) + 4 + uint64_t{4} * indexes + 4 + kValueBytes * series.values.size());
  char* out = w.cursor();
  out = Store(out, series.series_id);
  out = StoreTags(out, series.tags);
  out = Store<uint32_t>(out, static_cast<uint32_t>(indexes));
  if (sparse) {
    for (int32_t idx : series.field_idx) out = Store(out, idx);
  }
  if (all_supported || fields.empty()) {
    out = StoreValues(out, series.values, Double, w.room_end());
  } else if (sparse) {
    out = StoreValues(
        out, series.values, [&](size_t i) { return fields[static_cast<size_t>(series.field_idx[i])].type; },
        w.room_end());
  } else {
    out = StoreValues(out, series.values, [&](size_t i) { return fields[i].type; }, w.room_end());
  }
  w.set_cursor(out);
}

// A metric record: a length placeholder, the body, then the length.
template <typename Body>
inline void WriteMetric(Writer& w, Body body) {
  const uint32_t start = w.Offset();
  w.Put<uint32_t>(0);
  body();
  w.PatchU32(start, w.Offset() - start);
}

void WriteMetric(Writer& w, const MetricInfoV2& m) {
  WriteMetric(w, [&] {
    w.Count(m.series.size());
    w.Put(m.metric_type);
    w.Put(m.hash_code);
    w.String(m.metric_name);
    w.String(m.histogram_buckets);
    for (const SeriesV2& s : m.series) WriteSeries(w, s);
  });
}

void WriteMetric(Writer& w, const MetricInfoV3& m) {
  WriteMetric(w, [&] {
    w.Count(m.series.size());
    w.Put(m.metric_type);
    w.Put(m.hash_code);
    w.String(m.metric_name);
    WriteFields(w, m.fields);
    const bool all_supported = AllSupported(m.fields);
    for (const SeriesV3& s : m.series) WriteSeries(w, s, m.fields, all_supported);
  });
}

void WriteMetric(Writer& w, const MetricInfoV4& m) {
  WriteMetric(w, [&] {
    w.Count(m.series.size());
    w.Put(m.metric_type);
    w.Put(m.hash_code);
    w.Put(m.metric_timestamp);
    w.String(m.metric_name);
    WriteFields(w, m.fields);
    const bool all_supported = AllSupported(m.fields);
    for (const SeriesV4& s : m.series) WriteSeries(w, s, m.fields, all_supported);
  });
}

template <typename Header>
void WriteHeaderStart(Writer& w, const Header& h) {
  w.Put(h.magic_code);
  w.Put(h.codec_version);
  w.Put<uint32_t>(0);  // body_offset, patched when the header is complete
  w.Put(h.body_len);
  w.Put(h.body_compress_strategy);
  w.Put(h.body_compress_len);
}

// body_offset is the header's length as written.
void PatchBodyOffset(Writer& w) { w.PatchU32(kBodyOffsetAt, w.Offset()); }

void WriteHeader(Writer& w, const TenantHeaderV2& h) {
  WriteHeaderStart(w, h);
  w.Put(h.timestamp);
  w.Put(h.flags);
  w.String(h.tenant);
  w.String(h.sdk_version);
  PatchBodyOffset(w);
}

void WriteHeader(Writer& w, const TenantHeaderV3& h) {
  WriteHeaderStart(w, h);
  w.Put(h.timestamp);
  w.Put(h.flags);
  w.Put<int32_t>(0);  // metric_num, patched by the package encoder
  w.String(h.tenant);
  w.String(h.account_id);
  w.String(h.project_id);
  w.String(h.sdk_version);
  PatchBodyOffset(w);
}

void WriteHeader(Writer& w, const TenantHeaderV4& h) {
  WriteHeaderStart(w, h);
  w.Put(h.client_ts);
  w.Put(h.gateway_ts);
  w.Put(h.flags);
  w.Put<int32_t>(0);  // metric_num and sereis_num, patched by the package encoder
  w.Put<int32_t>(0);
  w.String(h.tenant);
  w.Count(h.tenant_tags.size());
  for (const std::string& tag : h.tenant_tags) w.String(tag);
  w.String(h.sdk_version);
  PatchBodyOffset(w);
}

// The header, then every record; body_len patched. Returns the number of
// series over all records.
template <typename Tenant, typename Header>
uint64_t WritePackage(Writer& w, const Tenant& tenant) {
  WriteHeader(w, static_cast<const Header&>(tenant));
  const uint32_t start = w.Offset();
  uint64_t series = 0;
  for (const auto& metric : tenant.metrics) {
    WriteMetric(w, metric);
    series += metric.series.size();
  }
  w.PatchU32(kBodyLenAt, w.Offset() - start);
  return series;
}

// ---- reading ----

class Reader {
 public:
  explicit Reader(Unpack& u)
      : u_(u), cur_(u.cursor), end_(u.cursor + std::max<int64_t>(u.left(), 0)) {}
  ~Reader() { u_.cursor = cur_; }
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  int64_t Left() const { return end_ - cur_; }

  template <typename T>
  bool Get(T& out) {
    if (__builtin_expect(Left() < static_cast<int64_t>(sizeof out), 0)) return false;
    std::memcpy(&out, cur_, sizeof out);
    cur_ += sizeof out;
    return true;
  }
  // A string's bytes, left in the package.
  bool Span(const char** bytes, size_t* n) {
    int32_t len = 0;
    if (!Get(len) || len < 0 || len > Left()) return false;
    *bytes = cur_;
    *n = static_cast<size_t>(len);
    cur_ += len;
    return true;
  }
  bool String(std::string& out) {
    const char* bytes;
    size_t n;
    if (!Span(&bytes, &n)) return false;
    out.assign(bytes, n);
    return true;
  }
  // A count of elements of at least `min_bytes` each: not negative, and all
  // of them fit in what is left of the package.
  bool Count(int64_t min_bytes, int32_t& count) {
    return Get(count) && count >= 0 && static_cast<int64_t>(count) * min_bytes <= Left();
  }

 private:
  Unpack& u_;
  const char* cur_;
  const char* end_;
};

// Fills `list` with `count` elements read by `read(element)`. A list that
// already holds elements is resized and read over; an empty one (what callers
// pass) gets each element built in place.
template <typename T, typename Read>
inline bool ReadList(std::vector<T>& list, size_t count, Read read) {
  if (!list.empty()) {
    list.resize(count);
    for (T& element : list) {
      if (!read(element)) return false;
    }
    return true;
  }
  list.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    list.emplace_back();
    if (!read(list.back())) return false;
  }
  return true;
}

inline bool ReadTag(Reader& r, TagKV& tag) { return r.String(tag.key) && r.String(tag.value); }

// Half the tag-string count, rounded down: an odd count leaves its last string
// to be read as the next field.
inline bool ReadTags(Reader& r, std::vector<TagKV>& tags) {
  int32_t strings = 0;
  if (!r.Get(strings) || strings < 0) return false;
  const int32_t count = strings / 2;
  if (static_cast<int64_t>(count) * kMinTagBytes > r.Left()) return false;
  if (!tags.empty()) return ReadList(tags, static_cast<size_t>(count), [&](TagKV& tag) { return ReadTag(r, tag); });
  tags.reserve(static_cast<size_t>(count));
  for (int32_t i = 0; i < count; ++i) {
    const char *key, *value;
    size_t key_len, value_len;
    if (!r.Span(&key, &key_len) || !r.Span(&value, &value_len)) return false;
    tags.push_back(TagKV{std::string(key, key_len), std::string(value, value_len)});
  }
  return true;
}

inline bool ReadField(Reader& r, FieldInfo& field) { return r.String(field.name) && r.Get(field.type); }

bool ReadFields(Reader& r, std::vector<FieldInfo>& fields) {
  int32_t count = 0;
  if (!r.Count(kMinFieldBytes, count)) return false;
  return ReadList(fields, static_cast<size_t>(count), [&](FieldInfo& f) { return ReadField(r, f); });
}

bool ReadVariant(Reader& r, VariantValue& value, int8_t type) {
  if (!SupportedType(type)) {
    Report("codec unsupported type");
    return false;
  }
  return r.Get(value.i);
}

inline bool ReadValue(Reader& r, SeriesValueV3& value, int8_t type) {
  if (!r.Get(value.has_value)) return false;
  if (value.has_value == 0) return true;
  if (__builtin_expect(SupportedType(type), 1)) return r.Get(value.value.i);
  return ReadVariant(r, value.value, type);
}

// `count` values typed by `type_of(i)`; the caller bounded the count by the
// bytes left.
template <typename TypeOf>
inline bool ReadValues(Reader& r, std::vector<SeriesValueV3>& values, size_t count, TypeOf type_of) {
  if (!values.empty()) {
    values.resize(count);
    for (size_t i = 0; i < count; ++i) {
      if (!ReadValue(r, values[i], type_of(i))) return false;
    }
    return true;
  }
  values.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    SeriesValueV3 value;
    const bool ok = ReadValue(r, value, type_of(i));
    values.push_back(value);
    if (!ok) return false;
  }
  return true;
}

// A double array, appended to what `out` holds.
bool ReadDoubles(Reader& r, std::vector<double>& out) {
  int32_t count = 0;
  if (!r.Count(sizeof(double), count)) return false;
  out.reserve(out.size() + static_cast<size_t>(count));
  for (int32_t i = 0; i < count; ++i) {
    double v;
    if (!r.Get(v)) return false;
    out.push_back(v);
  }
  return true;
}

bool ReadSeries(Reader& r, SeriesV2& series) {
  return r.Get(series.series_id) && ReadTags(r, series.tags) && ReadDoubles(r, series.values);
}

bool ReadSeries(Reader& r, SeriesV3& series, const std::vector<FieldInfo>& fields) {
  int32_t count = 0;
  if (!r.Get(series.series_id) || !ReadTags(r, series.tags) || !r.Count(kMinValueBytes, count)) return false;
  if (fields.empty()) return ReadValues(r, series.values, static_cast<size_t>(count), Double);
  if (static_cast<size_t>(count) != fields.size()) return false;
  return ReadValues(r, series.values, fields.size(), [&](size_t i) { return fields[i].type; });
}

bool ReadSeries(Reader& r, SeriesV4& series, const std::vector<FieldInfo>& fields) {
  int32_t k = 0;
  if (!r.Get(series.series_id) || !ReadTags(r, series.tags) || !r.Count(kMinFieldIdxBytes, k)) return false;
  if (!ReadList(series.field_idx, static_cast<size_t>(k), [&](int32_t& idx) { return r.Get(idx); })) return false;
  int32_t c = 0;
  if (!r.Count(kMinValueBytes, c)) return false;
  // Without fields every value is a double, whatever indexes came along.
  if (fields.empty()) return ReadValues(r, series.values, static_cast<size_t>(c), Double);
  if (static_cast<size_t>(c) == fields.size()) {
    return ReadValues(r, series.values, fields.size(), [&](size_t i) { return fields[i].type; });
  }
  // The sparse form holds one value per field index, whatever the value count.
  if (static_cast<int64_t>(k) * kMinValueBytes > r.Left()) return false;
  for (int32_t idx : series.field_idx) {
    if (idx < 0 || static_cast<size_t>(idx) >= fields.size()) return false;
  }
  return ReadValues(r, series.values, static_cast<size_t>(k),
                    [&](size_t i) { return fields[static_cast<size_t>(series.field_idx[i])].type; });
}

template <typename Series, typename... Fields>
bool ReadSeriesList(Reader& r, int32_t count, int64_t min_bytes, std::vector<Series>& series,
                    const Fields&... fields) {
  if (count < 0 || static_cast<int64_t>(count) * min_bytes > r.Left()) return false;
  return ReadList(series, static_cast<size_t>(count), [&](Series& s) { return ReadSeries(r, s, fields...); });
}

// A metric record whose stated length fits in what is left of the package.
// The fields are read up to the end of the package: the stated length only
// steers the record-list decoder.
template <typename Body>
inline bool ReadMetric(Reader& r, int32_t& metric_len, Body body) {
  const int64_t available = r.Left();
  if (!r.Get(metric_len)) return false;
  if (metric_len > available) {
    Report("invalid metric length.");
    return false;
  }
  return body();
}

bool ReadMetric(Reader& r, MetricInfoV2& m) {
  return ReadMetric(r, m.metric_len, [&] {
    return r.Get(m.series_num) && r.Get(m.metric_type) && r.Get(m.hash_code) && r.String(m.metric_name) &&
           r.String(m.histogram_buckets) && ReadSeriesList(r, m.series_num, kMinSeriesV2Bytes, m.series);
  });
}

bool ReadMetric(Reader& r, MetricInfoV3& m) {
  return ReadMetric(r, m.metric_len, [&] {
    return r.Get(m.series_num) && r.Get(m.metric_type) && r.Get(m.hash_code) && r.String(m.metric_name) &&
           ReadFields(r, m.fields) && ReadSeriesList(r, m.series_num, kMinSeriesV3Bytes, m.series, m.fields);
  });
}

bool ReadMetric(Reader& r, MetricInfoV4& m) {
  return ReadMetric(r, m.metric_len, [&] {
    return r.Get(m.series_num) && r.Get(m.metric_type) && r.Get(m.hash_code) && r.Get(m.metric_timestamp) &&
           r.String(m.metric_name) && ReadFields(r, m.fields) &&
           ReadSeriesList(r, m.series_num, kMinSeriesV4Bytes, m.series, m.fields);
  });
}

// The records run until the stated lengths have used up the package. A record
// stating more than it holds ends the list early (the rest is ignored); one
// stating less makes the next record start inside it. Every record read moves
// the cursor forward, so the loop ends.
template <typename MetricInfo>
bool ReadMetrics(Reader& r, std::vector<MetricInfo>& metrics) {
  if (metrics.capacity() < kReserveMetrics) metrics.reserve(kReserveMetrics);
  int64_t remaining = r.Left();
  while (remaining >= 1) {
    metrics.emplace_back();
    if (!ReadMetric(r, metrics.back())) return false;
    remaining -= metrics.back().metric_len;
  }
  return true;
}

template <typename Header>
bool ReadHeaderStart(Reader& r, Header& h) {
  return r.Get(h.magic_code) && r.Get(h.codec_version) && r.Get(h.body_offset) && r.Get(h.body_len) &&
         r.Get(h.body_compress_strategy) && r.Get(h.body_compress_len);
}

bool ReadHeader(Reader& r, TenantHeaderV2& h) {
  return ReadHeaderStart(r, h) && r.Get(h.timestamp) && r.Get(h.flags) && r.String(h.tenant) &&
         r.String(h.sdk_version);
}

bool ReadHeader(Reader& r, TenantHeaderV3& h) {
  return ReadHeaderStart(r, h) && r.Get(h.timestamp) && r.Get(h.flags) && r.Get(h.metric_num) &&
         r.String(h.tenant) && r.String(h.account_id) && r.String(h.project_id) && r.String(h.sdk_version);
}

bool ReadHeader(Reader& r, TenantHeaderV4& h) {
  int32_t tags = 0;
  if (!ReadHeaderStart(r, h) || !r.Get(h.client_ts) || !r.Get(h.gateway_ts) || !r.Get(h.flags) ||
      !r.Get(h.metric_num) || !r.Get(h.sereis_num) || !r.String(h.tenant) || !r.Count(kMinStringBytes, tags)) {
    return false;
  }
  if (!ReadList(h.tenant_tags, static_cast<size_t>(tags), [&](std::string& tag) { return r.String(tag); })) {
    return false;
  }
  return r.String(h.sdk_version);
}

template <typename Tenant, typename Header>
bool ReadPackage(Unpack& unpack, Tenant& tenant) {
  Reader r(unpack);
  return ReadHeader(r, static_cast<Header&>(tenant)) && ReadMetrics(r, tenant.metrics);
}

}  // namespace

ScopedPack::~ScopedPack() { std::free(pack_.data); }

void Pack::EncodeString(const std::string& s) {
  Writer w(*this);
  w.String(s);
}

bool Unpack::DecodeDoubleArray(std::vector<double>& out) {
  Reader r(*this);
  return ReadDoubles(r, out);
}

void Encode() {}
bool Decode() { return false; }

void Encode(const CodecHeader& header, Pack& pack) {
  Writer w(pack);
  w.Put(header.magic_code);
  w.Put(header.codec_version);
}

bool Decode(CodecHeader& header, Unpack& unpack) {
  Reader r(unpack);
  return r.Get(header.magic_code) && r.Get(header.codec_version);
}

void Encode(const TagKV& tag, Pack& pack) {
  Writer w(pack);
  WriteTag(w, tag);
}

bool Decode(TagKV& tag, Unpack& unpack) {
  Reader r(unpack);
  return ReadTag(r, tag);
}

void Encode(const FieldInfo& field, Pack& pack) {
  Writer w(pack);
  WriteField(w, field);
}

bool Decode(FieldInfo& field, Unpack& unpack) {
  Reader r(unpack);
  return ReadField(r, field);
}

void Encode(const VariantValue& value, int8_t type, Pack& pack) {
  Writer w(pack);
  WriteVariant(w, value, type);
}

bool Decode(VariantValue& value, int8_t type, Unpack& unpack) {
  Reader r(unpack);
  return ReadVariant(r, value, type);
}

void Encode(const SeriesValueV3& value, int8_t type, Pack& pack) {
  Writer w(pack);
  WriteValue(w, value, type);
}

bool Decode(SeriesValueV3& value, int8_t type, Unpack& unpack) {
  Reader r(unpack);
  return ReadValue(r, value, type);
}

void Encode(const SeriesV2& series, Pack& pack) {
  Writer w(pack);
  WriteSeries(w, series);
}

bool Decode(SeriesV2& series, Unpack& unpack) {
  Reader r(unpack);
  return ReadSeries(r, series);
}

void Encode(const SeriesV3& series, const std::vector<FieldInfo>& fields, Pack& pack) {
  Writer w(pack);
  WriteSeries(w, series, fields, AllSupported(fields));
}

bool Decode(SeriesV3& series, const std::vector<FieldInfo>& fields, Unpack& unpack) {
  Reader r(unpack);
  return ReadSeries(r, series, fields);
}

void Encode(const SeriesV4& series, const std::vector<FieldInfo>& fields, Pack& pack) {
  Writer w(pack);
  WriteSeries(w, series, fields, AllSupported(fields));
}

bool Decode(SeriesV4& series, const std::vector<FieldInfo>& fields, Unpack& unpack) {
  Reader r(unpack);
  return ReadSeries(r, series, fields);
}

void Encode(const MetricInfoV2& m, Pack& pack) {
  Writer w(pack);
  WriteMetric(w, m);
}

bool Decode(MetricInfoV2& m, Unpack& unpack) {
  Reader r(unpack);
  return ReadMetric(r, m);
}

void Encode(const MetricInfoV3& m, Pack& pack) {
  Writer w(pack);
  WriteMetric(w, m);
}

bool Decode(MetricInfoV3& m, Unpack& unpack) {
  Reader r(unpack);
  return ReadMetric(r, m);
}

void Encode(const MetricInfoV4& m, Pack& pack) {
  Writer w(pack);
  WriteMetric(w, m);
}

bool Decode(MetricInfoV4& m, Unpack& unpack) {
  Reader r(unpack);
  return ReadMetric(r, m);
}

template <typename MetricInfo>
bool Decode(std::vector<MetricInfo>& metrics, Unpack& unpack) {
  Reader r(unpack);
  return ReadMetrics(r, metrics);
}

template bool Decode<MetricInfoV2>(std::vector<MetricInfoV2>&, Unpack&);
template bool Decode<MetricInfoV3>(std::vector<MetricInfoV3>&, Unpack&);
template bool Decode<MetricInfoV4>(std::vector<MetricInfoV4>&, Unpack&);

void Encode(const TenantHeaderV2& h, Pack& pack) {
  Writer w(pack);
  WriteHeader(w, h);
}

bool Decode(TenantHeaderV2& h, Unpack& unpack) {
  Reader r(unpack);
  return ReadHeader(r, h);
}

void Encode(const TenantHeaderV3& h, Pack& pack) {
  Writer w(pack);
  WriteHeader(w, h);
}

bool Decode(TenantHeaderV3& h, Unpack& unpack) {
  Reader r(unpack);
  return ReadHeader(r, h);
}

void Encode(const TenantHeaderV4& h, Pack& pack) {
  Writer w(pack);
  WriteHeader(w, h);
}

bool Decode(TenantHeaderV4& h, Unpack& unpack) {
  Reader r(unpack);
  return ReadHeader(r, h);
}

void Encode(const TenantInfoV2& tenant, Pack& pack) {
  Writer w(pack);
  WritePackage<TenantInfoV2, TenantHeaderV2>(w, tenant);
}

void Encode(const TenantInfoV3& tenant, Pack& pack) {
  Writer w(pack);
  WritePackage<TenantInfoV3, TenantHeaderV3>(w, tenant);
  w.PatchU32(kMetricNumV3At, static_cast<uint32_t>(tenant.metrics.size()));
}

void Encode(const TenantInfoV4& tenant, Pack& pack) {
  Writer w(pack);
  const uint64_t series = WritePackage<TenantInfoV4, TenantHeaderV4>(w, tenant);
  w.PatchU32(kMetricNumV4At, static_cast<uint32_t>(tenant.metrics.size()));
  w.PatchU32(kSeriesNumV4At, static_cast<uint32_t>(series));
}

bool Decode(TenantInfoV2& tenant, Unpack& unpack) { return ReadPackage<TenantInfoV2, TenantHeaderV2>(unpack, tenant); }

bool Decode(TenantInfoV3& tenant, Unpack& unpack) { return ReadPackage<TenantInfoV3, TenantHeaderV3>(unpack, tenant); }

bool Decode(TenantInfoV4& tenant, Unpack& unpack) { return ReadPackage<TenantInfoV4, TenantHeaderV4>(unpack, tenant); }

}  // namespace codec
}  // namespace monitoring_commons
