#pragma once
// The one posting step of the HTTP delivery adapters: encode a JSON body,
// build the request, send it with the shared client and judge the answer,
// each failure told as the adapter's HTTPOutcome says.

#include <functional>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "deliver/http_outcome.h"
#include "platform/httpclient/client.h"

namespace orvel::deliver::httppost {

// Writes the body with write, then POSTs it to url with "Content-Type:
// application/json" followed by headers. Returns ok when outcome accepts
// the status; otherwise outcome's encode, build (a malformed URL, told
// without the URL), request or status failure.
base::Status PostJSON(const base::Context& ctx, const httpclient::Client& client,
                      const HTTPOutcome& outcome, std::string_view url,
                      std::vector<httpclient::Header> headers,
                      const std::function<void(base::JSONWriter&)>& write);

}  // namespace orvel::deliver::httppost
