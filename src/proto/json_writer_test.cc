// ToJSON against the library's own printer (ToJSONByLibrary), which peers
// and the console have always read: every message must come out byte for
// byte the same, or fail with the same error. Over the corpus, a schema
// with every field kind, and seeded random messages of every type.

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "absl/strings/str_cat.h"
#include "orvel/v1/query.pb.h"
#include "platform/protojson/json.h"
#include "proto/message_testing.h"

namespace {

namespace pb = google::protobuf;
namespace proto = orvel::proto;
namespace protojson = orvel::protojson;
namespace v1 = orvel::v1;

// Both printers' answers for msg, as one comparable text.
std::string Printed(orvel::base::Result<std::string> r) {
  // The prefix keeps the two outcomes apart, so a printed text can never equal an error that
  // happens to have the same words.
  return r.ok() ? "ok " + *r : "error " + r.error().Text();
}

::testing::AssertionResult SameAsLibrary(const pb::Message& msg) {
  // The library's answer is the expected value, and no test here spells out the JSON itself. Two
  // failures count as agreement when their error texts are equal, so messages that cannot be
  // printed are useful input too.
  const std::string want = Printed(protojson::ToJSONByLibrary(msg));
  const std::string got = Printed(protojson::ToJSON(msg));
  if (got == want) return ::testing::AssertionSuccess();
  // Shows both answers and the message in one line each, so a mismatch on a random message can be
  // turned into a fixed case.
  return ::testing::AssertionFailure() << "\n  library: " << want << "\n  ours:    " << got
                                       << "\n  message: " << msg.ShortDebugString();
}

// A message type of each field kind, singular, repeated, in a map and
// behind explicit presence, built at run time beside the generated pool.
constexpr std::string_view kKindsFile = R"pb(
  name: "json_kinds.proto"
  package: "kinds"
  syntax: "proto3"
  dependency: "google/protobuf/timestamp.proto"
  dependency: "google/protobuf/duration.proto"
  dependency: "google/protobuf/any.proto"
  enum_type {
    name: "Color"
    options { allow_alias: true }
    value { name: "COLOR_UNSET" number: 0 }
    value { name: "COLOR_RED" number: 1 }
    value { name: "COLOR_CRIMSON" number: 1 }
    value { name: "COLOR_BLUE" number: -2 }
  }
  message_type {
    name: "Kinds"
    field { name: "f_double" number: 1 label: LABEL_OPTIONAL type: TYPE_DOUBLE }
    field { name: "f_float" number: 2 label: LABEL_OPTIONAL type: TYPE_FLOAT }
    field { name: "f_int64" number: 3 label: LABEL_OPTIONAL type: TYPE_INT64 }
    field { name: "f_uint64" number: 4 label: LABEL_OPTIONAL type: TYPE_UINT64 }
    field { name: "f_int32" number: 5 label: LABEL_OPTIONAL type: TYPE_INT32 }
    field { name: "f_fixed64" number: 6 label: LABEL_OPTIONAL type: TYPE_FIXED64 }
    field { name: "f_fixed32" number: 7 label: LABEL_OPTIONAL type: TYPE_FIXED32 }
    field { name: "f_bool" number: 8 label: LABEL_OPTIONAL type: TYPE_BOOL }
    field { name: "f_string" number: 9 label: LABEL_OPTIONAL type: TYPE_STRING }
    field { name: "f_bytes" number: 12 label: LABEL_OPTIONAL type: TYPE_BYTES }
    field { name: "f_uint32" number: 13 label: LABEL_OPTIONAL type: TYPE_UINT32 }
    field {
      name: "f_enum"
      number: 14
      label: LABEL_OPTIONAL
      type: TYPE_ENUM
      type_name: ".kinds.Color"
    }
    field { name: "f_sfixed32" number: 15 label: LABEL_OPTIONAL type: TYPE_SFIXED32 }
    field { name: "f_sfixed64" number: 16 label: LABEL_OPTIONAL type: TYPE_SFIXED64 }
    field { name: "f_sint32" number: 17 label: LABEL_OPTIONAL type: TYPE_SINT32 }
    field { name: "f_sint64" number: 18 label: LABEL_OPTIONAL type: TYPE_SINT64 }
    field {
      name: "child"
      number: 19
      label: LABEL_OPTIONAL
      type: TYPE_MESSAGE
      type_name: ".kinds.Kinds"
    }
    field {
      name: "at"
      number: 20
      label: LABEL_OPTIONAL
      type: TYPE_MESSAGE
      type_name: ".google.protobuf.Timestamp"
    }
    field {
      name: "took"
      number: 21
      label: LABEL_OPTIONAL
      type: TYPE_MESSAGE
      type_name: ".google.protobuf.Duration"
    }
    field {
      name: "detail"
      number: 22
      label: LABEL_OPTIONAL
      type: TYPE_MESSAGE
      type_name: ".google.protobuf.Any"
    }
    field { name: "r_double" number: 31 label: LABEL_REPEATED type: TYPE_DOUBLE }
    field { name: "r_float" number: 32 label: LABEL_REPEATED type: TYPE_FLOAT }
    field { name: "r_int64" number: 33 label: LABEL_REPEATED type: TYPE_INT64 }
    field { name: "r_uint64" number: 34 label: LABEL_REPEATED type: TYPE_UINT64 }
    field { name: "r_int32" number: 35 label: LABEL_REPEATED type: TYPE_INT32 }
    field { name: "r_bool" number: 38 label: LABEL_REPEATED type: TYPE_BOOL }
    field { name: "r_string" number: 39 label: LABEL_REPEATED type: TYPE_STRING }
    field { name: "r_bytes" number: 42 label: LABEL_REPEATED type: TYPE_BYTES }
    field { name: "r_uint32" number: 43 label: LABEL_REPEATED type: TYPE_UINT32 }
    field {
      name: "r_enum"
      number: 44
      label: LABEL_REPEATED
      type: TYPE_ENUM
      type_name: ".kinds.Color"
    }
    field { name: "r_sint64" number: 48 label: LABEL_REPEATED type: TYPE_SINT64 }
    field {
      name: "r_child"
      number: 49
      label: LABEL_REPEATED
      type: TYPE_MESSAGE
      type_name: ".kinds.Kinds"
    }
    field {
      name: "r_at"
      number: 50
      label: LABEL_REPEATED
      type: TYPE_MESSAGE
      type_name: ".google.protobuf.Timestamp"
    }
    field {
      name: "r_took"
      number: 51
      label: LABEL_REPEATED
      type: TYPE_MESSAGE
      type_name: ".google.protobuf.Duration"
    }
    field {
      name: "by_name"
      number: 61
      label: LABEL_REPEATED
      type: TYPE_MESSAGE
      type_name: ".kinds.Kinds.ByNameEntry"
    }
    field {
      name: "by_int"
      number: 62
      label: LABEL_REPEATED
      type: TYPE_MESSAGE
      type_name: ".kinds.Kinds.ByIntEntry"
    }
    field {
      name: "by_uint64"
      number: 63
      label: LABEL_REPEATED
      type: TYPE_MESSAGE
      type_name: ".kinds.Kinds.ByUint64Entry"
    }
    field {
      name: "by_flag"
      number: 64
      label: LABEL_REPEATED
      type: TYPE_MESSAGE
      type_name: ".kinds.Kinds.ByFlagEntry"
    }
    field {
      name: "by_sint32"
      number: 65
      label: LABEL_REPEATED
      type: TYPE_MESSAGE
      type_name: ".kinds.Kinds.BySint32Entry"
    }
    field { name: "one_text" number: 71 label: LABEL_OPTIONAL type: TYPE_STRING oneof_index: 0 }
    field {
      name: "one_child"
      number: 72
      label: LABEL_OPTIONAL
      type: TYPE_MESSAGE
      type_name: ".kinds.Kinds"
      oneof_index: 0
    }
    field {
      name: "maybe_int"
      number: 73
      label: LABEL_OPTIONAL
      type: TYPE_INT32
      oneof_index: 1
      proto3_optional: true
    }
    field {
      name: "renamed_field"
      number: 74
      label: LABEL_OPTIONAL
      type: TYPE_STRING
      json_name: "otherName"
    }
    field { name: "low_number" number: 10 label: LABEL_OPTIONAL type: TYPE_BOOL }
    oneof_decl { name: "choice" }
    oneof_decl { name: "_maybe_int" }
    nested_type {
      name: "ByNameEntry"
      options { map_entry: true }
      field { name: "key" number: 1 label: LABEL_OPTIONAL type: TYPE_STRING }
      field {
        name: "value"
        number: 2
        label: LABEL_OPTIONAL
        type: TYPE_MESSAGE
        type_name: ".kinds.Kinds"
      }
    }
    nested_type {
      name: "ByIntEntry"
      options { map_entry: true }
      field { name: "key" number: 1 label: LABEL_OPTIONAL type: TYPE_INT32 }
      field { name: "value" number: 2 label: LABEL_OPTIONAL type: TYPE_STRING }
    }
    nested_type {
      name: "ByUint64Entry"
      options { map_entry: true }
      field { name: "key" number: 1 label: LABEL_OPTIONAL type: TYPE_UINT64 }
      field {
        name: "value"
        number: 2
        label: LABEL_OPTIONAL
        type: TYPE_ENUM
        type_name: ".kinds.Color"
      }
    }
    nested_type {
      name: "ByFlagEntry"
      options { map_entry: true }
      field { name: "key" number: 1 label: LABEL_OPTIONAL type: TYPE_BOOL }
      field {
        name: "value"
        number: 2
        label: LABEL_OPTIONAL
        type: TYPE_MESSAGE
        type_name: ".google.protobuf.Timestamp"
      }
    }
    nested_type {
      name: "BySint32Entry"
      options { map_entry: true }
      field { name: "key" number: 1 label: LABEL_OPTIONAL type: TYPE_SINT32 }
      field { name: "value" number: 2 label: LABEL_OPTIONAL type: TYPE_DOUBLE }
    }
  }
)pb";

// Holds the run-time schema and makes messages of it. The messages use type information owned by
// the pool and the factory, so the schema has to outlive each message it hands out.
class KindsSchema {
 public:
  // The generated pool lies underneath, so the imports of the schema and the orvel.v1 type named
  // in an Any are found there, while kinds.Kinds itself is added only to pool_.
  KindsSchema() : pool_(pb::DescriptorPool::generated_pool()), factory_(&pool_) {
    // Calling descriptor() makes the program link the generated code that registers these files.
    // Without them in the generated pool, the imports in kKindsFile could not be resolved and
    // BuildFile would fail.
    google::protobuf::Any::descriptor();
    google::protobuf::Duration::descriptor();
    pb::FileDescriptorProto file;
    // A constructor cannot use the ASSERT macros, which return from the function, so problems in
    // the schema are recorded here and construction goes on.
    EXPECT_TRUE(pb::TextFormat::ParseFromString(std::string(kKindsFile), &file));
    // BuildFile gives null when the schema is invalid, for instance when two fields share a number
    // or a type name cannot be found.
    EXPECT_NE(pool_.BuildFile(file), nullptr);
  }

  // An empty kinds.Kinds.
  std::unique_ptr<pb::Message> New() const {
    // The name is looked up in pool_, since the generated pool does not know this type. The
    // prototype stays with the factory; the caller owns only the new message made from it.
    const pb::Descriptor* d = pool_.FindMessageTypeByName("kinds.Kinds");
    return std::unique_ptr<pb::Message>(factory_.GetPrototype(d)->New());
  }

  // A text that does not parse fails the test but still yields a message, holding whatever was
  // read up to the mistake.
  std::unique_ptr<pb::Message> FromText(std::string_view text) const {
    std::unique_ptr<pb::Message> m = New();
    pb::TextFormat::Parser parser;
    EXPECT_TRUE(parser.ParseFromString(std::string(text), m.get())) << text;
    return m;
  }

 private:
  // Declared before factory_, which takes its address: members are built in this order and
  // destroyed in reverse, so the pool is there for the factory's whole life.
  pb::DescriptorPool pool_;
  // Mutable because GetPrototype builds and caches types on demand and is therefore not const,
  // while making a message leaves the schema itself unchanged.
  mutable pb::DynamicMessageFactory factory_;
};

const KindsSchema& Kinds() {
  // Built once on first use and deliberately not deleted, so descriptors and prototypes stay valid
  // until the process ends, whatever the order in which other statics are destroyed.
  static const KindsSchema* const schema = new KindsSchema();
  return *schema;
}

TEST(ToJSON, PrintsTheCorpusAsTheLibraryDoes) {
  const std::vector<proto::testing::Fixture> corpus = proto::testing::Corpus();
  // Without this an empty corpus would let the loop pass without comparing anything.
  ASSERT_FALSE(corpus.empty());
  for (const proto::testing::Fixture& f : corpus) {
    SCOPED_TRACE(f.name);
    EXPECT_TRUE(SameAsLibrary(*f.msg));
  }
}

// An answer given as its encoding prints as its message does.
TEST(ToJSON, AnEncodingPrintsAsItsMessage) {
  const std::vector<proto::testing::Fixture> corpus = proto::testing::Corpus();
  ASSERT_FALSE(corpus.empty());
  for (const proto::testing::Fixture& f : corpus) {
    SCOPED_TRACE(f.name);
    // The overload taking a descriptor and bytes has no message object to ask for its type, so the
    // descriptor comes from the fixture. Going through Printed compares failures as well as texts.
    EXPECT_EQ(Printed(protojson::ToJSON(*f.msg->GetDescriptor(),
                                        proto::testing::DeterministicBytes(*f.msg))),
              Printed(protojson::ToJSON(*f.msg)));
  }
}

// Each row is parsed as a kinds.Kinds and printed by both printers, so a new row needs only a name
// and a text. The field low_number has number 10 but is declared after the fields numbered 31 to
// 74; the bools row sets it together with f_bool (8) and r_bool (38), which tells number order
// from declaration order.
TEST(ToJSON, PrintsEveryFieldKindAsTheLibraryDoes) {
  // Leap days are covered by the timestamps: 951782400 is 2000-02-29, 1709208000 is noon on
  // 2024-02-29, and 4107542400 is 2100-03-01, the day after February 28 since 2100 is no leap
  // year. Their nanoseconds vary in how many fraction digits they need.
  const struct {
    std::string_view name;
    // In the raw literals the octal escapes are decoded by the text-format parser and not by the
    // compiler, so \302\255 reaches the field as the two bytes of U+00AD.
    std::string_view text;  // a kinds.Kinds in text format
  } cases[] = {
      {"empty", ""},
      {"zero values are left out, present messages are not",
       R"(f_int32: 0 f_string: "" child {} at {} took {} one_text: "" maybe_int: 0)"},
      {"signed 64-bit extremes as strings",
       "f_int64: -9223372036854775808 f_sfixed64: 9223372036854775807 "
       "f_sint64: -1 r_sint64: [1, -1, 0]"},
      {"unsigned extremes",
       "f_uint64: 18446744073709551615 f_fixed64: 1 f_uint32: 4294967295 "
       "f_fixed32: 7 r_uint64: [0, 18446744073709551615] r_uint32: [0, 1]"},
      {"32-bit extremes",
       "f_int32: -2147483648 f_sfixed32: 2147483647 f_sint32: -5 "
       "r_int32: [-1, 0, 2147483647]"},
      {"doubles",
       "f_double: 0.1 r_double: [1e21, 1e-7, -0.0, 123.456, 3, 1.7976931348623157e308, "
       "5e-324, 0.3333333333333333, 1e100, -2.5]"},
      {"negative zero alone", "f_double: -0.0 f_float: -0.0"},
      {"floats", "f_float: 0.1 r_float: [3.4028235e38, 1e-45, 16777216, 0.333333343, 1e10]"},
      {"not finite", "f_double: inf r_double: [-inf, nan] f_float: -inf r_float: [nan, inf]"},
      {"bools", "f_bool: true low_number: true r_bool: [false, true, false]"},
      {"enumerations by name, an alias by its first name, undeclared as numbers",
       "f_enum: COLOR_CRIMSON r_enum: [COLOR_UNSET, COLOR_BLUE, 9, -7]"},
      {"bytes in base64", R"(f_bytes: "\000\377\376 ab" r_bytes: ["", "a", "ab", "abc"])"},
      {"ASCII escapes",
       R"(f_string: "\"quote\" \\ / <b>&amp;</b> 'single' \b\f\n\r\t \001\037\177 end")"},
      {"every ASCII byte", ""},  // filled below
      {"non-ASCII text as it is, C1 controls and invisible characters escaped",
       R"(r_string: ["grüße", "日本語", "\302\200\302\237\302\240", "soft\302\255hyphen",)"
       R"( "\342\200\250\342\200\251", "\357\273\277bom", "\330\200\333\235\334\217",)"
       R"( "\341\236\264\341\236\265", "\342\200\213\342\200\217\342\201\240\342\201\244",)"
       R"( "\342\201\252\342\201\257\357\277\271\357\277\273\357\277\274",)"
       R"( "\330\203\330\204\342\200\256\342\200\257\342\201\245\342\201\251"])"},
      {"supplementary characters, tags as surrogate pairs",
       R"(r_string: ["\360\237\230\200", "\363\240\200\201", "\363\240\200\240\363\240\201\277",)"
       R"( "\360\235\205\263\360\235\205\272\360\235\205\273", "\364\217\277\277"])"},
      {"text that is not UTF-8",
       R"(r_string: ["\377", "a\300\200b", "\355\240\200", "\342\202", "\370\210\200\200\200"])"},
      {"a map key that is not UTF-8", R"(by_name { key: "\377" value {} })"},
      {"timestamps",
       "r_at { seconds: -62135596800 } r_at { seconds: 253402300799 nanos: 999999999 }"
       " r_at { seconds: 0 nanos: 1 } r_at { seconds: -1 nanos: 1000 }"
       " r_at { seconds: 951782400 nanos: 1000000 } r_at { seconds: 1709208000 "
       "nanos: 120000000 } r_at { seconds: 4107542400 nanos: 123456000 }"},
      {"durations",
       "r_took { seconds: -3 nanos: -500000000 } r_took { nanos: -1 } r_took {}"
       " r_took { seconds: 315576000000 nanos: 999999999 }"
       " r_took { seconds: -315576000000 } r_took { seconds: 90 nanos: 1000 }"},
      {"timestamp before the year 1", "at { seconds: -62135596801 }"},
      {"timestamp after the year 9999", "at { seconds: 253402300800 }"},
      {"timestamp with negative nanoseconds", "at { nanos: -1 }"},
      {"timestamp with a second of nanoseconds", "at { nanos: 1000000000 }"},
      {"duration too long", "took { seconds: 315576000001 }"},
      {"duration with a second of nanoseconds", "took { nanos: -1000000000 }"},
      {"duration with negative seconds and positive nanoseconds", "took { seconds: -1 nanos: 1 }"},
      {"duration with positive seconds and negative nanoseconds", "took { seconds: 1 nanos: -1 }"},
      {"maps in key order, zero values written",
       R"(by_name { key: "b" value { f_int32: 1 } } by_name { key: "a" value {} })"
       R"( by_name { key: "" value {} } by_name { key: "<\"é\">" value { f_bool: true } })"
       R"( by_int { key: 10 value: "" } by_int { key: -3 value: "x" } by_int { key: 0 value: "z" })"
       R"( by_uint64 { key: 18446744073709551615 value: COLOR_UNSET })"
       R"( by_uint64 { key: 2 value: COLOR_BLUE } by_uint64 { key: 1 value: 5 })"
       R"( by_flag { key: true value { seconds: 60 } } by_flag { key: false })"
       R"( by_sint32 { key: -1 value: 0 } by_sint32 { key: -2 value: 2.5 })"},
      {"oneof message member", "one_child { f_string: \"x\" }"},
      {"nested lists and children",
       R"(r_child { r_child { f_int32: 1 } r_child {} } r_child {} child { child { child {} } })"},
      {"empty and typed Any", R"(detail {} r_child { detail { type_url: "x/y" } })"},
      {"packed Any", R"(detail { [type.googleapis.com/orvel.v1.HostRef] { name: "web1" } })"},
      {"renamed field", R"(renamed_field: "x")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<pb::Message> m = Kinds().FromText(c.text);
    // The row is found by its name, so the two spellings must stay the same; otherwise the row
    // would only compare an empty message.
    if (c.name == "every ASCII byte") {
      std::string all;
      // Stops at 127, because byte 128 on its own would not be valid UTF-8 and the row would no
      // longer be about ASCII. NUL and DEL are both included.
      for (int b = 0; b < 128; ++b) all.push_back(static_cast<char>(b));
      m->GetReflection()->SetString(m.get(), m->GetDescriptor()->FindFieldByName("f_string"), all);
    }
    EXPECT_TRUE(SameAsLibrary(*m));
  }
}

TEST(ToJSON, NestingBeyondTheLibraryLimitFailsAsItDoes) {
  // The depths lie on both sides of 64, with its direct neighbours, so a nesting count that is off
  // by one shows up. Nothing here says which depths succeed; the two printers only have to agree,
  // down to the error text.
  for (int depth : {30, 63, 64, 65, 80}) {
    SCOPED_TRACE(depth);
    std::unique_ptr<pb::Message> root = Kinds().New();
    pb::Message* m = root.get();
    for (int i = 0; i < depth; ++i) {
      // MutableMessage creates the child and returns it, so m moves one level down each time.
      // Every level belongs to its parent, and root frees the whole chain.
      m = m->GetReflection()->MutableMessage(m, m->GetDescriptor()->FindFieldByName("child"));
    }
    EXPECT_TRUE(SameAsLibrary(*root));
  }
}

// Seeded random values of every field, leaning on the boundaries.
class RandomFill {
 public:
  // The same seed gives the same message on any platform: the standard fixes the output of
  // mt19937, and values are taken by remainder instead of the library distributions, whose results
  // may differ.
  explicit RandomFill(uint32_t seed) : rng_(seed) {}

  // Fills about half of the fields of m and calls itself through Put for children. The depth is 0
  // for the outermost message and rises by one per level, which is what ends the recursion for
  // types that contain themselves.
  void Fill(pb::Message& m, int depth) {
    const pb::Descriptor* d = m.GetDescriptor();
    const pb::Reflection* r = m.GetReflection();
    // Seconds and nanoseconds are drawn independently, so many pairs are invalid, such as one
    // second with -1 nanoseconds. 315576000000 is the largest duration but lies far beyond the
    // year 9999 as a timestamp. Such pairs compare the error paths of the printers.
    if (d->full_name() == "google.protobuf.Timestamp" ||
        d->full_name() == "google.protobuf.Duration") {
      r->SetInt64(&m, d->field(0),
                  Pick<int64_t>({0, 1, -1, 1700000000, -62135596800, 253402300799, 315576000000,
                                 -315576000000, static_cast<int64_t>(rng_() % 4000000000)}));
      r->SetInt32(
          &m, d->field(1),
          Pick<int32_t>({0, 1, -1, 1000, 1000000, 999999999, -999999999, 123456789, 500000000}));
      return;
    }
    // The value stays empty in both cases: a HostRef with nothing set is zero bytes long, so the
    // named type still decodes. Random type names or bytes would mostly produce errors.
    if (d->full_name() == "google.protobuf.Any") {
      if (One(2)) r->SetString(&m, d->field(0), "type.googleapis.com/orvel.v1.HostRef");
      return;
    }
    for (int i = 0; i < d->field_count(); ++i) {
      const pb::FieldDescriptor* f = d->field(i);
      if (One(2)) continue;
      // Messages at depth 3 get no message fields, so that is the deepest level. Map fields count
      // as messages here too, since their entries are messages, and are left out there even when
      // their values are scalars.
      if (f->cpp_type() == pb::FieldDescriptor::CPPTYPE_MESSAGE && depth >= 3) continue;
      // Has to be asked before is_repeated, which is also true for a map field; the plain branch
      // would not watch for duplicate keys.
      if (f->is_map()) {
        // Holds the keys used so far in this one field, in printed form, which gives a single
        // comparable type for text, integer and bool keys.
        std::set<std::string> keys;
        for (int n = static_cast<int>(rng_() % 4); n > 0; --n) {
          pb::Message* e = r->AddMessage(&m, f);
          Put(*e, e->GetDescriptor()->field(0), depth);
          // Keys are unique in a map; the encoding would drop the others.
          const std::string key = Printed(protojson::ToJSONByLibrary(*e));
          // The part up to the value stands for the key. When the printed entry has no value, find
          // returns npos and substr keeps the whole text. Two entries with key 42 give the same
          // text, so the second is refused.
          if (!keys.insert(key.substr(0, key.find(",\"value\""))).second) {
            // The entry is already in the message and has to be taken out again. The attempt is
            // used up, so a map may end with fewer entries than were drawn.
            r->RemoveLast(&m, f);
            continue;
          }
          // One entry in four keeps its value unset, to compare how the printers treat a missing
          // map value.
          if (!One(4)) Put(*e, e->GetDescriptor()->field(1), depth);
        }
      } else if (f->is_repeated()) {
        // Draws zero to three elements; with zero the list stays empty, just as if the field had
        // been skipped.
        for (int n = static_cast<int>(rng_() % 4); n > 0; --n) Put(m, f, depth);
      } else {
        Put(m, f, depth);
      }
    }
  }

 private:
  // True for one draw in every `in` on average; `in` must not be 0, since it is the divisor.
  bool One(uint32_t in) { return rng_() % in == 0; }

  template <class T>
  T Pick(std::initializer_list<T> values) {
    // The list must not be empty, or the remainder would divide by zero. The value is returned by
    // copy, as the list lasts only until the end of the calling expression.
    return values.begin()[rng_() % values.size()];
  }

  double Double() {
    // Chosen for number formatting: negative zero, values large or small enough for an exponent,
    // fractions that need many digits, and the values that are not finite. The last entry adds an
    // arbitrary fraction, as a whole number divided by 7 seldom comes out even.
    return Pick<double>({0, -0.0, 0.1, 1e21, 1e-7, 3, 2.5, 1.0 / 3, 90.27777777777777,
                         std::numeric_limits<double>::infinity(),
                         std::numeric_limits<double>::quiet_NaN(),
                         std::numeric_limits<double>::denorm_min(),
                         std::numeric_limits<double>::max(), static_cast<double>(rng_()) / 7});
  }

  std::string Text() {
    // Mixes characters that JSON must escape, invisible ones, and bytes that are not UTF-8:
    // \xc3\x28 is a lead byte without its continuation, \xed\xa0\x80 an encoded surrogate. The
    // pieces end at their first NUL, so that byte cannot be listed here; the row with every ASCII
    // byte covers it.
    static const char* const pieces[] = {
        "a",        "web-1",        "\"",         "\\",        "<",      ">",
        "&",        "\x7f",         "\n",         "\t",        "\x01",   "\x1f",
        "é",        "\u00ad",       "\u0085",     "\u2028",    "\ufeff", "日本",
        "😀",        "\U000e0001",   "\U0010ffff", "\u0600",    " ",      "/",
        "\xc3\x28", "\xed\xa0\x80", "\xff",       "STATUS_OK",
    };
    std::string s;
    // Joins up to four pieces, so special characters also meet each other and the ends of the
    // text. No piece at all gives the empty text.
    for (int n = static_cast<int>(rng_() % 5); n > 0; --n) {
      s += pieces[rng_() % std::size(pieces)];
    }
    return s;
  }

  int Enum(const pb::FieldDescriptor* f) {
    const pb::EnumDescriptor* e = f->enum_type();
    // One value in five comes from numbers that kinds.Color does not declare, which proto3
    // enumerations keep and the printers have to write without a name.
    if (One(5)) return Pick<int>({77, -1, 1000});
    // Picks among declared names, not numbers: Color has four names, two of them with number 1, so
    // that number comes up twice as often as 0 or -2.
    return e->value(static_cast<int>(rng_() % e->value_count()))->number();
  }

  // Sets f, or adds one element to it when it is repeated.
  void Put(pb::Message& m, const pb::FieldDescriptor* f, int depth) {
    const pb::Reflection* r = m.GetReflection();
    // Tells the two reflection calls apart, since Set on a repeated field or Add on a singular one
    // is a fatal misuse. The key and value of a map entry are singular, so Fill can pass them here
    // as well.
    const bool add = f->is_repeated();
    // Goes by C++ type, so int32, sint32 and sfixed32 share one branch, and string and bytes
    // another. The cases cover all the C++ types a field can have.
    switch (f->cpp_type()) {
      case pb::FieldDescriptor::CPPTYPE_INT32: {
        const int32_t v = Pick<int32_t>({0, 1, -1, INT32_MIN, INT32_MAX, 42});
        return add ? r->AddInt32(&m, f, v) : r->SetInt32(&m, f, v);
      }
      case pb::FieldDescriptor::CPPTYPE_INT64: {
        const int64_t v = Pick<int64_t>({0, 1, -1, INT64_MIN, INT64_MAX, 1700000000000});
        return add ? r->AddInt64(&m, f, v) : r->SetInt64(&m, f, v);
      }
      case pb::FieldDescriptor::CPPTYPE_UINT32: {
        const uint32_t v = Pick<uint32_t>({0, 1, UINT32_MAX, 7});
        return add ? r->AddUInt32(&m, f, v) : r->SetUInt32(&m, f, v);
      }
      case pb::FieldDescriptor::CPPTYPE_UINT64: {
        // 2^53 is where doubles stop holding every integer, so a value that passed through a
        // double could lose precision from there on.
        const uint64_t v = Pick<uint64_t>({0, 1, UINT64_MAX, 1ull << 53});
        return add ? r->AddUInt64(&m, f, v) : r->SetUInt64(&m, f, v);
      }
      case pb::FieldDescriptor::CPPTYPE_DOUBLE: {
        const double v = Double();
        return add ? r->AddDouble(&m, f, v) : r->SetDouble(&m, f, v);
      }
      case pb::FieldDescriptor::CPPTYPE_FLOAT: {
        // Narrowing rounds the candidates: 0.1 becomes the nearest float, whose shortest text
        // differs from that of the double it came from, and the smallest double becomes zero.
        const float v = static_cast<float>(Double());
        return add ? r->AddFloat(&m, f, v) : r->SetFloat(&m, f, v);
      }
      case pb::FieldDescriptor::CPPTYPE_BOOL: {
        const bool v = One(2);
        return add ? r->AddBool(&m, f, v) : r->SetBool(&m, f, v);
      }
      case pb::FieldDescriptor::CPPTYPE_ENUM: {
        const int v = Enum(f);
        // The calls that take a plain number are needed, because an undeclared value has no
        // descriptor to pass to SetEnum or AddEnum.
        return add ? r->AddEnumValue(&m, f, v) : r->SetEnumValue(&m, f, v);
      }
      case pb::FieldDescriptor::CPPTYPE_STRING: {
        // Serves bytes fields as well, where the pieces that are not UTF-8 are ordinary content.
        std::string v = Text();
        return add ? r->AddString(&m, f, std::move(v)) : r->SetString(&m, f, std::move(v));
      }
      case pb::FieldDescriptor::CPPTYPE_MESSAGE:
        // The only place where the depth grows. AddMessage and MutableMessage return a child owned
        // by m, so nothing has to be freed here.
        return Fill(add ? *r->AddMessage(&m, f) : *r->MutableMessage(&m, f), depth + 1);
    }
  }

  // Each draw advances this state, so adding, removing or moving a draw anywhere in the class
  // changes the message behind a given seed.
  std::mt19937 rng_;
};

TEST(ToJSON, PrintsRandomMessagesOfEveryTypeAsTheLibraryDoes) {
  std::vector<const pb::Descriptor*> types;
  for (const pb::FileDescriptor* file : proto::testing::SchemaFiles()) {
    // Takes top-level types only; nested ones are reached as fields of the messages that use them.
    for (int i = 0; i < file->message_type_count(); ++i) types.push_back(file->message_type(i));
  }
  // The temporary message is gone after this line, but its descriptor belongs to the pool in
  // Kinds() and stays valid.
  types.push_back(Kinds().New()->GetDescriptor());
  // Runs on across the types and is not reset, so the first type gets seeds 1 to 40 and the second
  // 41 to 80. A change to the list of types therefore shifts the seeds of those after it.
  uint32_t seed = 1;
  for (const pb::Descriptor* d : types) {
    for (int round = 0; round < 40; ++round, ++seed) {
      SCOPED_TRACE(absl::StrCat(d->full_name(), " seed ", seed));
      // A type from the generated pool gets its compiled class; the only other one in the list is
      // kinds.Kinds. Both branches must yield a plain pointer, hence release(), and m takes
      // ownership of either.
      std::unique_ptr<pb::Message> m(
          d->file()->pool() == pb::DescriptorPool::generated_pool()
              ? pb::MessageFactory::generated_factory()->GetPrototype(d)->New()
              : Kinds().New().release());
      // A new generator for each message, so the type and seed in the trace are enough to make the
      // same message again without running the earlier rounds.
      RandomFill(seed).Fill(*m, 0);
      // Stops at the first mismatch, since one printer difference would likely show up in many of
      // the later messages too.
      ASSERT_TRUE(SameAsLibrary(*m));
    }
  }
}

// The status rows as ListStatus answers them, at the size the console reads.
TEST(ToJSON, PrintsALargeStatusAnswerAsTheLibraryDoes) {
  v1::ListStatusResponse resp;
  // Makes 200 hosts with nine services each: every tenth row is the host itself and the rest
  // belong to it. Row 25 is svc-5 on host-2.
  for (int i = 0; i < 2000; ++i) {
    v1::ObjectStatus* o = resp.add_objects();
    o->set_kind(i % 10 == 0 ? v1::OBJECT_KIND_HOST : v1::OBJECT_KIND_SERVICE);
    o->set_host(absl::StrCat("host-", i / 10));
    if (i % 10 != 0) o->set_service(absl::StrCat("svc-", i % 10));
    // Cycles through the numbers 0 to 4. Host rows are multiples of ten and so get 0, the zero
    // value that is left out of the JSON.
    o->set_status(static_cast<v1::Status>(i % 5));
    o->set_state_type(i % 3 == 0 ? v1::STATE_TYPE_SOFT : v1::STATE_TYPE_HARD);
    // Every seventh text carries quotes and angle brackets, so rows that need escaping are mixed
    // with rows that can be copied as they are.
    o->set_output(i % 7 == 0 ? "CRITICAL - <timeout> after 10s \"ping\"" : "OK - 0.52 ms");
    o->mutable_last_change()->set_seconds(1765000000 + i);
    // Gives 0, 0.25, 0.5 and 0.75 seconds in turn, so times with and without a fraction both
    // occur.
    o->mutable_last_change()->set_nanos((i % 4) * 250000000);
    o->set_reachable(i % 11 != 0);
    if (i % 10 == 5) {
      v1::Comment* c = o->add_comments();
      c->set_id(absl::StrCat("c", i));
      c->set_author("bob");
      c->set_text("looking into it");
      c->mutable_at()->set_seconds(1765000000);
    }
    if (i % 10 == 0) {
      v1::Downtime* dt = o->add_downtimes();
      dt->set_id(absl::StrCat(o->host(), "|dt"));
      dt->mutable_start()->set_seconds(1765000000);
      dt->mutable_end()->set_seconds(1765003600);
      // Selects this member of the oneof without setting anything in it; a present but empty
      // message must still be printed.
      dt->mutable_fixed();
    }
    o->set_check_period("work");
  }
  // Compares the whole answer as one text, so the commas and nesting between rows are checked
  // along with the rows.
  EXPECT_TRUE(SameAsLibrary(resp));
}

}  // namespace
