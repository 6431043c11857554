#pragma once
// The POST step that the HTTP, OTLP and remote-write sinks share: send one
// batch body, keep the answer's first 256 bytes, judge its status and move
// the cursor. A Poster belongs to one sink and is used by its forwarder
// thread only.
//
//   httpsend::Poster poster({.component = "sink: http", .client = client, ...});
//   return poster.Post(ctx, url, headers, body, sink::BatchSeq(rows));

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "absl/time/time.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "clock/clock.h"
#include "platform/httpclient/client.h"
#include "sink/sink.h"

namespace orvel::sink::httpsend {

// The part of a response body that a failure quotes.
inline constexpr size_t kExcerptBytes = 256;
// The time-out of one exchange of the sinks that own their client.
inline constexpr absl::Duration kRequestTimeout = absl::Seconds(30);

// url with each run of "/" in its path made one, so that a base address
// written with a trailing "/" and a path appended to it make no "//".
std::string NormalizeURL(std::string_view url);

// url as a message may show it: scheme, host, port and path; user
// information and query left out.
std::string ShownURL(std::string_view url);

// fixed, then every configured header under its canonical name; a
// configured header replaces a fixed one of the same name. Of configured
// names that differ only in letter case, the one last in byte order wins.
std::vector<httpclient::Header> MergeHeaders(std::vector<httpclient::Header> fixed,
                                             const std::map<std::string, std::string>& configured);

// Where an HTTP sink posts and how; its Options embed this as `post`.
struct EndpointOptions {
  std::string name;                            // the sink's, for the log
  std::string endpoint;                        // the base URL; each sink says what it appends
  std::map<std::string, std::string> headers;  // as MergeHeaders takes them
  // Null: a client of the sink's own with a kRequestTimeout limit.
  std::shared_ptr<const httpclient::Client> client;
  // Null: the system clock. Spaces the warnings about given-up batches.
  const clock::Clock* clock = nullptr;
};

struct PosterOptions {
  // The start of every message: "sink: http", "sink: otlp", "sink: remotewrite".
  std::string component;
  // The sink's name, for the log.
  std::string name;
  // Null: a client of the Poster's own with a kRequestTimeout limit.
  std::shared_ptr<const httpclient::Client> client;
  // Null for a sink without cursor; must outlive the Poster.
  Cursor* cursor = nullptr;
  base::log::Logger logger;
  // Spaces the warnings about given-up batches; null: the system clock.
  // Must outlive the Poster.
  const clock::Clock* clock = nullptr;
};

// The Poster of a sink that posts to post's endpoint; post's name and
// client are moved out of it.
PosterOptions ForEndpoint(std::string component, EndpointOptions& post, Cursor* cursor,
                          base::log::Logger logger);

class Poster {
 public:
  explicit Poster(PosterOptions options);
  Poster(const Poster&) = delete;
  Poster& operator=(const Poster&) = delete;

  // POSTs body to url under ctx and judges the answer:
  //   200-299: the cursor stores seq; a failed store is "<component>: <cause>";
  //   400, 413, 422 (the batch itself is refused): the cursor stores seq (a
  //   failed store is returned as above), then "<component>: status 400:
  //   <excerpt>: sink: batch rejected by the destination", wrapping
  //   kErrBatchRejected, and a warning is logged (at most one a minute,
  //   counting the rest);
  //   408, 429, 500 and above: "<component>: status 503: <excerpt>", cursor kept;
  //   any other (1xx, 3xx, 401, 403, 404, ...: the sink's address or
  //   credentials are wrong, not the batch): cursor kept, "<component>:
  //   status 404 from http://h:4318/v1/metricz: <what to check>: <excerpt>",
  //   wrapping kErrMisconfigured. The address is shown without its user
  //   information and query.
  // No answer (a malformed URL, the transport, the time-out, ctx) is
  // "<component>: post: <cause>", cursor kept. The excerpt is the body's
  // first 256 bytes, or "(error reading response body: <cause>)".
  base::Status Post(const base::Context& ctx, std::string_view url,
                    std::vector<httpclient::Header> headers, std::string_view body, uint64_t seq);

  // Stores seq through the cursor, when there is one.
  base::Status PersistCursor(uint64_t seq);
  // The cursor's number; 0 without a cursor.
  base::Result<uint64_t> LastSeq();

  void CloseIdle() { o_.client->CloseIdle(); }

 private:
  void WarnGivenUp(int code, const std::string& excerpt);

  PosterOptions o_;
  absl::Time last_warn_ = absl::InfinitePast();
  uint64_t unlogged_ = 0;  // given-up batches since the last warning
};

}  // namespace orvel::sink::httpsend
