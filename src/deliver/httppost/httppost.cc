/*
 * Takes a delivery from JSON body to judged status in one pass, returning at the first step that
 * fails, so nothing is sent once encoding or building has failed. The caller's HTTPOutcome words
 * each failure.
 */
#include "deliver/httppost/httppost.h"

#include <string>
#include <utility>

namespace orvel::deliver::httppost {

base::Status PostJSON(const base::Context& ctx, const httpclient::Client& client,
                      const HTTPOutcome& outcome, std::string_view url,
                      std::vector<httpclient::Header> headers,
                      const std::function<void(base::JSONWriter&)>& write) {
  std::string body;
  base::JSONWriter w(body);
  write(w);
  // write returns nothing, so its errors are gathered in the writer and must be checked before the
  // body is used.
  if (!w.status().ok()) return outcome.Encode(w.status().error());
  // Put in front of the adapter's own headers; the incidentio test compares raw bytes and relies
  // on this order.
  headers.insert(headers.begin(), {"Content-Type", "application/json"});
  base::Result<httpclient::Request> request =
      httpclient::NewRequest("POST", url, std::move(headers), body);
  if (!request.ok()) return outcome.Build(request.error());
  base::Result<int> code = client.Do(ctx, *request);
  if (!code.ok()) return outcome.Request(code.error(), request->method(), request->origin());
  // The client has read what it keeps of the body; there is nothing to close.
  return outcome.Judge(*code);
}

}  // namespace orvel::deliver::httppost
