/*
 * Turns requests and results into versioned JSON and back, and forms the subjects they are sent
 * on. On the way out a codec puts the record in an envelope, stamps kWireVersion on it and passes
 * it to an inner codec; the JSON overloads nest from envelope to record to check result. On the
 * way in the inner codec reads the whole envelope before the version is compared, so a body of
 * another version has to parse under this layout to be reported as a version mismatch.
 */
#include "work/wire.h"

#include <string>
#include <utility>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "base/strings.h"

namespace orvel::work {
namespace {

// A null leaves out as it was. The empty string has to parse, since a request without an object id
// is written as "" and must read back equal.
base::Status ReadObjectID(base::JSONReader& r, state::ObjectID& out) {
  if (r.Null()) return base::OkStatus();
  base::Result<std::string_view> text = r.String();
  if (!text.ok()) return text.error();
  base::Result<state::ObjectID> id = state::ParseObjectID(*text);
  if (!id.ok()) return id.error();
  out = std::move(id).value();
  return base::OkStatus();
}

// Takes an integer only: 10000000000 gives 10 s, while the text "10s" fails in Int64. A null
// leaves out as it was.
base::Status ReadNanos(base::JSONReader& r, absl::Duration& out) {
  if (r.Null()) return base::OkStatus();
  base::Result<int64_t> ns = r.Int64();
  if (!ns.ok()) return ns.error();
  out = absl::Nanoseconds(*ns);
  return base::OkStatus();
}

// Request and Result codecs share everything but the envelope member.
template <class T, class Envelope, T Envelope::*kMember>
class EnvelopeCodec final : public codec::Codec<T> {
 public:
  EnvelopeCodec(std::shared_ptr<const codec::Codec<Envelope>> inner, std::string_view kind)
      : inner_(std::move(inner)), kind_(kind) {}

  base::Result<T> Decode(std::string_view bytes) const override {
    base::Result<Envelope> e = inner_->Decode(bytes);
    if (!e.ok()) return e.error();
    if (e->version != kWireVersion) return NewWireVersionError(kind_, e->version);
    // The envelope is a local, so the record is moved out of it rather than copied.
    return std::move((*e).*kMember);
  }

  base::Result<std::string> Encode(const T& record) const override {
    Envelope e;
    e.version = kWireVersion;
    e.*kMember = record;
    return inner_->Encode(e);
  }

  std::string_view Name() const override { return inner_->Name(); }

 private:
  const std::shared_ptr<const codec::Codec<Envelope>> inner_;
  const std::string kind_;
};

}  // namespace

std::string WorkSubject(std::string_view zone) {
  return absl::StrCat(base::ToAbsl(kWorkSubjectPrefix), base::ToAbsl(zone));
}

// The id is appended unchecked, but the worker drops a request whose reply subject ends in a dot
// or has blanks or wildcards after the prefix, so an engine named "e1." would get no results.
std::string ResultsSubject(std::string_view engine_id) {
  return absl::StrCat(base::ToAbsl(kResultsSubjectPrefix), base::ToAbsl(engine_id));
}

// params goes in as raw JSON, not as a quoted string, so it must hold one JSON value or be empty.
// The chained calls report nothing themselves; a failure shows only in the status returned at the
// end.
base::Status WriteJSON(base::JSONWriter& w, const Request& r) {
  // clang-format off
  w.BeginObject()
      .Key("id").String(r.id)
      .Key("object_id").String(r.object_id.String())
      .Key("type").String(r.type)
      .Key("params").Raw(r.params)
      .Key("timeout_ns").Int(absl::ToInt64Nanoseconds(r.timeout))
      .Key("zone").String(r.zone)
      .Key("reply_to").String(r.reply_to)
      .EndObject();
  // clang-format on
  return w.status();
}

base::Status ReadJSON(base::JSONReader& r, Request& out) {
  // A name's position here is the number the callback gets, so "params" is case 3. Reordering the
  // list means renumbering the cases.
  static const base::JSONMembers kMembers(
      base::JSONNames::kFoldCase,
      {"id", "object_id", "type", "params", "timeout_ns", "zone", "reply_to"});
  return r.ReadObject(kMembers, [&](int m) -> base::Status {
    switch (m) {
      case 0:
        return r.Read(out.id);
      case 1:
        return ReadObjectID(r, out.object_id);
      case 2:
        return r.Read(out.type);
      case 3: {
        // Clears rather than skips, so of a repeated "params" a later null wins over an earlier
        // value.
        if (r.Null()) {
          out.params.clear();
          return base::OkStatus();
        }
        base::Result<std::string_view> raw = r.Raw();
        if (!raw.ok()) return raw.error();
        out.params = std::string(*raw);
        return base::OkStatus();
      }
      case 4:
        return ReadNanos(r, out.timeout);
      case 5:
        return r.Read(out.zone);
      case 6:
        return r.Read(out.reply_to);
    }
    return base::OkStatus();
  });
}

base::Status WriteJSON(base::JSONWriter& w, const Result& r) {
  w.BeginObject().Key("request_id").String(r.request_id).Key("result");
  if (base::Status st = state::WriteJSON(w, r.result); !st.ok()) return st;
  w.EndObject();
  return w.status();
}

base::Status ReadJSON(base::JSONReader& r, Result& out) {
  static const base::JSONMembers kMembers(base::JSONNames::kFoldCase, {"request_id", "result"});
  return r.ReadObject(kMembers, [&](int m) -> base::Status {
    // With two names listed, an index other than 0 means "result"; a third name would need its own
    // branch.
    if (m == 0) return r.Read(out.request_id);
    return state::ReadJSON(r, out.result);
  });
}

base::Status WriteJSON(base::JSONWriter& w, const RequestEnvelope& e) {
  w.BeginObject().Key("v").Int(e.version).Key("request");
  if (base::Status st = WriteJSON(w, e.request); !st.ok()) return st;
  w.EndObject();
  return w.status();
}

// Stores the version without judging it; EnvelopeCodec::Decode does the comparing.
base::Status ReadJSON(base::JSONReader& r, RequestEnvelope& out) {
  static const base::JSONMembers kMembers(base::JSONNames::kFoldCase, {"v", "request"});
  return r.ReadObject(kMembers, [&](int m) -> base::Status {
    if (m == 0) return r.Read(out.version);
    return ReadJSON(r, out.request);
  });
}

base::Status WriteJSON(base::JSONWriter& w, const ResultEnvelope& e) {
  w.BeginObject().Key("v").Int(e.version).Key("result");
  if (base::Status st = WriteJSON(w, e.result); !st.ok()) return st;
  w.EndObject();
  return w.status();
}

base::Status ReadJSON(base::JSONReader& r, ResultEnvelope& out) {
  static const base::JSONMembers kMembers(base::JSONNames::kFoldCase, {"v", "result"});
  return r.ReadObject(kMembers, [&](int m) -> base::Status {
    if (m == 0) return r.Read(out.version);
    return ReadJSON(r, out.result);
  });
}

base::Error NewWireVersionError(std::string_view kind, int64_t got) {
  // Wrapping kErrWireVersion is what lets Worker::Handle tell this from a malformed request: it
  // refuses the one, so that another worker can take it, and acknowledges the other away.
  return base::Error::Wrapping(absl::StrFormat("%s: decode %s: got %d, expected %d",
                                               kErrWireVersion.Text(), kind, got, kWireVersion),
                               {kErrWireVersion});
}

std::shared_ptr<const codec::Codec<Request>> NewRequestCodec(
    std::shared_ptr<const codec::Codec<RequestEnvelope>> inner) {
  return std::make_shared<EnvelopeCodec<Request, RequestEnvelope, &RequestEnvelope::request>>(
      std::move(inner), "request");
}

std::shared_ptr<const codec::Codec<Result>> NewResultCodec(
    std::shared_ptr<const codec::Codec<ResultEnvelope>> inner) {
  return std::make_shared<EnvelopeCodec<Result, ResultEnvelope, &ResultEnvelope::result>>(
      std::move(inner), "result");
}

std::shared_ptr<const codec::Codec<Request>> NewJSONRequestCodec() {
  return NewRequestCodec(codec::NewJSON<RequestEnvelope>("json"));
}

std::shared_ptr<const codec::Codec<Result>> NewJSONResultCodec() {
  return NewResultCodec(codec::NewJSON<ResultEnvelope>("json"));
}

}  // namespace orvel::work
