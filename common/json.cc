#include "common/json.h"

#include <cctype>
#include <cerrno>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <locale.h>
#include <memory>
#include <mutex>
#include <new>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <glog/logging.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <rapidjson/error/en.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include "common/log_mask.h"
#include "common/request_lines.h"
#include "common/string_util.h"

// The JSON form is read and printed by walking the message descriptors
// directly. Reading turns the JSON events into the message's wire encoding,
// which the generated parser then takes in one call; every rule below keeps
// the results of the protobuf 3.21 converter that the control sockets were
// built on (with unknown keys ignored, behind a strict well-formedness check).

namespace mirafs {
namespace common {

namespace {

namespace pb = google::protobuf;
using FieldDescriptor = pb::FieldDescriptor;

// Objects may nest this deep (the root counts, arrays do not).
constexpr int kMaxObjectDepth = 100;
// The reason a text is refused may quote a part of it (a map key): the
// refusal's line shows this much of the reason beside the text.
constexpr size_t kLoggedReasonBytes = 256;
// Reading buffers above this size are not kept for the next call.
constexpr size_t kKeptBufferBytes = 64 * 1024;

// ---------------------------------------------------------------------------
// Plans: what the reader and printer need to know of a message type, built
// once per type.

enum class Kind : uint8_t {
  kInt32,
  kInt64,
  kUint32,
  kUint64,
  kSint32,
  kSint64,
  kFixed32,
  kFixed64,
  kSfixed32,
  kSfixed64,
  kBool,
  kDouble,
  kEnum,
  kString,
  kMessage,
  kMap,
  // Types the control schema does not use (bytes, float, groups, oneofs,
  // the well-known types with their own JSON forms, other maps).
  kUnsupported,
};

struct MessagePlan;

struct FieldPlan {
  const FieldDescriptor* field = nullptr;
  const MessagePlan* owner = nullptr;
  const MessagePlan* message = nullptr;  // message fields; the entry type of maps
  std::string print_key;                 // "\"jsonName\":"
  uint32_t number = 0;
  Kind kind = Kind::kUnsupported;
  bool repeated = false;
  int required_bit = -1;
};

struct MessagePlan {
  const pb::Descriptor* descriptor = nullptr;
  std::vector<FieldPlan> fields;  // by declaration index
  std::unordered_map<std::string_view, const FieldPlan*> names;
  uint64_t required_mask = 0;
  bool supported = true;  // false when it has more required fields than the mask holds
};

bool IsWellKnownType(const pb::Descriptor* d) { return d->file()->package() == "google.protobuf"; }

Kind ScalarKind(const FieldDescriptor* f) {
  switch (f->type()) {
    case FieldDescriptor::TYPE_INT32: return Kind::kInt32;
    case FieldDescriptor::TYPE_INT64: return Kind::kInt64;
    case FieldDescriptor::TYPE_UINT32: return Kind::kUint32;
    case FieldDescriptor::TYPE_UINT64: return Kind::kUint64;
    case FieldDescriptor::TYPE_SINT32: return Kind::kSint32;
    case FieldDescriptor::TYPE_SINT64: return Kind::kSint64;
    case FieldDescriptor::TYPE_FIXED32: return Kind::kFixed32;
    case FieldDescriptor::TYPE_FIXED64: return Kind::kFixed64;
    case FieldDescriptor::TYPE_SFIXED32: return Kind::kSfixed32;
    case FieldDescriptor::TYPE_SFIXED64: return Kind::kSfixed64;
    case FieldDescriptor::TYPE_BOOL: return Kind::kBool;
    case FieldDescriptor::TYPE_DOUBLE: return Kind::kDouble;
    case FieldDescriptor::TYPE_ENUM: return Kind::kEnum;
    case FieldDescriptor::TYPE_STRING: return Kind::kString;
    case FieldDescriptor::TYPE_MESSAGE: return Kind::kMessage;
    default: return Kind::kUnsupported;
  }
}

class PlanRegistry {
 public:
  const MessagePlan* Get(const pb::Descriptor* descriptor) {
    std::lock_guard<std::mutex> lock(mu_);
    return GetLocked(descriptor);
  }

 private:
  const MessagePlan* GetLocked(const pb::Descriptor* descriptor) {
    auto it = plans_.find(descriptor);
    if (it != plans_.end()) return it->second.get();
    auto plan = std::make_unique<MessagePlan>();
    MessagePlan* raw = plan.get();
    plans_.emplace(descriptor, std::move(plan));  // before the fields: types may refer to themselves
    Build(descriptor, raw);
    return raw;
  }

  void Build(const pb::Descriptor* descriptor, MessagePlan* plan) {
    plan->descriptor = descriptor;
    plan->fields.resize(descriptor->field_count());
    int required = 0;
    for (int i = 0; i < descriptor->field_count(); ++i) {
      const FieldDescriptor* f = descriptor->field(i);
      FieldPlan& fp = plan->fields[i];
      fp.field = f;
      fp.owner = plan;
      fp.number = static_cast<uint32_t>(f->number());
      fp.repeated = f->is_repeated();
      fp.print_key = "\"" + f->json_name() + "\":";
      fp.kind = ScalarKind(f);
      if (f->real_containing_oneof() != nullptr) fp.kind = Kind::kUnsupported;
      if (fp.kind == Kind::kMessage) {
        if (IsWellKnownType(f->message_type())) {
          fp.kind = Kind::kUnsupported;
        } else if (f->is_map()) {
          const FieldDescriptor* key = f->message_type()->map_key();
          const Kind value = ScalarKind(f->message_type()->map_value());
          const bool scalar_value = value != Kind::kMessage && value != Kind::kUnsupported;
          fp.kind = key->type() == FieldDescriptor::TYPE_STRING && scalar_value ? Kind::kMap : Kind::kUnsupported;
          fp.message = GetLocked(f->message_type());
        } else {
          fp.message = GetLocked(f->message_type());
        }
      }
      if (f->is_required()) {
        if (required < 64) {
          fp.required_bit = required;
          plan->required_mask |= uint64_t{1} << required;
        } else {
          plan->supported = false;
        }
        ++required;
      }
      plan->names.emplace(f->json_name(), &fp);
    }
    // Declared names after the JSON names: a JSON name wins where both match.
    for (const FieldPlan& fp : plan->fields) plan->names.emplace(fp.field->name(), &fp);
  }

  std::mutex mu_;
  std::unordered_map<const pb::Descriptor*, std::unique_ptr<MessagePlan>> plans_;  // guarded by mu_
};

const MessagePlan* PlanFor(const pb::Descriptor* descriptor) {
  static PlanRegistry* registry = new PlanRegistry();  // lives until exit
  thread_local const pb::Descriptor* last_descriptor = nullptr;
  thread_local const MessagePlan* last_plan = nullptr;
  if (descriptor != last_descriptor) {
    last_plan = registry->Get(descriptor);
    last_descriptor = descriptor;
  }
  return last_plan;
}

// ---------------------------------------------------------------------------
// Wire encoding.

enum WireType : uint32_t { kVarint = 0, kFixed64Wire = 1, kLengthDelimited = 2, kFixed32Wire = 5 };

void PutVarint(uint64_t value, std::string* out) {
  char buf[10];
  int n = 0;
  while (value >= 0x80) {
    buf[n++] = static_cast<char>(value | 0x80);
    value >>= 7;
  }
  buf[n++] = static_cast<char>(value);
  out->append(buf, n);
}

void PutTag(uint32_t number, WireType type, std::string* out) { PutVarint((uint64_t{number} << 3) | type, out); }

void PutFixed(uint64_t value, int bytes, std::string* out) {
  char buf[8];
  for (int i = 0; i < bytes; ++i) buf[i] = static_cast<char>(value >> (8 * i));
  out->append(buf, bytes);
}

// A length written later: five bytes are kept and filled with a padded
// varint, which every protobuf parser reads.
constexpr size_t kLengthSlot = 5;

size_t OpenLength(std::string* out) {
  const size_t at = out->size();
  out->append(kLengthSlot, '\0');
  return at;
}

void CloseLength(size_t at, std::string* out) {
  uint64_t length = out->size() - at - kLengthSlot;
  for (size_t i = 0; i < kLengthSlot; ++i) {
    (*out)[at + i] = static_cast<char>((length & 0x7f) | (i + 1 < kLengthSlot ? 0x80 : 0));
    length >>= 7;
  }
}

// ---------------------------------------------------------------------------
// Converting one JSON value to a field's type, with the converter's rules.

struct Scalar {
  enum Type { kBool, kInt, kUint, kDouble, kString } type = kBool;
  bool b = false;
  int64_t i = 0;   // kInt: negative numbers
  uint64_t u = 0;  // kUint: numbers from 0 up
  double d = 0;
  std::string_view s;
};

enum class Outcome { kWritten, kSkipped, kFailed };

// Text that starts or ends with a blank is never a number or a boolean.
bool HasOuterBlank(std::string_view s) { return !s.empty() && (s.front() == ' ' || s.back() == ' '); }

// Decimal digits with an optional sign, within [-neg_limit, pos_limit].
bool ParseDecimal(std::string_view s, bool allow_negative, uint64_t neg_limit, uint64_t pos_limit, bool* negative,
                  uint64_t* magnitude) {
  if (s.empty() || HasOuterBlank(s)) return false;
  size_t i = 0;
  *negative = false;
  if (s[0] == '-' || s[0] == '+') {
    *negative = s[0] == '-';
    if (++i == s.size()) return false;
  }
  if (*negative && !allow_negative) return false;
  const uint64_t limit = *negative ? neg_limit : pos_limit;
  uint64_t value = 0;
  for (; i < s.size(); ++i) {
    const unsigned digit = static_cast<unsigned char>(s[i]) - '0';
    if (digit > 9) return false;
    if (value > (limit - digit) / 10) return false;
    value = value * 10 + digit;
  }
  *magnitude = value;
  return true;
}

bool ToSigned(const Scalar& v, int64_t lo, int64_t hi, int64_t* out) {
  switch (v.type) {
    case Scalar::kInt:
      if (v.i < lo || v.i > hi) return false;
      *out = v.i;
      return true;
    case Scalar::kUint:
      if (v.u > static_cast<uint64_t>(hi)) return false;
      *out = static_cast<int64_t>(v.u);
      return true;
    case Scalar::kDouble: {
      // hi + 1 is a power of two, exact as a double.
      const double upper = std::ldexp(1.0, hi == INT64_MAX ? 63 : 31);
      if (!(v.d >= static_cast<double>(lo) && v.d < upper) || std::trunc(v.d) != v.d) return false;
      *out = static_cast<int64_t>(v.d);
      return true;
    }
    case Scalar::kString: {
      bool negative;
      uint64_t magnitude;
      if (!ParseDecimal(v.s, true, static_cast<uint64_t>(-(lo + 1)) + 1, static_cast<uint64_t>(hi), &negative,
                        &magnitude)) {
        return false;
      }
      *out = negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
      return true;
    }
    default:
      return false;
  }
}

bool ToUnsigned(const Scalar& v, uint64_t hi, uint64_t* out) {
  switch (v.type) {
    case Scalar::kInt:
      return false;
    case Scalar::kUint:
      if (v.u > hi) return false;
      *out = v.u;
      return true;
    case Scalar::kDouble: {
      const double upper = std::ldexp(1.0, hi == UINT64_MAX ? 64 : 32);
      if (!(v.d >= 0 && v.d < upper) || std::trunc(v.d) != v.d) return false;
      *out = static_cast<uint64_t>(v.d);
      return true;
    }
    case Scalar::kString: {
      bool negative;
      return ParseDecimal(v.s, false, 0, hi, &negative, out);
    }
    default:
      return false;
  }
}

bool EqualsIgnoringCase(std::string_view a, const char* b) {
  const size_t n = std::strlen(b);
  if (a.size() != n) return false;
  for (size_t i = 0; i < n; ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != b[i]) return false;
  }
  return true;
}

bool ToBool(const Scalar& v, bool* out) {
  if (v.type == Scalar::kBool) {
    *out = v.b;
    return true;
  }
  if (v.type != Scalar::kString || HasOuterBlank(v.s)) return false;
  for (const char* word : {"true", "t", "yes", "y", "1"}) {
    if (EqualsIgnoringCase(v.s, word)) return *out = true, true;
  }
  for (const char* word : {"false", "f", "no", "n", "0"}) {
    if (EqualsIgnoringCase(v.s, word)) return *out = false, true;
  }
  return false;
}

locale_t CLocale() {
  static locale_t locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  return locale;
}

bool ToDouble(const Scalar& v, double* out) {
  switch (v.type) {
    case Scalar::kInt: *out = static_cast<double>(v.i); return true;
    case Scalar::kUint: *out = static_cast<double>(v.u); return true;
    case Scalar::kDouble: *out = v.d; return true;
    case Scalar::kString: break;
    default: return false;
  }
  if (v.s == "Infinity") return *out = HUGE_VAL, true;
  if (v.s == "-Infinity") return *out = -HUGE_VAL, true;
  if (v.s == "NaN") return *out = std::nan(""), true;
  if (HasOuterBlank(v.s)) return false;
  // The text up to its first NUL, as C's strtod reads it, with white space
  // allowed after the number.
  const std::string text(v.s.data(), strnlen(v.s.data(), v.s.size()));
  const char* begin = text.c_str();
  char* end = nullptr;
  const double value = strtod_l(begin, &end, CLocale());
  if (end != begin) {
    while (*end == ' ' || (*end >= '\t' && *end <= '\r')) ++end;
  }
  if (*begin == '\0' || *end != '\0' || !std::isfinite(value)) return false;
  *out = value;
  return true;
}

// An enumeration: a declared name, or a declared number given as text, or
// any number. Text that is neither is skipped.
Outcome ToEnum(const Scalar& v, const pb::EnumDescriptor* type, int32_t* out) {
  if (v.type != Scalar::kString) {
    int64_t number;
    if (!ToSigned(v, INT32_MIN, INT32_MAX, &number)) return Outcome::kFailed;
    *out = static_cast<int32_t>(number);
    return Outcome::kWritten;
  }
  const pb::EnumValueDescriptor* value = type->FindValueByName(std::string(v.s));
  int64_t number;
  if (value == nullptr && ToSigned(v, INT32_MIN, INT32_MAX, &number)) {
    value = type->FindValueByNumber(static_cast<int32_t>(number));
  }
  if (value == nullptr) return type->value_count() > 0 ? Outcome::kSkipped : Outcome::kFailed;
  *out = value->number();
  return Outcome::kWritten;
}

// Writes `v` as field `number` of type `kind`.
Outcome WriteScalar(Kind kind, const FieldDescriptor* field, uint32_t number, const Scalar& v, std::string* out) {
  int64_t s;
  uint64_t u;
  switch (kind) {
    case Kind::kInt32:
    case Kind::kSint32:
    case Kind::kSfixed32:
      if (!ToSigned(v, INT32_MIN, INT32_MAX, &s)) return Outcome::kFailed;
      break;
    case Kind::kInt64:
    case Kind::kSint64:
    case Kind::kSfixed64:
      if (!ToSigned(v, INT64_MIN, INT64_MAX, &s)) return Outcome::kFailed;
      break;
    case Kind::kUint32:
    case Kind::kFixed32:
      if (!ToUnsigned(v, UINT32_MAX, &u)) return Outcome::kFailed;
      break;
    case Kind::kUint64:
    case Kind::kFixed64:
      if (!ToUnsigned(v, UINT64_MAX, &u)) return Outcome::kFailed;
      break;
    case Kind::kBool: {
      bool b;
      if (!ToBool(v, &b)) return Outcome::kFailed;
      u = b ? 1 : 0;
      break;
    }
    case Kind::kDouble: {
      double d;
      if (!ToDouble(v, &d)) return Outcome::kFailed;
      std::memcpy(&u, &d, sizeof(u));
      break;
    }
    case Kind::kEnum: {
      int32_t e;
      const Outcome outcome = ToEnum(v, field->enum_type(), &e);
      if (outcome != Outcome::kWritten) return outcome;
      s = e;
      break;
    }
    case Kind::kString:
      if (v.type != Scalar::kString) return Outcome::kFailed;
      PutTag(number, kLengthDelimited, out);
      PutVarint(v.s.size(), out);
      out->append(v.s.data(), v.s.size());
      return Outcome::kWritten;
    default:
      return Outcome::kFailed;
  }
  switch (kind) {
    case Kind::kInt32:
    case Kind::kInt64:
    case Kind::kEnum:
      PutTag(number, kVarint, out);
      PutVarint(static_cast<uint64_t>(s), out);
      break;
    case Kind::kSint32:
    case Kind::kSint64:
      PutTag(number, kVarint, out);
      PutVarint((static_cast<uint64_t>(s) << 1) ^ static_cast<uint64_t>(s >> 63), out);
      break;
    case Kind::kSfixed32:
      PutTag(number, kFixed32Wire, out);
      PutFixed(static_cast<uint64_t>(s), 4, out);
      break;
    case Kind::kSfixed64:
      PutTag(number, kFixed64Wire, out);
      PutFixed(static_cast<uint64_t>(s), 8, out);
      break;
    case Kind::kFixed32:
      PutTag(number, kFixed32Wire, out);
      PutFixed(u, 4, out);
      break;
    case Kind::kFixed64:
    case Kind::kDouble:
      PutTag(number, kFixed64Wire, out);
      PutFixed(u, 8, out);
      break;
    default:  // unsigned varints and booleans
      PutTag(number, kVarint, out);
      PutVarint(u, out);
      break;
  }
  return Outcome::kWritten;
}

// ---------------------------------------------------------------------------
// The reader: JSON events in, wire encoding out.

// Strict UTF-8; runs of ASCII are checked eight bytes at a time.
bool IsValidUtf8(const char* text, size_t length) {
  const std::string_view view(text, length);
  size_t at = 0;
  while (at < length) {
    if (length - at >= 8) {
      uint64_t word;
      std::memcpy(&word, text + at, sizeof(word));
      if ((word & 0x8080808080808080ull) == 0) {
        at += 8;
        continue;
      }
    }
    if (static_cast<unsigned char>(text[at]) < 0x80) {
      ++at;
      continue;
    }
    size_t valid_prefix = 0;
    const size_t sequence = Utf8SequenceLength(view, at, &valid_prefix);
    if (sequence == 0) return false;
    at += sequence;
  }
  return true;
}

struct Frame {
  enum Type : uint8_t { kMessage, kList, kMap, kSkip } type = kSkip;
  const MessagePlan* plan = nullptr;   // kMessage
  const FieldPlan* via = nullptr;      // kMessage: the field it fills (none at the root); kList, kMap: the field
  const FieldPlan* pending = nullptr;  // kMessage: the field of the last key; none when the key is unknown
  uint64_t written = 0;                // kMessage: required fields written, by bit
  size_t length_at = 0;                // kMessage: where its length goes
  uint32_t skip_depth = 0;             // kSkip
  uint32_t inner_lists = 0;            // kList: lists open inside it, which add to the same field

  static Frame Message(const MessagePlan* plan, const FieldPlan* via, size_t length_at) {
    Frame f;
    f.type = kMessage;
    f.plan = plan;
    f.via = via;
    f.length_at = length_at;
    return f;
  }
  static Frame List(const FieldPlan* via) {
    Frame f;
    f.type = kList;
    f.via = via;
    return f;
  }
  static Frame Map(const FieldPlan* via) {
    Frame f;
    f.type = kMap;
    f.via = via;
    return f;
  }
  static Frame Skip() {
    Frame f;
    f.skip_depth = 1;
    return f;
  }
};

// The keys of the map being read. Map values are never objects or lists, so
// one map is open at a time.
class MapKeys {
 public:
  void Clear() {
    count_ = 0;
    set_.clear();
  }
  // False when `key` was given before in this map.
  bool Insert(std::string_view key) {
    if (count_ < kLinear) {
      for (size_t i = 0; i < count_; ++i) {
        if (keys_[i] == key) return false;
      }
      if (keys_.size() <= count_) keys_.emplace_back();
      keys_[count_++].assign(key.data(), key.size());
      return true;
    }
    if (count_ == kLinear) {
      for (size_t i = 0; i < count_; ++i) set_.insert(keys_[i]);
    }
    ++count_;
    last_.assign(key.data(), key.size());
    return set_.insert(last_).second;
  }
  const std::string& Last() const { return count_ <= kLinear ? keys_[count_ - 1] : last_; }

 private:
  static constexpr size_t kLinear = 16;
  std::vector<std::string> keys_;
  size_t count_ = 0;
  std::unordered_set<std::string> set_;
  std::string last_;
};

// What reading needs besides the text, kept per thread between calls.
struct ReadScratch {
  std::string text;  // a copy of the text being read, which the parser changes in place
  std::string wire;
  std::vector<Frame> frames;
  MapKeys map_keys;
  rapidjson::Reader reader;
};

class WireBuilder {
 public:
  WireBuilder(const MessagePlan* root, ReadScratch* scratch)
      : root_(root), scratch_(scratch), out_(&scratch->wire), frames_(scratch->frames) {
    frames_.clear();
  }

  const std::string& error() const { return error_; }

  bool Null() {
    if (frames_.empty()) return Fail("the text is not an object");
    Frame& top = frames_.back();
    if (top.type == Frame::kMap) WriteMapEntry(top, nullptr);
    return true;  // anywhere else null is absence
  }
  bool Bool(bool b) {
    Scalar v;
    v.type = Scalar::kBool;
    v.b = b;
    return OnScalar(v);
  }
  bool Int(int i) { return Int64(i); }
  bool Uint(unsigned u) { return Uint64(u); }
  bool Int64(int64_t i) {
    Scalar v;
    v.type = Scalar::kUint;
    if (i < 0) {
      v.type = Scalar::kInt;
      v.i = i;
    } else {
      v.u = static_cast<uint64_t>(i);
    }
    return OnScalar(v);
  }
  bool Uint64(uint64_t u) {
    Scalar v;
    v.type = Scalar::kUint;
    v.u = u;
    return OnScalar(v);
  }
  bool Double(double d) {
    if (!std::isfinite(d)) return Fail("number out of range");
    Scalar v;
    v.type = Scalar::kDouble;
    v.d = d;
    return OnScalar(v);
  }
  // Numbers arrive as their text (the parser only checks their form):
  // integers are read exactly, anything else or beyond 64 bits as a double.
  bool RawNumber(const char* str, rapidjson::SizeType length, bool) {
    const char* end = str + length;
    if (std::find_if(str, end, [](char c) { return c == '.' || c == 'e' || c == 'E'; }) == end) {
      if (*str == '-') {
        int64_t i;
        const auto [ptr, ec] = std::from_chars(str, end, i);
        if (ec == std::errc() && ptr == end) return Int64(i);
      } else {
        uint64_t u;
        const auto [ptr, ec] = std::from_chars(str, end, u);
        if (ec == std::errc() && ptr == end) return Uint64(u);
      }
    }
    // The number stands in the text without a NUL after it: it is read from
    // a copy that has one. An underflow reads as zero or a subnormal, an
    // overflow as an infinity, which Double refuses.
    char inline_copy[64];
    std::string long_copy;
    const char* copy = inline_copy;
    if (length < sizeof(inline_copy)) {
      std::memcpy(inline_copy, str, length);
      inline_copy[length] = '\0';
    } else {
      long_copy.assign(str, length);
      copy = long_copy.c_str();
    }
    char* stop = nullptr;
    const double d = strtod_l(copy, &stop, CLocale());
    if (stop != copy + length) return Fail("unreadable number");
    return Double(d);
  }
  bool String(const char* str, rapidjson::SizeType length, bool) {
    if (!CheckText(str, length)) return false;
    Scalar v;
    v.type = Scalar::kString;
    v.s = std::string_view(str, length);
    return OnScalar(v);
  }

  bool Key(const char* str, rapidjson::SizeType length, bool) {
    if (!CheckText(str, length)) return false;
    Frame& top = frames_.back();
    if (top.type == Frame::kSkip) return true;
    const std::string_view key(str, length);
    if (top.type == Frame::kMap) {
      if (!scratch_->map_keys.Insert(key)) return Fail("a map key is given twice: " + std::string(key));
      return true;
    }
    if (key.empty()) {
      // An empty key inside an element of a repeated message field stands
      // for that field itself; anywhere else it is an error.
      if (top.via == nullptr || !top.via->repeated || top.via->kind == Kind::kMap) {
        return Fail("a key is empty");
      }
      top.pending = top.via;
      return true;
    }
    auto it = top.plan->names.find(key);
    top.pending = it == top.plan->names.end() ? nullptr : it->second;
    return true;
  }

  bool StartObject() {
    if (++object_depth_ > kMaxObjectDepth) return Fail("objects nest too deep");
    if (frames_.empty()) {
      if (!root_->supported) return Fail("unsupported message type " + root_->descriptor->full_name());
      frames_.push_back(Frame::Message(root_, nullptr, 0));
      return true;
    }
    Frame& top = frames_.back();
    switch (top.type) {
      case Frame::kSkip:
        ++top.skip_depth;
        return true;
      case Frame::kMap:
        return Fail("a map value is an object");
      case Frame::kList:
        if (top.via->kind != Kind::kMessage) return Fail("a list element is an object: " + Name(*top.via));
        return OpenMessage(*top.via);
      case Frame::kMessage:
        break;
    }
    if (top.pending == nullptr) {
      frames_.push_back(Frame::Skip());
      return true;
    }
    const FieldPlan& field = *top.pending;
    if (field.kind == Kind::kMap) {
      scratch_->map_keys.Clear();
      frames_.push_back(Frame::Map(&field));
      return true;
    }
    if (field.kind != Kind::kMessage) return Fail("an object is given for " + Name(field));
    MarkWritten(&top, field);
    return OpenMessage(field);
  }

  bool EndObject(rapidjson::SizeType) {
    --object_depth_;
    Frame& top = frames_.back();
    if (top.type == Frame::kSkip) {
      if (--top.skip_depth == 0) frames_.pop_back();
      return true;
    }
    if (top.type == Frame::kMap) {
      frames_.pop_back();
      return true;
    }
    if ((top.written & top.plan->required_mask) != top.plan->required_mask) {
      return Fail("missing required field in " + top.plan->descriptor->full_name());
    }
    if (top.via != nullptr) CloseLength(top.length_at, out_);
    frames_.pop_back();
    return true;
  }

  bool StartArray() {
    if (frames_.empty()) return Fail("the text is not an object");
    Frame& top = frames_.back();
    switch (top.type) {
      case Frame::kSkip:
        ++top.skip_depth;
        return true;
      case Frame::kMap:
        return Fail("a map value is a list");
      case Frame::kList:
        // Lists inside a list add their elements to the same field; they
        // are counted, not given frames of their own.
        ++top.inner_lists;
        return true;
      case Frame::kMessage:
        break;
    }
    if (top.pending == nullptr) {
      frames_.push_back(Frame::Skip());
      return true;
    }
    const FieldPlan& field = *top.pending;
    if (!field.repeated || field.kind == Kind::kMap) return Fail("a list is given for " + Name(field));
    frames_.push_back(Frame::List(&field));
    return true;
  }

  bool EndArray(rapidjson::SizeType) {
    Frame& top = frames_.back();
    if (top.type == Frame::kSkip) {
      if (--top.skip_depth == 0) frames_.pop_back();
    } else if (top.type == Frame::kList && top.inner_lists > 0) {
      --top.inner_lists;
    } else {
      frames_.pop_back();
    }
    return true;
  }

 private:
  static std::string Name(const FieldPlan& field) { return field.field->full_name(); }

  bool Fail(std::string reason) {
    if (error_.empty()) error_ = std::move(reason);
    return false;
  }

  bool CheckText(const char* str, size_t length) {
    if (!IsValidUtf8(str, length)) return Fail("a string is not valid UTF-8");
    return true;
  }

  void MarkWritten(Frame* frame, const FieldPlan& field) {
    if (field.owner == frame->plan && field.required_bit >= 0) frame->written |= uint64_t{1} << field.required_bit;
  }

  bool OpenMessage(const FieldPlan& field) {
    if (!field.message->supported) return Fail("unsupported message type " + field.message->descriptor->full_name());
    PutTag(field.number, kLengthDelimited, out_);
    const size_t at = OpenLength(out_);
    frames_.push_back(Frame::Message(field.message, &field, at));
    return true;
  }

  bool OnScalar(const Scalar& v) {
    if (frames_.empty()) return Fail("the text is not an object");
    Frame& top = frames_.back();
    switch (top.type) {
      case Frame::kSkip:
        return true;
      case Frame::kMap:
        return WriteMapEntry(top, &v);
      case Frame::kList:
        return WriteField(nullptr, *top.via, v);
      case Frame::kMessage:
        if (top.pending == nullptr) return true;
        return WriteField(&top, *top.pending, v);
    }
    return true;
  }

  bool WriteField(Frame* frame, const FieldPlan& field, const Scalar& v) {
    if (field.kind == Kind::kMessage || field.kind == Kind::kMap || field.kind == Kind::kUnsupported) {
      return Fail("a plain value is given for " + Name(field));
    }
    const Outcome outcome = WriteScalar(field.kind, field.field, field.number, v, out_);
    if (outcome == Outcome::kFailed) return Fail("invalid value for " + Name(field));
    // A value counts for the required-field check even when it is an
    // enumerator name that is skipped; the message may still get the field
    // from another object of the same field, and is checked as a whole at
    // the end.
    if (frame != nullptr) MarkWritten(frame, field);
    return true;
  }

  // One entry of a map; no value (null) leaves the entry's value at its
  // default.
  bool WriteMapEntry(const Frame& map, const Scalar* v) {
    const FieldPlan& field = *map.via;
    const FieldPlan& value = field.message->fields[1];
    PutTag(field.number, kLengthDelimited, out_);
    const size_t at = OpenLength(out_);
    PutTag(1, kLengthDelimited, out_);
    const std::string& key = scratch_->map_keys.Last();
    PutVarint(key.size(), out_);
    out_->append(key);
    if (v != nullptr && WriteScalar(value.kind, value.field, 2, *v, out_) == Outcome::kFailed) {
      return Fail("invalid value for " + Name(field));
    }
    CloseLength(at, out_);
    return true;
  }

  const MessagePlan* root_;
  ReadScratch* scratch_;
  std::string* out_;
  std::vector<Frame>& frames_;
  int object_depth_ = 0;
  std::string error_;
};

// Strings are checked for UTF-8 by the builder, which is faster than the
// parser's own check and also refuses an escaped lone low surrogate.
// Numbers are handed over as text and converted by RawNumber: the library's
// own conversion misreads zeros with large exponents.
constexpr unsigned kReadFlags =
    rapidjson::kParseIterativeFlag | rapidjson::kParseStopWhenDoneFlag | rapidjson::kParseNumbersAsStringsFlag;

// The parser refuses an exponent past 308 even where the number is zero
// ("0e400"), which is a valid JSON zero. Such a zero is rewritten as 0.0
// (keeping a minus sign) for a second attempt, but only as a whole value: a
// number token that starts where a value may start and ends where a value
// may end. Anything else ("0e400e1") is left for the parser to refuse. False
// when nothing was rewritten.
bool RewriteZeroNumbersWithLargeExponents(std::string_view text, std::string* out) {
  bool changed = false;
  out->clear();
  size_t i = 0;
  const size_t n = text.size();
  auto digit = [&](size_t k) { return k < n && text[k] >= '0' && text[k] <= '9'; };
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  auto value_may_start_after = [&](size_t k) {
    if (k == 0) return true;
    const char c = text[k - 1];
    return blank(c) || c == ':' || c == ',' || c == '[';
  };
  auto value_may_end_at = [&](size_t k) {
    return k == n || blank(text[k]) || text[k] == ',' || text[k] == ']' || text[k] == '}';
  };
  while (i < n) {
    const char c = text[i];
    if (c == '"') {  // copy a string whole
      size_t j = i + 1;
      while (j < n && text[j] != '"') j += text[j] == '\\' ? 2 : 1;
      j = std::min(j + 1, n);
      out->append(text, i, j - i);
      i = j;
      continue;
    }
    if (c != '-' && !digit(i)) {
      out->push_back(c);
      ++i;
      continue;
    }
    // A number token: sign, digits, fraction, exponent. Only a well-formed
    // zero ("0", an optional fraction of zeros, an exponent) is rewritten.
    const size_t start = i + (c == '-' ? 1 : 0);
    size_t j = start;
    while (digit(j)) ++j;
    bool zero = j == start + 1 && text[start] == '0';
    if (j < n && text[j] == '.') {
      const size_t fraction = ++j;
      for (; digit(j); ++j) zero = zero && text[j] == '0';
      zero = zero && j > fraction;
    }
    bool exponent_digits = false;
    if (j < n && (text[j] == 'e' || text[j] == 'E')) {
      ++j;
      if (j < n && (text[j] == '+' || text[j] == '-')) ++j;
      const size_t exponent = j;
      while (digit(j)) ++j;
      exponent_digits = j > exponent;
    }
    j = std::max(j, i + 1);
    if (zero && exponent_digits && value_may_start_after(i) && value_may_end_at(j)) {
      out->append(c == '-' ? "-0.0" : "0.0");
      changed = true;
    } else {
      out->append(text, i, j - i);
    }
    i = j;
  }
  return changed;
}

// Reads `text` into wire encoding; on failure returns false with the reason.
bool TextToWire(std::string_view text, const MessagePlan* plan, ReadScratch* scratch, std::string* reason) {
  WireBuilder builder(plan, scratch);
  // Read in place, from a copy: strings are unescaped where they stand
  // rather than pushed a character at a time onto the parser's stack. The
  // copy's terminating NUL ends the stream as the end of a bounded stream
  // would: the parser stops at the first NUL either way.
  scratch->text.assign(text);
  rapidjson::InsituStringStream stream(&scratch->text[0]);
  const rapidjson::ParseResult result = scratch->reader.Parse<kReadFlags | rapidjson::kParseInsituFlag>(stream, builder);
  if (result.Code() == rapidjson::kParseErrorNumberTooBig) {
    std::string rewritten;
    if (RewriteZeroNumbersWithLargeExponents(text, &rewritten)) {
      scratch->wire.clear();
      return TextToWire(rewritten, plan, scratch, reason);
    }
  }
  if (result.IsError()) {
    *reason = !builder.error().empty()
                  ? builder.error()
                  : std::string(rapidjson::GetParseError_En(result.Code())) + " at offset " +
                        std::to_string(result.Offset());
    return false;
  }
  // Only white space may follow the object (a NUL byte included).
  for (size_t i = stream.Tell(); i < text.size(); ++i) {
    const char c = text[i];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') {
      *reason = "text after the object at offset " + std::to_string(i);
      return false;
    }
  }
  return true;
}

// ---------------------------------------------------------------------------
// The printer.

// The escape of each code point 0..0x7f; empty where the byte stays as it is.
struct AsciiEscape {
  char text[7];
  uint8_t length;
};

const AsciiEscape* AsciiEscapes() {
  static const AsciiEscape* table = [] {
    static AsciiEscape escapes[128] = {};
    auto set = [](int c, const char* text) {
      std::memcpy(escapes[c].text, text, std::strlen(text));
      escapes[c].length = static_cast<uint8_t>(std::strlen(text));
    };
    for (int c = 0; c < 0x20; ++c) {
      char hex[7];
      std::snprintf(hex, sizeof(hex), "\\u%04x", c);
      set(c, hex);
    }
    set('\b', "\\b");
    set('\t', "\\t");
    set('\n', "\\n");
    set('\f', "\\f");
    set('\r', "\\r");
    set('"', "\\\"");
    set('\\', "\\\\");
    set('<', "\\u003c");
    set('>', "\\u003e");
    set(0x7f, "\\u007f");
    return escapes;
  }();
  return table;
}

// Code points above 0x7f printed as escapes: C1 controls and the format
// characters that some readers drop or act on.
bool EscapedAbove7f(uint32_t cp) {
  if (cp <= 0xffff) {
    return (cp >= 0x80 && cp <= 0x9f) || cp == 0xad || (cp >= 0x600 && cp <= 0x603) || cp == 0x6dd ||
           cp == 0x70f || cp == 0x17b4 || cp == 0x17b5 || (cp >= 0x200b && cp <= 0x200f) ||
           (cp >= 0x2028 && cp <= 0x202e) || (cp >= 0x2060 && cp <= 0x2064) || (cp >= 0x206a && cp <= 0x206f) ||
           cp == 0xfeff || (cp >= 0xfff9 && cp <= 0xfffb);
  }
  return (cp >= 0x1d173 && cp <= 0x1d17a) || cp == 0xe0001 || (cp >= 0xe0020 && cp <= 0xe007f);
}

char* PutUnicodeEscape(uint32_t unit, char* w) {
  static const char kHex[] = "0123456789abcdef";
  w[0] = '\\';
  w[1] = 'u';
  w[2] = kHex[(unit >> 12) & 0xf];
  w[3] = kHex[(unit >> 8) & 0xf];
  w[4] = kHex[(unit >> 4) & 0xf];
  w[5] = kHex[unit & 0xf];
  return w + 6;
}

char* PutCodePointEscape(uint32_t cp, char* w) {
  if (cp <= 0xffff) return PutUnicodeEscape(cp, w);
  cp -= 0x10000;
  w = PutUnicodeEscape(0xd800 + (cp >> 10), w);
  return PutUnicodeEscape(0xdc00 + (cp & 0x3ff), w);
}

// Input bytes escaped per step; the output grows by at most six bytes per
// input byte, plus one code point's escape past the step's end.
constexpr size_t kEscapeStep = 4096;

// Appends `s` as the inside of a JSON string. Malformed UTF-8 is dropped
// byte run by byte run as the 3.21 printer did: a lead byte together with the
// continuation bytes read up to and including the first one that is not a
// continuation byte; a sequence cut off by the end; a surrogate or a code
// point beyond U+10FFFF. Overlong forms decode to their code point and stay
// as they are unless that code point is escaped.
void AppendEscaped(std::string_view s, std::string* out) {
  const AsciiEscape* ascii = AsciiEscapes();
  const auto* in = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  size_t pos = out->size();
  size_t i = 0;
  while (i < n) {
    const size_t step_end = i + std::min(n - i, kEscapeStep);
    out->resize(pos + (step_end - i) * 6 + 12);
    char* const base = &(*out)[0];
    char* w = base + pos;
    while (i < step_end) {
      const unsigned char c = in[i];
      if (c < 0x80) {
        const AsciiEscape& escape = ascii[c];
        if (escape.length == 0) {
          *w++ = static_cast<char>(c);
        } else {
          std::memcpy(w, escape.text, escape.length);
          w += escape.length;
        }
        ++i;
        continue;
      }
      if (c <= 0xbf || c > 0xf7) {
        ++i;  // not a lead byte: dropped
        continue;
      }
      uint32_t cp;
      int left;
      if (c <= 0xdf) {
        cp = c & 0x1f;
        left = 1;
      } else if (c <= 0xef) {
        cp = c & 0x0f;
        left = 2;
      } else {
        cp = c & 0x07;
        left = 3;
      }
      size_t j = i + 1;
      bool bad = false;
      while (left > 0 && j < n) {
        const unsigned char next = in[j++];
        --left;
        cp = (cp << 6) | (next & 0x3f);
        if (next < 0x80 || next > 0xbf) {
          bad = true;
          break;
        }
      }
      if (bad || left > 0 || (cp >= 0xd800 && cp <= 0xdfff) || cp > 0x10ffff) {
        i = j;  // dropped, with the bytes read
        continue;
      }
      if (cp < 0x80 && ascii[cp].length != 0) {
        std::memcpy(w, ascii[cp].text, ascii[cp].length);
        w += ascii[cp].length;
      } else if (cp >= 0x80 && EscapedAbove7f(cp)) {
        w = PutCodePointEscape(cp, w);
      } else {
        std::memcpy(w, in + i, j - i);
        w += j - i;
      }
      i = j;
    }
    pos = static_cast<size_t>(w - base);
  }
  out->resize(pos);
}

void AppendQuoted(std::string_view s, std::string* out) {
  out->push_back('"');
  AppendEscaped(s, out);
  out->push_back('"');
}

template <typename T>
void AppendInteger(T value, std::string* out) {
  char buf[24];
  const auto result = std::to_chars(buf, buf + sizeof(buf), value);
  out->append(buf, result.ptr - buf);
}

// Shortest of 15 and 17 significant digits that reads back as the value.
void AppendDouble(double value, std::string* out) {
  if (std::isnan(value)) {
    out->append("\"NaN\"");
    return;
  }
  if (std::isinf(value)) {
    out->append(value > 0 ? "\"Infinity\"" : "\"-Infinity\"");
    return;
  }
  char buf[40];
  int n = std::snprintf(buf, sizeof(buf), "%.15g", value);
  if (strtod_l(buf, nullptr, CLocale()) != value) n = std::snprintf(buf, sizeof(buf), "%.17g", value);
  out->append(buf, n);
}

class Printer {
 public:
  explicit Printer(std::string* out) : out_(out) {}

  bool PrintMessage(const pb::Message& message, const MessagePlan& plan) {
    const pb::Reflection* reflection = message.GetReflection();
    std::vector<const FieldDescriptor*> fields;
    reflection->ListFields(message, &fields);
    out_->push_back('{');
    bool first = true;
    for (const FieldDescriptor* field : fields) {
      const FieldPlan& fp = plan.fields[field->index()];
      if (!first) out_->push_back(',');
      first = false;
      out_->append(fp.print_key);
      if (!PrintField(message, reflection, fp)) return false;
    }
    out_->push_back('}');
    return true;
  }

 private:
  bool PrintField(const pb::Message& message, const pb::Reflection* reflection, const FieldPlan& fp) {
    if (fp.kind == Kind::kUnsupported) return false;
    if (fp.kind == Kind::kMap) return PrintMap(message, reflection, fp);
    if (!fp.repeated) return PrintValue(message, reflection, fp, -1);
    const int size = reflection->FieldSize(message, fp.field);
    out_->push_back('[');
    for (int i = 0; i < size; ++i) {
      if (i > 0) out_->push_back(',');
      if (!PrintValue(message, reflection, fp, i)) return false;
    }
    out_->push_back(']');
    return true;
  }

  bool PrintMap(const pb::Message& message, const pb::Reflection* reflection, const FieldPlan& fp) {
    const FieldPlan& key = fp.message->fields[0];
    const FieldPlan& value = fp.message->fields[1];
    const int size = reflection->FieldSize(message, fp.field);
    out_->push_back('{');
    for (int i = 0; i < size; ++i) {
      if (i > 0) out_->push_back(',');
      const pb::Message& entry = reflection->GetRepeatedMessage(message, fp.field, i);
      const pb::Reflection* entry_reflection = entry.GetReflection();
      std::string scratch;
      AppendQuoted(entry_reflection->GetStringReference(entry, key.field, &scratch), out_);
      out_->push_back(':');
      if (!PrintValue(entry, entry_reflection, value, -1)) return false;
    }
    out_->push_back('}');
    return true;
  }

  // One value of `fp`: the single one (index -1) or element `index`.
  bool PrintValue(const pb::Message& message, const pb::Reflection* r, const FieldPlan& fp, int index) {
    const FieldDescriptor* f = fp.field;
    const bool one = index < 0;
    switch (f->cpp_type()) {
      case FieldDescriptor::CPPTYPE_INT32:
        AppendInteger(one ? r->GetInt32(message, f) : r->GetRepeatedInt32(message, f, index), out_);
        return true;
      case FieldDescriptor::CPPTYPE_UINT32:
        AppendInteger(one ? r->GetUInt32(message, f) : r->GetRepeatedUInt32(message, f, index), out_);
        return true;
      case FieldDescriptor::CPPTYPE_INT64:
        out_->push_back('"');
        AppendInteger(one ? r->GetInt64(message, f) : r->GetRepeatedInt64(message, f, index), out_);
        out_->push_back('"');
        return true;
      case FieldDescriptor::CPPTYPE_UINT64:
        out_->push_back('"');
        AppendInteger(one ? r->GetUInt64(message, f) : r->GetRepeatedUInt64(message, f, index), out_);
        out_->push_back('"');
        return true;
      case FieldDescriptor::CPPTYPE_BOOL:
        out_->append((one ? r->GetBool(message, f) : r->GetRepeatedBool(message, f, index)) ? "true" : "false");
        return true;
      case FieldDescriptor::CPPTYPE_DOUBLE:
        AppendDouble(one ? r->GetDouble(message, f) : r->GetRepeatedDouble(message, f, index), out_);
        return true;
      case FieldDescriptor::CPPTYPE_ENUM: {
        const int number = one ? r->GetEnumValue(message, f) : r->GetRepeatedEnumValue(message, f, index);
        const pb::EnumValueDescriptor* value = f->enum_type()->FindValueByNumber(number);
        if (value != nullptr) {
          AppendQuoted(value->name(), out_);
        } else {
          AppendInteger(number, out_);
        }
        return true;
      }
      case FieldDescriptor::CPPTYPE_STRING: {
        std::string scratch;
        AppendQuoted(one ? r->GetStringReference(message, f, &scratch)
                         : r->GetRepeatedStringReference(message, f, index, &scratch),
                     out_);
        return true;
      }
      case FieldDescriptor::CPPTYPE_MESSAGE:
        return PrintMessage(one ? r->GetMessage(message, f) : r->GetRepeatedMessage(message, f, index),
                            *fp.message);
      default:
        return false;
    }
  }

  std::string* out_;
};

// The reading state of this thread, kept between calls unless a large text
// made it grow (see ReleaseThreadReadScratch).
thread_local std::unique_ptr<ReadScratch> thread_read_scratch;

ReadScratch& ThreadReadScratch() {
  if (!thread_read_scratch) thread_read_scratch = std::make_unique<ReadScratch>();
  return *thread_read_scratch;
}

// After a large text the frames, the parser's stack and the map keys may
// hold much memory; they are let go rather than kept for the thread's life.
void ReleaseThreadReadScratch() { thread_read_scratch.reset(); }

}  // namespace

std::pair<Error, std::string> MessageToJsonString(const google::protobuf::Message& message) {
  if (!message.IsInitialized()) {
    LOG(ERROR) << "MessageToJsonString failed, status: INVALID_ARGUMENT:missing required fields: "
               << message.InitializationErrorString();
    return {Error::kInvalidArgument, std::string()};
  }
  std::string text;
  Printer printer(&text);
  if (!printer.PrintMessage(message, *PlanFor(message.GetDescriptor()))) {
    LOG(ERROR) << "MessageToJsonString failed, status: INVALID_ARGUMENT:a field type of "
               << message.GetDescriptor()->full_name() << " has no JSON form here";
    return {Error::kInvalidArgument, std::string()};
  }
  return {Error(), std::move(text)};
}

Error JsonStringToMessage(std::string_view text, google::protobuf::Message* message, JsonSource source) {
  message->Clear();
  ReadScratch& scratch = ThreadReadScratch();
  std::string& wire = scratch.wire;
  wire.clear();
  std::string reason;
  bool ok = TextToWire(text, PlanFor(message->GetDescriptor()), &scratch, &reason);
  if (ok && !message->ParsePartialFromString(wire)) {
    ok = false;
    reason = "cannot parse the converted message";
  }
  if (text.size() > kKeptBufferBytes) {
    ReleaseThreadReadScratch();
  } else if (wire.capacity() > kKeptBufferBytes) {
    std::string().swap(wire);
  }
  if (ok && !message->IsInitialized()) {
    ok = false;
    reason = "missing required fields: " + message->InitializationErrorString();
  }
  if (!ok) {
    // Text from a client that may send it flat out: a few lines, each with
    // the text's beginning and its length.
    RequestLines& lines = ProcessRequestLines();
    base::LimitedLine& line = source == JsonSource::kFile    ? lines.unparsable_file
                              : source == JsonSource::kReply ? lines.unparsable_reply
                                                             : lines.unparsable;
    LOG_LIMITED(line.Take())
        << "JsonStringToMessage failed, data: " << BoundedForLog(text)
        << ", status: INVALID_ARGUMENT:" << BoundedForLog(reason, kLoggedReasonBytes);
    return Error::kInvalidArgument;
  }
  return Error();
}

std::string GetRespMessage(mirafs::proto::StatusCode code, const std::string& message) {
  // The text the printer gives for the reply, written directly. A code with
  // no declared name is printed as its number, as the printer prints an
  // undeclared enum value.
  const std::string& name = mirafs::proto::StatusCode_Name(code);
  static constexpr char kHead[] = R"({"messageType":"UDSRESP","resp":{"status":{"code":)";
  static constexpr char kMiddle[] = R"(,"message":")";
  static constexpr char kTail[] = R"("}}})";
  std::string text;
  text.reserve(sizeof(kHead) + name.size() + 12 + sizeof(kMiddle) + message.size() + sizeof(kTail));
  text.append(kHead);
  if (name.empty()) {
    AppendInteger(static_cast<int32_t>(code), &text);
  } else {
    text.push_back('"');
    text.append(name);
    text.push_back('"');
  }
  text.append(kMiddle);
  AppendEscaped(message, &text);
  text.append(kTail);
  return text;
}

const std::string& SuccessReply() {
  static const std::string* reply = new std::string(GetRespMessage(mirafs::proto::OK, "Success"));
  return *reply;
}

const std::string& InvalidArgumentReply() {
  static const std::string* reply =
      new std::string(GetRespMessage(mirafs::proto::INVALIDARGUMENT, "invalid argument"));
  return *reply;
}

}  // namespace common
}  // namespace mirafs
