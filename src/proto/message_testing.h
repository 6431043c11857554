#pragma once
// Test helpers over the generated schema: its five files, messages made by
// full name from text format, the deterministic protobuf encoding that
// byte comparisons need (map entries sorted by key), and the fixtures of
// testdata/corpus.

#include <google/protobuf/descriptor.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/message.h>
#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "absl/strings/strip.h"
#include "base/file.h"
#include "google/rpc/status.pb.h"
#include "orvel/v1/admin.pb.h"
#include "orvel/v1/aggregator.pb.h"
#include "orvel/v1/auth.pb.h"
#include "orvel/v1/command.pb.h"
#include "orvel/v1/query.pb.h"
#include "testutil/paths.h"

namespace orvel::proto::testing {

namespace pb = google::protobuf;

// The schema's files in the order they register. Naming one type of each
// also links every file into the test, so that all of them resolve by name.
inline std::array<const pb::FileDescriptor*, 5> SchemaFiles() {
  return {v1::LoginRequest::descriptor()->file(), v1::ValidateConfigRequest::descriptor()->file(),
          v1::HostRef::descriptor()->file(), v1::AggregatedAddCommentRequest::descriptor()->file(),
          v1::Downtime::descriptor()->file()};
}

// An empty message of the generated type `full_name`, or null.
inline std::unique_ptr<pb::Message> NewMessage(std::string_view full_name) {
  SchemaFiles();
  google::rpc::Status::descriptor();
  const pb::Descriptor* d =
      pb::DescriptorPool::generated_pool()->FindMessageTypeByName(std::string(full_name));
  if (d == nullptr) return nullptr;
  return std::unique_ptr<pb::Message>(
      pb::MessageFactory::generated_factory()->GetPrototype(d)->New());
}

// The message of type `full_name` that `text` gives in text format; fails
// the test (and gives null) when either is wrong.
inline std::unique_ptr<pb::Message> FromText(std::string_view full_name, std::string_view text) {
  std::unique_ptr<pb::Message> m = NewMessage(full_name);
  if (m == nullptr) {
    ADD_FAILURE() << "no message type " << full_name;
    return nullptr;
  }
  if (!pb::TextFormat::ParseFromString(std::string(text), m.get())) {
    ADD_FAILURE() << "bad text for " << full_name << ": " << text;
    return nullptr;
  }
  return m;
}

inline std::string DeterministicBytes(const pb::Message& m) {
  std::string out;
  {
    pb::io::StringOutputStream stream(&out);
    pb::io::CodedOutputStream coded(&stream);
    coded.SetSerializationDeterministic(true);
    EXPECT_TRUE(m.SerializeToCodedStream(&coded));
  }
  return out;
}

struct Fixture {
  std::string name;  // the file's name without ".txtpb"
  std::string type;  // the message's full name
  std::unique_ptr<pb::Message> msg;
  std::string wire;  // its deterministic encoding
};

// The messages of testdata/corpus/*.txtpb in file-name order. Each file
// starts with "# proto-message: <full name>"; a file that does not, or
// whose text does not parse, fails the test and is left out.
inline std::vector<Fixture> Corpus() {
  constexpr char kHeader[] = "# proto-message: ";
  std::vector<std::filesystem::path> paths;
  for (const auto& e : std::filesystem::directory_iterator(orvel::testutil::TestData("corpus"))) {
    if (e.path().extension() == ".txtpb") paths.push_back(e.path());
  }
  std::sort(paths.begin(), paths.end());
  std::vector<Fixture> corpus;
  for (const std::filesystem::path& path : paths) {
    orvel::base::Result<std::string> text = orvel::base::ReadFile(path.string());
    if (!text.ok()) {
      ADD_FAILURE() << text.error().Text();
      continue;
    }
    const std::string first = text->substr(0, text->find('\n'));
    absl::string_view type = first;
    if (!absl::ConsumePrefix(&type, kHeader)) {
      ADD_FAILURE() << path << " does not start with " << kHeader;
      continue;
    }
    Fixture f{.name = path.stem().string(), .type = std::string(type)};
    f.msg = FromText(f.type, *text);
    if (f.msg == nullptr) continue;
    f.wire = DeterministicBytes(*f.msg);
    corpus.push_back(std::move(f));
  }
  return corpus;
}

}  // namespace orvel::proto::testing
