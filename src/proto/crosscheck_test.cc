// Differential test against @bufbuild/protobuf under node: every fixture of
// testdata/corpus, decoded from our protobuf encoding by the second
// implementation and written as JSON, reads back through FromJSON as the
// same message; and our JSON, read by it and encoded, decodes to the same
// message here. Messages are compared by their deterministic encoding,
// since key order and number text may differ between the two.

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <memory>
#include <string>
#include <vector>

#include "absl/strings/escaping.h"
#include "base/context.h"
#include "base/file.h"
#include "base/proc.h"
#include "platform/protojson/json.h"
#include "proto/message_testing.h"
#include "testutil/paths.h"
#include "testutil/testutil.h"

namespace {

namespace base = orvel::base;
namespace proto = orvel::proto;
namespace protojson = orvel::protojson;
namespace pb = google::protobuf;

const std::string kModules = orvel::testutil::SourcePath("build/npm/node_modules");
const std::string kDescriptorSet = orvel::testutil::BinaryPath("gen/orvel_v1.binpb");
// The deterministic encoding of the `type` message that `wire` holds, or
// a note of why it does not decode.
std::string Reencoded(const std::string& type, const std::string& wire) {
  std::unique_ptr<pb::Message> m = proto::testing::NewMessage(type);
  if (!m->ParseFromString(wire)) return "<does not decode>";
  return proto::testing::DeterministicBytes(*m);
}

TEST(Crosscheck, SecondImplementationAgreesOnTheCorpus) {
  if (const std::optional<std::string> why =
          orvel::testutil::NodePackageMissing(kModules, "@bufbuild/protobuf")) {
    GTEST_SKIP() << *why;
  }
  ORVEL_FIND_PROGRAM_OR_SKIP(node, "node");
  const std::vector<proto::testing::Fixture> corpus = proto::testing::Corpus();
  ASSERT_FALSE(corpus.empty());

  boost::json::array request;
  for (const proto::testing::Fixture& f : corpus) {
    ORVEL_ASSERT_OK_AND_ASSIGN(const std::string json, protojson::ToJSON(*f.msg));
    request.emplace_back(boost::json::object{
        {"type", f.type}, {"wire", absl::Base64Escape(f.wire)}, {"json", json}});
  }
  orvel::testutil::TempDir scratch;
  const std::string request_path = scratch.Join("request.json");
  ORVEL_ASSERT_OK(base::WriteFileAtomic(request_path, boost::json::serialize(request)));

  std::string answer, errors;
  base::proc::Command cmd{
      .path = node,
      .args = {orvel::testutil::TestData("crosscheck.js"), kModules, kDescriptorSet, request_path}};
  cmd.on_stdout = [&answer](std::string_view chunk) { answer.append(chunk); };
  cmd.on_stderr = [&errors](std::string_view chunk) { errors.append(chunk); };
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), absl::Seconds(60));
  ORVEL_ASSERT_OK_AND_ASSIGN(const base::proc::Exit exit, base::proc::Run(ctx, std::move(cmd)));
  ASSERT_EQ(exit.exit_code, 0) << errors;

  boost::system::error_code ec;
  const boost::json::value v = boost::json::parse(answer, ec);
  ASSERT_FALSE(ec) << answer.substr(0, 200);
  const boost::json::array& results = v.as_array();
  ASSERT_EQ(results.size(), corpus.size());
  for (size_t i = 0; i < corpus.size(); ++i) {
    const proto::testing::Fixture& f = corpus[i];
    SCOPED_TRACE(f.name);
    const boost::json::object& r = results[i].as_object();
    if (const boost::json::value* err = r.if_contains("error")) {
      ADD_FAILURE() << "the second implementation failed: " << err->as_string().c_str();
      continue;
    }
    const std::string their_json(r.at("json").as_string());
    std::unique_ptr<pb::Message> read = proto::testing::NewMessage(f.type);
    ORVEL_EXPECT_OK(protojson::FromJSON(their_json, *read)) << their_json;
    EXPECT_EQ(absl::BytesToHexString(proto::testing::DeterministicBytes(*read)),
              absl::BytesToHexString(f.wire))
        << "their JSON: " << their_json;

    std::string their_wire;
    ASSERT_TRUE(absl::Base64Unescape(std::string(r.at("wire").as_string()), &their_wire));
    EXPECT_EQ(absl::BytesToHexString(Reencoded(f.type, their_wire)),
              absl::BytesToHexString(f.wire));
  }
}

}  // namespace
