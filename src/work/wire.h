#pragma once
// The work wire: check requests from engines to workers and their results
// back, each in a versioned JSON envelope, and the subjects they travel on.
//   {"v":1,"request":{"id":"e1-1700000000000000000-1","object_id":"web1/http",
//    "type":"http","params":{...},"timeout_ns":10000000000,"zone":"eu",
//    "reply_to":"orvel.results.e1"}}
//   {"v":1,"result":{"request_id":"e1-1700000000000000000-1","result":{...}}}
//
// The codecs are immutable and safe to share between threads.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "absl/time/time.h"
#include "base/error.h"
#include "base/json.h"
#include "base/result.h"
#include "codec/codec.h"
#include "state/check_result.h"
#include "state/object_id.h"

namespace orvel::work {

// Wrapped by the decoding of an envelope of another version than kWireVersion.
inline const base::Error kErrWireVersion("work: wire version mismatch");

inline constexpr int64_t kWireVersion = 1;
// The group of every worker on the work subjects.
inline constexpr std::string_view kWorkerGroup = "workers";
inline constexpr std::string_view kWorkSubjectPrefix = "orvel.work.";
inline constexpr std::string_view kResultsSubjectPrefix = "orvel.results.";

// "orvel.work." + zone: where the checks of a zone are published.
std::string WorkSubject(std::string_view zone);
// "orvel.results." + engine id: where an engine hears its results.
std::string ResultsSubject(std::string_view engine_id);

struct Request {
  std::string id;  // set by the dispatcher on every dispatch
  state::ObjectID object_id;
  std::string type;    // check type of the configuration's check specification
  std::string params;  // the check specification as JSON text, carried unread; "" is null
  absl::Duration timeout;
  std::string zone;
  std::string reply_to;  // ResultsSubject of the sending engine

  friend bool operator==(const Request&, const Request&) = default;
};

struct Result {
  std::string request_id;
  state::CheckResult result;

  friend bool operator==(const Result&, const Result&) = default;
};

struct RequestEnvelope {
  int64_t version = 0;
  Request request;
};

struct ResultEnvelope {
  int64_t version = 0;
  Result result;
};

// The JSON forms, members in the order above, every member always written.
// Reading matches names without regard to letter case, skips unknown
// members, keeps the last of a repeated one and leaves a missing one zero;
// it fails on a member of the wrong JSON type and on an object id or status
// text that does not parse. A JSON null "params" reads as "".
base::Status WriteJSON(base::JSONWriter& w, const Request& r);
base::Status ReadJSON(base::JSONReader& r, Request& out);
base::Status WriteJSON(base::JSONWriter& w, const Result& r);
base::Status ReadJSON(base::JSONReader& r, Result& out);
base::Status WriteJSON(base::JSONWriter& w, const RequestEnvelope& e);
base::Status ReadJSON(base::JSONReader& r, RequestEnvelope& out);
base::Status WriteJSON(base::JSONWriter& w, const ResultEnvelope& e);
base::Status ReadJSON(base::JSONReader& r, ResultEnvelope& out);

// "work: wire version mismatch: decode <kind>: got <got>, expected 1",
// wrapping kErrWireVersion.
base::Error NewWireVersionError(std::string_view kind, int64_t got);

// Codecs of requests and results over a codec of their envelopes: Encode
// writes version 1; Decode gives the inner codec's error unchanged, or
// NewWireVersionError for any other version (a missing "v" is 0). Name is
// the inner codec's.
std::shared_ptr<const codec::Codec<Request>> NewRequestCodec(
    std::shared_ptr<const codec::Codec<RequestEnvelope>> inner);
std::shared_ptr<const codec::Codec<Result>> NewResultCodec(
    std::shared_ptr<const codec::Codec<ResultEnvelope>> inner);

// Both over the JSON codecs named "json", as every process uses them.
std::shared_ptr<const codec::Codec<Request>> NewJSONRequestCodec();
std::shared_ptr<const codec::Codec<Result>> NewJSONResultCodec();

}  // namespace orvel::work
