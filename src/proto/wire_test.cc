/*
 * Builds each message twice, once through the generated classes and once by hand with WireWriter
 * calls, and expects the same bytes from both. The field numbers in the writer calls must match
 * the message definitions and ascend, since the library serializes known fields in that order.
 */
#include "proto/wire.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "orvel/v1/query.pb.h"

namespace {

namespace proto = orvel::proto;
namespace v1 = orvel::v1;

// A failed serialization is reported without stopping the test, and whatever was written is still
// compared.
std::string Serialized(const google::protobuf::Message& m) {
  std::string out;
  EXPECT_TRUE(m.SerializeToString(&out));
  return out;
}

// Message lengths around each varint size, with every guess of the
// length's size, right or wrong, against the library's own encoding.
TEST(WireWriter, MessageLengthsOfEverySizeAndGuessAreTheLibrarys) {
  // The body is the text plus its own tag and length plus two bytes for the empty message: 120
  // gives 124, a one-byte length, while 125 gives 129, which needs two.
  for (size_t text :
       {0, 1, 120, 125, 126, 127, 128, 16370, 16380, 16381, 16382, 16383, 16384, 20000, 2100000}) {
    for (size_t guess : {1, 2, 3, 4}) {
      SCOPED_TRACE(testing::Message() << "text " << text << ", guess " << guess);
      v1::ObjectStatus want;
      v1::Comment* c = want.add_comments();
      c->set_text(std::string(text, 'x'));
      c->mutable_at();  // a present empty message after the text
      want.set_check_period("work");

      std::string got;
      proto::WireWriter w(got);
      // The tag of field 16 is 16 * 8 + 2 = 130, itself a two-byte varint, so the mark must lie
      // past both bytes.
      const proto::WireWriter::Mark comment = w.Begin(16, guess);
      w.String(3, std::string(text, 'x'));
      w.Timestamp(4, 0, 0);
      w.End(comment);
      w.String(17, "work");
      EXPECT_EQ(got, Serialized(want));
    }
  }
}

// Zero values are left out; negative int32 values take ten bytes as the
// library writes them; nested messages close innermost first.
TEST(WireWriter, ScalarsAndNestingAreTheLibrarys) {
  struct Case {
    const char* name;
    int64_t seconds;
    int32_t nanos;
  };
  const std::vector<Case> cases = {
      {"zero", 0, 0},
      {"the zero instant", -62135596800, 0},
      {"negative nanos", -1, -500'000'000},
      {"largest", std::numeric_limits<int64_t>::max(), std::numeric_limits<int32_t>::max()},
      {"smallest", std::numeric_limits<int64_t>::min(), std::numeric_limits<int32_t>::min()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    v1::Downtime want;
    want.set_id("é|\xF0\x9D\x84\x9E");
    want.mutable_start()->set_seconds(c.seconds);
    want.mutable_start()->set_nanos(c.nanos);
    v1::FlexibleDowntimeStatus* flexible = want.mutable_flexible();
    flexible->mutable_duration()->set_seconds(c.seconds);
    flexible->mutable_duration()->set_nanos(c.nanos);
    flexible->mutable_active_from();

    std::string got;
    proto::WireWriter w(got);
    w.String(1, "é|\xF0\x9D\x84\x9E");
    w.String(2, "");
    w.Timestamp(4, c.seconds, c.nanos);
    // The body is at most 26 bytes here, so the default guess of one length byte holds.
    const proto::WireWriter::Mark outer = w.Begin(7);
    w.Timestamp(1, c.seconds, c.nanos);
    w.Timestamp(2, 0, 0);
    w.End(outer);
    EXPECT_EQ(got, Serialized(want));
  }

  v1::ObjectStatus want;
  want.set_status(static_cast<v1::Status>(-1));
  want.set_flapping(true);
  want.set_kind(v1::OBJECT_KIND_SERVICE);
  std::string got;
  proto::WireWriter w(got);
  w.Int(3, -1);
  // The zero and the false have no setter call above, so a single byte written for either breaks
  // the match.
  w.Int(4, 0);
  w.Bool(5, true);
  w.Bool(6, false);
  w.Int(14, v1::OBJECT_KIND_SERVICE);
  EXPECT_EQ(got, Serialized(want));
}

}  // namespace
