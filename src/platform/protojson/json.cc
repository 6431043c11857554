#include "platform/protojson/json.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/message.h>
#include <google/protobuf/stubs/strutil.h>
#include <google/protobuf/util/json_util.h>
#include <google/protobuf/util/type_resolver.h>
#include <google/protobuf/util/type_resolver_util.h>
#include <google/protobuf/wire_format_lite.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "absl/strings/escaping.h"
#include "absl/strings/numbers.h"
#include "base/mutex.h"
#include "base/time.h"

namespace orvel::protojson {

namespace pb = google::protobuf;

namespace {

constexpr char kTypeURLPrefix[] = "type.googleapis.com";

std::string Text(const pb::util::Status& st) {
  return std::string(st.message().data(), st.message().size());
}

// Resolvers only read their pool, so one serves every thread.
pb::util::TypeResolver* GeneratedPoolResolver() {
  static pb::util::TypeResolver* const resolver = pb::util::NewTypeResolverForDescriptorPool(
      kTypeURLPrefix, pb::DescriptorPool::generated_pool());
  return resolver;
}

// The writer below prints what libprotobuf's converter prints for the same
// message, byte for byte, reading the same encoding, only faster: with the
// field names escaped once per type, and no type resolution, no string
// building per value. Whatever it does not reproduce exactly it leaves to
// the library: the well-known types other than Timestamp and Duration,
// values the library refuses (its error texts then stay its own), texts
// that are not valid UTF-8, deep nesting.

enum class Kind : uint8_t {
  kBool,
  kInt32,
  kUint32,
  kInt64,
  kUint64,
  kFloat,
  kDouble,
  kEnum,
  kString,
  kBytes,
  kMessage,
  kTimestamp,
  kDuration,
  kLibrary,  // a message type this writer does not print
};

struct Plan;

struct FieldPlan {
  const pb::FieldDescriptor* field;
  std::string key;  // "jsonName": with its quotes, escaped
  Kind kind;
  bool repeated;
  bool map;
  bool packable;        // repeated scalars, which may come packed
  uint32_t wire;        // the wire type of one value
  const Plan* message;  // kMessage, and a map's entry
};

struct Plan {
  Kind kind = Kind::kMessage;     // kMessage, kTimestamp, kDuration or kLibrary
  std::vector<FieldPlan> fields;  // in field-number order
};

// The converter nests at most this deep; deeper messages are its to refuse.
constexpr int kMaxDepth = 60;

// Types the converter prints in a form of their own.
bool LeftToLibrary(const pb::Descriptor* d) {
  static const auto* const names = new std::unordered_set<std::string_view>{
      "google.protobuf.DoubleValue", "google.protobuf.FloatValue",  "google.protobuf.Int64Value",
      "google.protobuf.UInt64Value", "google.protobuf.Int32Value",  "google.protobuf.UInt32Value",
      "google.protobuf.BoolValue",   "google.protobuf.StringValue", "google.protobuf.BytesValue",
      "google.protobuf.Any",         "google.protobuf.Struct",      "google.protobuf.Value",
      "google.protobuf.ListValue",   "google.protobuf.FieldMask",
  };
  return names->contains(d->full_name());
}

bool AppendQuoted(std::string& out, std::string_view s);

class Plans {
 public:
  const Plan& For(const pb::Descriptor* d) {
    base::MutexLock lock(mu_);
    return Build(d);
  }

 private:
  // Plans of message fields refer to each other, cycles included: each plan
  // is registered before its fields are built.
  const Plan& Build(const pb::Descriptor* d) {
    auto [it, added] = plans_.try_emplace(d);
    if (!added) return *it->second;
    it->second = std::make_unique<Plan>();
    Plan& plan = *it->second;
    if (d->full_name() == "google.protobuf.Timestamp") {
      plan.kind = Kind::kTimestamp;
      return plan;
    }
    if (d->full_name() == "google.protobuf.Duration") {
      plan.kind = Kind::kDuration;
      return plan;
    }
    if (LeftToLibrary(d)) {
      plan.kind = Kind::kLibrary;
      return plan;
    }
    std::vector<const pb::FieldDescriptor*> fields;
    for (int i = 0; i < d->field_count(); ++i) fields.push_back(d->field(i));
    std::sort(fields.begin(), fields.end(),
              [](const pb::FieldDescriptor* a, const pb::FieldDescriptor* b) {
                return a->number() < b->number();
              });
    for (const pb::FieldDescriptor* f : fields) {
      FieldPlan fp{.field = f,
                   .key = {},
                   .kind = KindOf(f),
                   .repeated = f->is_repeated(),
                   .map = f->is_map(),
                   .packable = f->is_repeated() && pb::FieldDescriptor::IsTypePackable(f->type()),
                   .wire = static_cast<uint32_t>(pb::internal::WireFormatLite::WireTypeForFieldType(
                       static_cast<pb::internal::WireFormatLite::FieldType>(f->type()))),
                   .message = nullptr};
      (void)AppendQuoted(fp.key, f->json_name());
      fp.key.push_back(':');
      if (f->cpp_type() == pb::FieldDescriptor::CPPTYPE_MESSAGE) {
        fp.message = &Build(f->message_type());
        fp.kind = fp.message->kind;
      }
      plan.fields.push_back(std::move(fp));
    }
    return plan;
  }

  static Kind KindOf(const pb::FieldDescriptor* f) {
    switch (f->cpp_type()) {
      case pb::FieldDescriptor::CPPTYPE_BOOL:
        return Kind::kBool;
      case pb::FieldDescriptor::CPPTYPE_INT32:
        return Kind::kInt32;
      case pb::FieldDescriptor::CPPTYPE_UINT32:
        return Kind::kUint32;
      case pb::FieldDescriptor::CPPTYPE_INT64:
        return Kind::kInt64;
      case pb::FieldDescriptor::CPPTYPE_UINT64:
        return Kind::kUint64;
      case pb::FieldDescriptor::CPPTYPE_FLOAT:
        return Kind::kFloat;
      case pb::FieldDescriptor::CPPTYPE_DOUBLE:
        return Kind::kDouble;
      case pb::FieldDescriptor::CPPTYPE_ENUM:
        return Kind::kEnum;
      case pb::FieldDescriptor::CPPTYPE_STRING:
        return f->type() == pb::FieldDescriptor::TYPE_BYTES ? Kind::kBytes : Kind::kString;
      case pb::FieldDescriptor::CPPTYPE_MESSAGE:
        return Kind::kMessage;
    }
    return Kind::kLibrary;
  }

  base::Mutex mu_;
  std::unordered_map<const pb::Descriptor*, std::unique_ptr<Plan>> plans_;
};

Plans& AllPlans() {
  static Plans* const plans = new Plans();
  return *plans;
}

constexpr char kHex[] = "0123456789abcdef";

void AppendU16(std::string& out, uint32_t unit) {
  const char text[6] = {'\\',
                        'u',
                        kHex[(unit >> 12) & 0xf],
                        kHex[(unit >> 8) & 0xf],
                        kHex[(unit >> 4) & 0xf],
                        kHex[unit & 0xf]};
  out.append(text, sizeof(text));
}

// The converter's escapes of an ASCII byte; null when it is written as it
// is. "<" and ">" are escaped for pages that embed the text.
const char* AsciiEscape(unsigned char c) {
  switch (c) {
    case '"':
      return "\\\"";
    case '\\':
      return "\\\\";
    case '\b':
      return "\\b";
    case '\t':
      return "\\t";
    case '\n':
      return "\\n";
    case '\f':
      return "\\f";
    case '\r':
      return "\\r";
    default:
      return nullptr;
  }
}

bool EscapedAscii(unsigned char c) {
  return c < 0x20 || c == '"' || c == '\\' || c == '<' || c == '>' || c == 0x7f;
}

// Code points beyond ASCII that the converter escapes: C1 controls and the
// invisible format characters.
bool EscapedCodePoint(uint32_t cp) {
  if (cp < 0xa0) return true;
  switch (cp) {
    case 0x00ad:
    case 0x06dd:
    case 0x070f:
    case 0x17b4:
    case 0x17b5:
    case 0xfeff:
    case 0xfff9:
    case 0xfffa:
    case 0xfffb:
    case 0xe0001:
      return true;
    default:
      return (cp >= 0x0600 && cp <= 0x0603) || (cp >= 0x200b && cp <= 0x200f) ||
             (cp >= 0x2028 && cp <= 0x202e) || (cp >= 0x2060 && cp <= 0x2064) ||
             (cp >= 0x206a && cp <= 0x206f) || (cp >= 0x1d173 && cp <= 0x1d17a) ||
             (cp >= 0xe0020 && cp <= 0xe007f);
  }
}

// The code point of the well-formed UTF-8 sequence at s[i] and its length,
// or length 0 when the bytes there are not one.
uint32_t DecodeUTF8(std::string_view s, size_t i, size_t& len) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char lead = byte(i);
  len = 0;
  uint32_t cp;
  size_t n;
  uint32_t min;
  if (lead >= 0xc2 && lead <= 0xdf) {
    cp = lead & 0x1f, n = 2, min = 0x80;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    cp = lead & 0x0f, n = 3, min = 0x800;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    cp = lead & 0x07, n = 4, min = 0x10000;
  } else {
    return 0;
  }
  if (s.size() - i < n) return 0;
  for (size_t k = 1; k < n; ++k) {
    const unsigned char c = byte(i + k);
    if ((c & 0xc0) != 0x80) return 0;
    cp = (cp << 6) | (c & 0x3f);
  }
  if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
  len = n;
  return cp;
}

// Appends s as a JSON string with the converter's escapes; false (with
// part of s appended) when s is not valid UTF-8.
bool AppendQuoted(std::string& out, std::string_view s) {
  out.push_back('"');
  size_t plain = 0;  // start of the bytes not yet appended
  size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (!EscapedAscii(c)) {
        ++i;
        continue;
      }
      out.append(s.data() + plain, i - plain);
      if (const char* e = AsciiEscape(c); e != nullptr) {
        out.append(e);
      } else {
        AppendU16(out, c);
      }
      plain = ++i;
      continue;
    }
    size_t len;
    const uint32_t cp = DecodeUTF8(s, i, len);
    if (len == 0) return false;
    if (EscapedCodePoint(cp)) {
      out.append(s.data() + plain, i - plain);
      if (cp >= 0x10000) {
        AppendU16(out, 0xd800 + ((cp - 0x10000) >> 10));
        AppendU16(out, 0xdc00 + ((cp - 0x10000) & 0x3ff));
      } else {
        AppendU16(out, cp);
      }
      plain = i + len;
    }
    i += len;
  }
  out.append(s.data() + plain, s.size() - plain);
  out.push_back('"');
  return true;
}

template <class Int>
void AppendInt(std::string& out, Int v) {
  char buf[absl::numbers_internal::kFastToBufferSize];
  const char* end = absl::numbers_internal::FastIntToBuffer(v, buf);
  out.append(buf, end - buf);
}

void AppendDigits(std::string& out, uint32_t v, int width) {
  char buf[10];
  for (int k = width - 1; k >= 0; --k) {
    buf[k] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  out.append(buf, width);
}

// Milli-, micro- or nanoseconds, whichever shows every digit.
void AppendFraction(std::string& out, uint32_t nanos) {
  if (nanos == 0) return;
  out.push_back('.');
  if (nanos % 1000000 == 0) {
    AppendDigits(out, nanos / 1000000, 3);
  } else if (nanos % 1000 == 0) {
    AppendDigits(out, nanos / 1000, 6);
  } else {
    AppendDigits(out, nanos, 9);
  }
}

constexpr int64_t kTimestampMinSeconds = -62135596800;  // 0001-01-01T00:00:00Z
constexpr int64_t kTimestampMaxSeconds = 253402300799;  // 9999-12-31T23:59:59Z
constexpr int64_t kDurationMaxSeconds = 315576000000;   // 10000 years

// Reads the deterministic encoding of a message and writes its JSON form
// as libprotobuf's converter does, which reads the same encoding: fields in
// the order they are encoded (field-number order, map entries by key),
// consecutive elements of a repeated field as one list, undeclared fields
// and fields of the wrong wire type skipped.
class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  // False when the bytes hold something left to the library.
  bool Message(std::string_view in, const Plan& plan, int depth) {
    if (plan.kind != Kind::kMessage || depth > kMaxDepth) return false;
    Reader r(in);
    out_.push_back('{');
    bool first = true;
    uint32_t tag;
    if (!r.Tag(tag)) return false;
    uint32_t last_tag = tag + 1;
    const FieldPlan* f = nullptr;
    while (tag != 0) {
      if (tag != last_tag) {
        last_tag = tag;
        f = Find(plan, tag);
      }
      if (f == nullptr) {
        if (!r.Skip(tag) || !r.Tag(tag)) return false;
        continue;
      }
      if (!first) out_.push_back(',');
      first = false;
      out_.append(f->key);
      const uint32_t field_tag = tag;
      if (f->map) {
        out_.push_back('{');
        bool first_entry = true;
        do {
          std::string_view entry;
          if (!r.Delimited(entry) || !Entry(entry, *f->message, first_entry, depth)) return false;
          if (!r.Tag(tag)) return false;
        } while (tag == field_tag);
        out_.push_back('}');
      } else if (f->repeated) {
        out_.push_back('[');
        if (f->packable && (tag & 7) == kLengthDelimited) {
          std::string_view packed;
          if (!r.Delimited(packed)) return false;
          Reader elements(packed);
          for (bool first_element = true; !elements.Done(); first_element = false) {
            if (!first_element) out_.push_back(',');
            if (!Value(elements, *f, depth)) return false;
          }
          if (!r.Tag(tag)) return false;
        } else {
          bool first_element = true;
          do {
            if (!first_element) out_.push_back(',');
            first_element = false;
            if (!Value(r, *f, depth) || !r.Tag(tag)) return false;
          } while (tag == field_tag);
        }
        out_.push_back(']');
      } else {
        if (!Value(r, *f, depth) || !r.Tag(tag)) return false;
      }
    }
    // A zero tag before the end is malformed; the library's to refuse.
    if (!r.Done()) return false;
    out_.push_back('}');
    return true;
  }

 private:
  static constexpr uint32_t kVarint = 0, kFixed64 = 1, kLengthDelimited = 2, kFixed32 = 5;

  class Reader {
   public:
    explicit Reader(std::string_view in) : p_(in.data()), end_(in.data() + in.size()) {}

    bool Done() const { return p_ == end_; }

    bool Varint(uint64_t& v) {
      v = 0;
      for (int shift = 0; shift < 70; shift += 7) {
        if (p_ == end_) return false;
        const uint8_t b = static_cast<uint8_t>(*p_++);
        v |= static_cast<uint64_t>(b & 0x7f) << shift;
        if (b < 0x80) return true;
      }
      return false;
    }

    // The next tag; 0 at the end.
    bool Tag(uint32_t& tag) {
      if (p_ == end_) {
        tag = 0;
        return true;
      }
      uint64_t v;
      if (!Varint(v) || v > UINT32_MAX) return false;
      tag = static_cast<uint32_t>(v);
      return true;
    }

    template <class T>
    bool Fixed(T& v) {
      if (static_cast<size_t>(end_ - p_) < sizeof(T)) return false;
      std::memcpy(&v, p_, sizeof(T));  // the encoding is little-endian, as is this machine
      p_ += sizeof(T);
      return true;
    }

    bool Delimited(std::string_view& s) {
      uint64_t n;
      if (!Varint(n) || n > static_cast<uint64_t>(end_ - p_)) return false;
      s = std::string_view(p_, n);
      p_ += n;
      return true;
    }

    bool Skip(uint32_t tag) {
      uint64_t v;
      std::string_view s;
      switch (tag & 7) {
        case kVarint:
          return Varint(v);
        case kFixed64:
          return Fixed(v);
        case kLengthDelimited:
          return Delimited(s);
        case kFixed32: {
          uint32_t w;
          return Fixed(w);
        }
        default:  // groups: not in proto3
          return false;
      }
    }

   private:
    const char* p_;
    const char* end_;
  };

  static const FieldPlan* Find(const Plan& plan, uint32_t tag) {
    const uint32_t number = tag >> 3;
    auto it = std::lower_bound(plan.fields.begin(), plan.fields.end(), number,
                               [](const FieldPlan& f, uint32_t n) {
                                 return static_cast<uint32_t>(f.field->number()) < n;
                               });
    if (it == plan.fields.end() || static_cast<uint32_t>(it->field->number()) != number) {
      return nullptr;
    }
    const uint32_t wire = tag & 7;
    if (wire == it->wire || (it->packable && wire == kLengthDelimited)) return &*it;
    return nullptr;
  }

  // One map entry: "key":value, unless the entry has no value.
  bool Entry(std::string_view in, const Plan& entry, bool& first, int depth) {
    Reader r(in);
    std::string key;
    uint32_t tag;
    if (!r.Tag(tag)) return false;
    while (tag != 0) {
      const FieldPlan* f = Find(entry, tag);
      if (f == nullptr) {
        if (!r.Skip(tag) || !r.Tag(tag)) return false;
        continue;
      }
      if (f->field->number() == 1) {
        if (!KeyText(r, *f, key)) return false;
      } else if (f->field->number() == 2) {
        // An absent key is the key type's zero value.
        if (key.empty() && entry.fields[0].kind != Kind::kString) {
          key = entry.fields[0].kind == Kind::kBool ? "false" : "0";
        }
        if (!first) out_.push_back(',');
        first = false;
        if (!AppendQuoted(out_, key)) return false;
        out_.push_back(':');
        if (!Value(r, *f, depth + 1)) return false;
      } else {
        return false;
      }
      if (!r.Tag(tag)) return false;
    }
    return r.Done();
  }

  // A map key as text: integers in decimal, never quoted; booleans by name.
  static bool KeyText(Reader& r, const FieldPlan& f, std::string& key) {
    if (f.kind == Kind::kString) {
      std::string_view s;
      if (!r.Delimited(s)) return false;
      key.assign(s);
      return true;
    }
    std::string text;
    if (!Writer(text).Value(r, f, 0)) return false;
    if (text.size() >= 2 && text.front() == '"') text = text.substr(1, text.size() - 2);
    key = std::move(text);
    return true;
  }

  // One value of field f at r.
  bool Value(Reader& r, const FieldPlan& f, int depth) {
    uint64_t v = 0;
    switch (f.field->type()) {
      case pb::FieldDescriptor::TYPE_BOOL:
        if (!r.Varint(v)) return false;
        out_.append(v != 0 ? "true" : "false");
        return true;
      case pb::FieldDescriptor::TYPE_INT32:
        if (!r.Varint(v)) return false;
        AppendInt(out_, static_cast<int32_t>(static_cast<uint32_t>(v)));
        return true;
      case pb::FieldDescriptor::TYPE_UINT32:
        if (!r.Varint(v)) return false;
        AppendInt(out_, static_cast<uint32_t>(v));
        return true;
      case pb::FieldDescriptor::TYPE_SINT32: {
        if (!r.Varint(v)) return false;
        const uint32_t u = static_cast<uint32_t>(v);
        AppendInt(out_, static_cast<int32_t>((u >> 1) ^ (~(u & 1) + 1)));
        return true;
      }
      case pb::FieldDescriptor::TYPE_INT64:
        if (!r.Varint(v)) return false;
        Quoted64(static_cast<int64_t>(v));
        return true;
      case pb::FieldDescriptor::TYPE_UINT64:
        if (!r.Varint(v)) return false;
        out_.push_back('"');
        AppendInt(out_, v);
        out_.push_back('"');
        return true;
      case pb::FieldDescriptor::TYPE_SINT64:
        if (!r.Varint(v)) return false;
        Quoted64(static_cast<int64_t>((v >> 1) ^ (~(v & 1) + 1)));
        return true;
      case pb::FieldDescriptor::TYPE_FIXED32: {
        uint32_t w;
        if (!r.Fixed(w)) return false;
        AppendInt(out_, w);
        return true;
      }
      case pb::FieldDescriptor::TYPE_SFIXED32: {
        int32_t w;
        if (!r.Fixed(w)) return false;
        AppendInt(out_, w);
        return true;
      }
      case pb::FieldDescriptor::TYPE_FIXED64:
        if (!r.Fixed(v)) return false;
        out_.push_back('"');
        AppendInt(out_, v);
        out_.push_back('"');
        return true;
      case pb::FieldDescriptor::TYPE_SFIXED64: {
        int64_t w;
        if (!r.Fixed(w)) return false;
        Quoted64(w);
        return true;
      }
      case pb::FieldDescriptor::TYPE_FLOAT: {
        float w;
        if (!r.Fixed(w)) return false;
        Float(w);
        return true;
      }
      case pb::FieldDescriptor::TYPE_DOUBLE: {
        double w;
        if (!r.Fixed(w)) return false;
        Double(w);
        return true;
      }
      case pb::FieldDescriptor::TYPE_ENUM:
        if (!r.Varint(v)) return false;
        Enum(f.field, static_cast<int32_t>(static_cast<uint32_t>(v)));
        return true;
      case pb::FieldDescriptor::TYPE_STRING: {
        std::string_view s;
        return r.Delimited(s) && AppendQuoted(out_, s);
      }
      case pb::FieldDescriptor::TYPE_BYTES: {
        std::string_view s;
        if (!r.Delimited(s)) return false;
        out_.push_back('"');
        out_.append(absl::Base64Escape(absl::string_view(s.data(), s.size())));
        out_.push_back('"');
        return true;
      }
      case pb::FieldDescriptor::TYPE_MESSAGE: {
        std::string_view s;
        if (!r.Delimited(s) || depth + 1 > kMaxDepth) return false;
        switch (f.kind) {
          case Kind::kTimestamp:
            return Timestamp(s);
          case Kind::kDuration:
            return Duration(s);
          case Kind::kMessage:
            return Message(s, *f.message, depth + 1);
          default:
            return false;
        }
      }
      default:  // groups
        return false;
    }
  }

  void Quoted64(int64_t v) {
    out_.push_back('"');
    AppendInt(out_, v);
    out_.push_back('"');
  }

  void Double(double v) {
    if (std::isfinite(v)) {
      char buf[pb::kDoubleToBufferSize];
      out_.append(pb::DoubleToBuffer(v, buf));
    } else {
      out_.append(std::isnan(v) ? "\"NaN\"" : v > 0 ? "\"Infinity\"" : "\"-Infinity\"");
    }
  }

  void Float(float v) {
    if (std::isfinite(v)) {
      char buf[pb::kFloatToBufferSize];
      out_.append(pb::FloatToBuffer(v, buf));
    } else {
      out_.append(std::isnan(v) ? "\"NaN\"" : v > 0 ? "\"Infinity\"" : "\"-Infinity\"");
    }
  }

  // By name; a number the enumeration does not declare as that number.
  void Enum(const pb::FieldDescriptor* fd, int v) {
    if (const pb::EnumValueDescriptor* e = fd->enum_type()->FindValueByNumber(v); e != nullptr) {
      out_.push_back('"');
      out_.append(e->name());
      out_.push_back('"');
    } else {
      AppendInt(out_, v);
    }
  }

  // Fields 1 and 2 of a Timestamp or Duration, the last of each that is
  // there; others skipped.
  static bool SecondsAndNanos(std::string_view in, int64_t& seconds, int32_t& nanos) {
    Reader r(in);
    seconds = 0;
    nanos = 0;
    uint32_t tag;
    for (;;) {
      if (!r.Tag(tag)) return false;
      if (tag == 0) return true;
      uint64_t v;
      if (tag == (1 << 3 | kVarint)) {
        if (!r.Varint(v)) return false;
        seconds = static_cast<int64_t>(v);
      } else if (tag == (2 << 3 | kVarint)) {
        if (!r.Varint(v)) return false;
        nanos = static_cast<int32_t>(static_cast<uint32_t>(v));
      } else if (!r.Skip(tag)) {
        return false;
      }
    }
  }

  bool Timestamp(std::string_view in) {
    int64_t seconds;
    int32_t nanos;
    if (!SecondsAndNanos(in, seconds, nanos)) return false;
    if (seconds < kTimestampMinSeconds || seconds > kTimestampMaxSeconds || nanos < 0 ||
        nanos > 999999999) {
      return false;
    }
    const int64_t days = (seconds >= 0 ? seconds : seconds - 86399) / 86400;
    const int64_t rest = seconds - days * 86400;
    const base::CivilDate date = base::CivilFromDays(days);
    out_.push_back('"');
    AppendDigits(out_, static_cast<uint32_t>(date.year), 4);
    out_.push_back('-');
    AppendDigits(out_, static_cast<uint32_t>(date.month), 2);
    out_.push_back('-');
    AppendDigits(out_, static_cast<uint32_t>(date.day), 2);
    out_.push_back('T');
    AppendDigits(out_, static_cast<uint32_t>(rest / 3600), 2);
    out_.push_back(':');
    AppendDigits(out_, static_cast<uint32_t>(rest / 60 % 60), 2);
    out_.push_back(':');
    AppendDigits(out_, static_cast<uint32_t>(rest % 60), 2);
    AppendFraction(out_, static_cast<uint32_t>(nanos));
    out_.append("Z\"");
    return true;
  }

  bool Duration(std::string_view in) {
    int64_t seconds;
    int32_t nanos;
    if (!SecondsAndNanos(in, seconds, nanos)) return false;
    if (seconds < -kDurationMaxSeconds || seconds > kDurationMaxSeconds || nanos <= -1000000000 ||
        nanos >= 1000000000) {
      return false;
    }
    // Mixed signs the library refuses or prints oddly.
    if ((seconds < 0 && nanos > 0) || (seconds > 0 && nanos < 0)) return false;
    out_.push_back('"');
    if (seconds < 0 || nanos < 0) out_.push_back('-');
    AppendInt(out_, seconds < 0 ? -seconds : seconds);
    AppendFraction(out_, static_cast<uint32_t>(nanos < 0 ? -nanos : nanos));
    out_.append("s\"");
    return true;
  }

  std::string& out_;
};

}  // namespace

namespace {

base::Result<std::string> DeterministicBytes(const pb::Message& msg) {
  // libprotobuf's own MessageToJsonString walks maps in hash order, which
  // changes from run to run; deterministic encoding sorts their entries by
  // key, and the JSON keeps that order.
  // Sized once: a stream into a string would grow it by doubling, filling
  // and copying megabytes over and over for a large answer.
  const size_t size = msg.ByteSizeLong();
  if (size > static_cast<size_t>(INT_MAX)) {
    return base::Error("proto: json: cannot encode " + msg.GetDescriptor()->full_name());
  }
  std::string binary(size, '\0');
  pb::io::ArrayOutputStream stream(binary.data(), static_cast<int>(size));
  pb::io::CodedOutputStream out(&stream);
  out.SetSerializationDeterministic(true);
  msg.SerializeWithCachedSizes(&out);
  out.Trim();
  if (out.HadError() || static_cast<size_t>(out.ByteCount()) != size) {
    return base::Error("proto: json: cannot encode " + msg.GetDescriptor()->full_name());
  }
  return binary;
}

base::Result<std::string> LibraryJSON(const pb::Descriptor& type, std::string_view binary) {
  const pb::DescriptorPool* pool = type.file()->pool();
  std::unique_ptr<pb::util::TypeResolver> own;
  pb::util::TypeResolver* resolver = GeneratedPoolResolver();
  if (pool != pb::DescriptorPool::generated_pool()) {
    own.reset(pb::util::NewTypeResolverForDescriptorPool(kTypeURLPrefix, pool));
    resolver = own.get();
  }
  std::string json;
  const pb::util::Status st =
      pb::util::BinaryToJsonString(resolver, std::string(kTypeURLPrefix) + "/" + type.full_name(),
                                   std::string(binary), &json, pb::util::JsonPrintOptions());
  if (!st.ok()) return base::Error("proto: json: " + Text(st));
  return json;
}

}  // namespace

base::Result<std::string> ToJSON(const pb::Message& msg) {
  ORVEL_ASSIGN_OR_RETURN(const std::string binary, DeterministicBytes(msg));
  return ToJSON(*msg.GetDescriptor(), binary);
}

base::Result<std::string> ToJSON(const pb::Descriptor& type, std::string_view encoding) {
  std::string json;
  // Growing a text of megabytes by doubling copies it over and over and
  // touches fresh pages each time; the JSON form is two to three times the
  // encoding for most answers.
  json.reserve(encoding.size() * 3 + 64);
  if (Writer(json).Message(encoding, AllPlans().For(&type), 0)) return json;
  return LibraryJSON(type, encoding);
}

base::Result<std::string> ToJSONByLibrary(const pb::Message& msg) {
  ORVEL_ASSIGN_OR_RETURN(const std::string binary, DeterministicBytes(msg));
  return LibraryJSON(*msg.GetDescriptor(), binary);
}

base::Status FromJSON(std::string_view text, pb::Message& msg) {
  // libprotobuf's own words for this case describe a truncated text; callers
  // must see that an empty body is not a message at all.
  if (text.empty()) return kErrEmptyJSON;
  pb::util::JsonParseOptions options;
  options.ignore_unknown_fields = true;
  // Parsed aside, so that a failure half-way leaves the caller's message as
  // it was.
  std::unique_ptr<pb::Message> parsed(msg.New());
  const pb::util::Status st = pb::util::JsonStringToMessage(
      pb::StringPiece(text.data(), text.size()), parsed.get(), options);
  if (!st.ok()) return base::Error("proto: json: " + Text(st));
  msg.GetReflection()->Swap(&msg, parsed.get());
  return base::OkStatus();
}

}  // namespace orvel::protojson
