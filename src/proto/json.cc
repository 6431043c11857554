#include "proto/json.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/message.h>
#include <google/protobuf/util/json_util.h>
#include <google/protobuf/util/type_resolver.h>
#include <google/protobuf/util/type_resolver_util.h>

#include <memory>
#include <string>

namespace orvel::proto {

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

}  // namespace

base::Result<std::string> ToJSON(const pb::Message& msg) {
  // libprotobuf's own MessageToJsonString walks maps in hash order, which
  // changes from run to run; deterministic encoding sorts their entries by
  // key, and the JSON keeps that order.
  std::string binary;
  {
    pb::io::StringOutputStream stream(&binary);
    pb::io::CodedOutputStream out(&stream);
    out.SetSerializationDeterministic(true);
    if (!msg.SerializeToCodedStream(&out)) {
      return base::Error("proto: json: cannot encode " + msg.GetDescriptor()->full_name());
    }
  }
  const pb::DescriptorPool* pool = msg.GetDescriptor()->file()->pool();
  std::unique_ptr<pb::util::TypeResolver> own;
  pb::util::TypeResolver* resolver = GeneratedPoolResolver();
  if (pool != pb::DescriptorPool::generated_pool()) {
    own.reset(pb::util::NewTypeResolverForDescriptorPool(kTypeURLPrefix, pool));
    resolver = own.get();
  }
  std::string json;
  const pb::util::Status st = pb::util::BinaryToJsonString(
      resolver, std::string(kTypeURLPrefix) + "/" + msg.GetDescriptor()->full_name(), binary, &json,
      pb::util::JsonPrintOptions());
  if (!st.ok()) return base::Error("proto: json: " + Text(st));
  return json;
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

}  // namespace orvel::proto
