#pragma once
// Test helpers over the generated schema: its five files, messages made by
// full name from text format, and the deterministic protobuf encoding that
// byte comparisons need (map entries sorted by key).

#include <google/protobuf/descriptor.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/message.h>
#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <string>
#include <string_view>

#include "google/rpc/status.pb.h"
#include "orvel/v1/admin.pb.h"
#include "orvel/v1/aggregator.pb.h"
#include "orvel/v1/auth.pb.h"
#include "orvel/v1/command.pb.h"
#include "orvel/v1/query.pb.h"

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

}  // namespace orvel::proto::testing
