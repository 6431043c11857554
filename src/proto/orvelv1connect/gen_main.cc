// orvelv1connect_gen: writes the service bindings of one schema file from
// the descriptors compiled into this program, so the bindings follow the
// schema by construction.
//
//   orvelv1connect_gen OUT_DIR orvel/v1/query.proto [--client Service]... [--unimplemented
//   Service]...
//
// writes OUT_DIR/query.connect.h and OUT_DIR/query.connect.cc.

#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_replace.h"
#include "base/file.h"
#include "google/protobuf/descriptor.h"

// Linked so that every schema file is in the generated pool.
#include "orvel/v1/admin.pb.h"
#include "orvel/v1/aggregator.pb.h"
#include "orvel/v1/auth.pb.h"
#include "orvel/v1/command.pb.h"
#include "orvel/v1/query.pb.h"

namespace {

namespace pb = google::protobuf;

// The pool keeps a file only while some code refers to it.
void Anchor() {
  (void)orvel::v1::ValidateConfigRequest::descriptor();
  (void)orvel::v1::AggregatedAddCommentRequest::descriptor();
  (void)orvel::v1::LoginRequest::descriptor();
  (void)orvel::v1::AddCommentRequest::descriptor();
  (void)orvel::v1::ListStatusRequest::descriptor();
}

std::string CppName(const pb::Descriptor* d) {
  return "::" + absl::StrReplaceAll(d->full_name(), {{".", "::"}});
}

std::string Header(const pb::FileDescriptor* f) {
  return absl::StrReplaceAll(f->name(), {{".proto", ".pb.h"}});
}

std::string Path(const pb::MethodDescriptor* m) {
  return absl::StrCat("/", m->service()->full_name(), "/", m->name());
}

std::string PathConstant(const pb::MethodDescriptor* m) {
  return absl::StrCat("k", m->service()->name(), m->name(), "Procedure");
}

std::string Signature(const pb::MethodDescriptor* m, const std::string& name_prefix = "",
                      bool named = true) {
  return absl::StrCat("::orvel::base::Result<::orvel::platform::connect::Response<",
                      CppName(m->output_type()), ">> ", name_prefix, m->name(),
                      "(const ::orvel::base::Context&", named ? " ctx" : "",
                      ", const ::orvel::platform::connect::Request<", CppName(m->input_type()),
                      ">&", named ? " req" : "", ")");
}

struct Output {
  std::string h, cc;
};

void Service(const pb::ServiceDescriptor* s, bool client, bool unimplemented, Output& out) {
  const std::string name = s->name();
  std::string& h = out.h;
  std::string& cc = out.cc;
  absl::StrAppend(&h, "\n// ", s->full_name(), ": ", s->method_count(), " procedures.\n");
  absl::StrAppend(&h, "inline constexpr char k", name, "Name[] = \"", s->full_name(), "\";\n");
  for (int i = 0; i < s->method_count(); ++i) {
    absl::StrAppend(&h, "inline constexpr char ", PathConstant(s->method(i)), "[] = \"",
                    Path(s->method(i)), "\";\n");
  }
  absl::StrAppend(&h, "\n// Called from many threads at once, one call per request.\nclass ", name,
                  "Handler {\n public:\n  virtual ~", name, "Handler() = default;\n");
  for (int i = 0; i < s->method_count(); ++i) {
    absl::StrAppend(&h, "  virtual ", Signature(s->method(i)), " = 0;\n");
  }
  absl::StrAppend(&h, "};\n\n// The path prefix \"/", s->full_name(),
                  "/\" and the router of its procedures; options apply to each.\n"
                  "std::pair<std::string, std::shared_ptr<::orvel::platform::http::Handler>> New",
                  name, "Handler(\n    std::shared_ptr<", name,
                  "Handler> impl,\n    std::vector<::orvel::platform::connect::HandlerOption> "
                  "options = {});\n");

  absl::StrAppend(&cc,
                  "\nstd::pair<std::string, std::shared_ptr<::orvel::platform::http::Handler>> New",
                  name, "Handler(\n    std::shared_ptr<", name,
                  "Handler> impl,\n    std::vector<::orvel::platform::connect::HandlerOption> "
                  "options) {\n  std::vector<std::pair<std::string, "
                  "std::shared_ptr<::orvel::platform::http::Handler>>> routes;\n");
  for (int i = 0; i < s->method_count(); ++i) {
    const pb::MethodDescriptor* m = s->method(i);
    absl::StrAppend(
        &cc, "  routes.emplace_back(", PathConstant(m),
        ", ::orvel::platform::connect::NewUnaryHandler(\n      ", PathConstant(m),
        ", detail::FindMethod(File(), \"", name, "\", \"", m->name(), "\"),\n",
        "      [impl](const ::orvel::base::Context& ctx, const "
        "::orvel::platform::connect::AnyRequest& req) {\n",
        "        return detail::Untyped(impl->", m->name(),
        "(ctx, ::orvel::platform::connect::Request<", CppName(m->input_type()),
        ">::FromAny(req)));\n",
        "      },\n      {::orvel::platform::connect::WithHandlerOptions(options)}));\n");
  }
  absl::StrAppend(&cc, "  return {\"/", s->full_name(),
                  "/\", detail::NewRouter(std::move(routes))};\n}\n");

  if (unimplemented) {
    absl::StrAppend(&h,
                    "\n// Answers every procedure with unimplemented; a partial implementation\n"
                    "// derives from it and overrides what it serves.\nclass Unimplemented",
                    name, "Handler : public ", name, "Handler {\n public:\n");
    for (int i = 0; i < s->method_count(); ++i) {
      absl::StrAppend(&h, "  ", Signature(s->method(i)), " override;\n");
    }
    absl::StrAppend(&h, "};\n");
    for (int i = 0; i < s->method_count(); ++i) {
      const pb::MethodDescriptor* m = s->method(i);
      absl::StrAppend(&cc, "\n",
                      Signature(m, absl::StrCat("Unimplemented", name, "Handler::"), false),
                      " {\n  return ::orvel::platform::connect::NewError(\n"
                      "      ::orvel::platform::connect::Code::kUnimplemented, \"",
                      m->full_name(), " is not implemented\");\n}\n");
    }
  }

  if (client) {
    absl::StrAppend(&h, "\n// Safe from many threads at once.\nclass ", name,
                    "Client {\n public:\n  virtual ~", name, "Client() = default;\n");
    for (int i = 0; i < s->method_count(); ++i) {
      absl::StrAppend(&h, "  virtual ", Signature(s->method(i)), " const = 0;\n");
    }
    absl::StrAppend(
        &h,
        "};\n\n// A client of the service at base_url (trailing \"/\" removed, a path kept);\n"
        "// it never fails: an unusable URL fails each call (connect/client.h).\n"
        "std::unique_ptr<",
        name, "Client> New", name,
        "Client(\n    std::shared_ptr<const ::orvel::platform::connect::HTTPClient> http_client,\n"
        "    std::string_view base_url,\n"
        "    std::vector<::orvel::platform::connect::ClientOption> options = {});\n");
    const std::string impl = absl::StrCat(name, "ConnectClient");
    absl::StrAppend(
        &cc, "\nnamespace {\n\nclass ", impl, " final : public ", name, "Client {\n public:\n  ",
        impl,
        "(std::shared_ptr<const ::orvel::platform::connect::HTTPClient> http,\n"
        "      std::string_view base_url,\n"
        "      const std::vector<::orvel::platform::connect::ClientOption>& options) {\n"
        "    const std::string base(detail::TrimBaseURL(base_url));\n");
    for (int i = 0; i < s->method_count(); ++i) {
      const pb::MethodDescriptor* m = s->method(i);
      absl::StrAppend(
          &cc,
          "    clients_.push_back(::orvel::platform::connect::NewUnaryClient(\n        http, base "
          "+ ",
          PathConstant(m), ", detail::FindMethod(File(), \"", name, "\", \"", m->name(),
          "\"),\n        {::orvel::platform::connect::WithClientOptions(options)}));\n");
    }
    absl::StrAppend(&cc, "  }\n\n  // ", name, "Client\n");
    for (int i = 0; i < s->method_count(); ++i) {
      const pb::MethodDescriptor* m = s->method(i);
      absl::StrAppend(&cc, "  ", Signature(m), " const override {\n    return clients_[", i,
                      "].Call<", CppName(m->output_type()), ">(ctx, req);\n  }\n");
    }
    absl::StrAppend(
        &cc,
        "\n private:\n  // One per procedure, in declaration order.\n"
        "  std::vector<::orvel::platform::connect::UnaryClient> clients_;\n};\n\n"
        "}  // namespace\n\nstd::unique_ptr<",
        name, "Client> New", name,
        "Client(\n    std::shared_ptr<const ::orvel::platform::connect::HTTPClient> http_client,\n"
        "    std::string_view base_url,\n"
        "    std::vector<::orvel::platform::connect::ClientOption> options) {\n"
        "  return std::make_unique<",
        impl, ">(std::move(http_client), base_url, options);\n}\n");
  }
}

}  // namespace

int main(int argc, char** argv) {
  Anchor();
  if (argc < 3) {
    std::fprintf(stderr,
                 "usage: orvelv1connect_gen OUT_DIR FILE.proto [--client S] [--unimplemented S]\n");
    return 2;
  }
  const std::string out_dir = argv[1];
  const std::string file_name = argv[2];
  std::set<std::string> clients, unimplemented;
  for (int i = 3; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--client") {
      clients.insert(argv[i + 1]);
    } else if (flag == "--unimplemented") {
      unimplemented.insert(argv[i + 1]);
    } else {
      std::fprintf(stderr, "unknown flag %s\n", flag.c_str());
      return 2;
    }
  }
  const pb::FileDescriptor* f = pb::DescriptorPool::generated_pool()->FindFileByName(file_name);
  if (f == nullptr || f->message_type_count() == 0) {
    std::fprintf(stderr, "%s is not compiled in\n", file_name.c_str());
    return 1;
  }
  std::string stem = file_name.substr(file_name.rfind('/') + 1);
  stem = stem.substr(0, stem.size() - std::string(".proto").size());

  std::set<std::string> headers;
  bool any_client = false;
  for (int i = 0; i < f->service_count(); ++i) {
    const pb::ServiceDescriptor* s = f->service(i);
    any_client = any_client || clients.count(s->name()) > 0;
    for (int j = 0; j < s->method_count(); ++j) {
      headers.insert(Header(s->method(j)->input_type()->file()));
      headers.insert(Header(s->method(j)->output_type()->file()));
    }
  }
  Output out;
  out.h =
      absl::StrCat("#pragma once\n// Generated from ", file_name,
                   " by orvelv1connect_gen; do not edit.\n\n#include <memory>\n#include <string>\n"
                   "#include <string_view>\n#include <utility>\n#include <vector>\n\n"
                   "#include \"base/context.h\"\n#include \"base/result.h\"\n");
  if (any_client) absl::StrAppend(&out.h, "#include \"platform/connect/client.h\"\n");
  absl::StrAppend(
      &out.h,
      "#include \"platform/connect/envelope.h\"\n#include \"platform/connect/handler.h\"\n"
      "#include \"platform/http/http.h\"\n");
  for (const std::string& hdr : headers) absl::StrAppend(&out.h, "#include \"", hdr, "\"\n");
  absl::StrAppend(&out.h, "\nnamespace orvel::v1::orvelv1connect {\n");
  out.cc = absl::StrCat(
      "// Generated from ", file_name,
      " by orvelv1connect_gen; do not edit.\n\n"
      "#include \"orvel/v1/orvelv1connect/",
      stem,
      ".connect.h\"\n\n"
      "#include \"platform/connect/error.h\"\n#include \"proto/orvelv1connect/binding.h\"\n\n"
      "namespace orvel::v1::orvelv1connect {\nnamespace {\n\n"
      "// Through a message of the file, so that the file is linked in and\n"
      "// registered before the look-up.\n"
      "const ::google::protobuf::FileDescriptor* File() {\n  return ",
      CppName(f->message_type(0)), "::descriptor()->file();\n}\n\n}  // namespace\n");
  for (int i = 0; i < f->service_count(); ++i) {
    const pb::ServiceDescriptor* s = f->service(i);
    Service(s, clients.count(s->name()) > 0, unimplemented.count(s->name()) > 0, out);
  }
  absl::StrAppend(&out.h, "\n}  // namespace orvel::v1::orvelv1connect\n");
  absl::StrAppend(&out.cc, "\n}  // namespace orvel::v1::orvelv1connect\n");
  for (const auto& [ext, text] :
       {std::pair{".connect.h", &out.h}, std::pair{".connect.cc", &out.cc}}) {
    const std::string path = absl::StrCat(out_dir, "/", stem, ext);
    // Unchanged files keep their time stamps, so dependents do not rebuild.
    if (orvel::base::Result<std::string> old = orvel::base::ReadFile(path);
        old.ok() && *old == *text) {
      continue;
    }
    if (orvel::base::Status st = orvel::base::WriteFileAtomic(path, *text); !st.ok()) {
      std::fprintf(stderr, "%s: %s\n", path.c_str(), st.error().Text().c_str());
      return 1;
    }
  }
  return 0;
}
