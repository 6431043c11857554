#pragma once
// The outcome rules of the HTTP delivery adapters, shared by all five: the
// texts of their failures and how a response's status is judged. Each
// adapter holds one HTTPOutcome naming itself; it has no state and may be
// used from any thread.
//
//   constexpr deliver::HTTPOutcome kOutcome{"pagerduty", deliver::Accept::kOnly202};
//   return kOutcome.Judge(code);  // ok, retried or permanent

#include <string_view>

#include "base/error.h"

namespace orvel::deliver {

// The render failure of an adapter whose routes set no template.
inline const base::Error kErrNoTemplate("no template configured");

// Which responses count as delivered.
enum class Accept {
  kAny2xx,
  kOnly202,  // PagerDuty queues an event with 202; any other 2xx is retried
};

// How a failure to get a response is told.
enum class RequestText {
  // `deliver: webhook request: Post "https://hooks.example.com": <cause>`,
  // the method and the URL's scheme and host[:port] only.
  kWithOrigin,
  // `deliver: slack request: <cause>`, for adapters whose whole URL is a
  // secret (a webhook path, a bot token).
  kCauseOnly,
};

class HTTPOutcome {
 public:
  constexpr HTTPOutcome(std::string_view adapter, Accept accept = Accept::kAny2xx,
                        RequestText request_text = RequestText::kWithOrigin)
      : adapter_(adapter), accept_(accept), request_text_(request_text) {}

  std::string_view adapter() const { return adapter_; }

  // "deliver: encode webhook body: <cause>: deliver: permanent delivery failure"
  base::Error Encode(const base::Error& cause) const;
  // "deliver: build webhook request: <cause>: deliver: permanent delivery failure"
  base::Error Build(const base::Error& cause) const;
  // "deliver: telegram token not configured: deliver: permanent delivery failure"
  base::Error NoToken() const;
  // A template that failed at delivery:
  //   deliver: telegram render: <cause>: deliver: permanent delivery failure
  //   deliver: slack render digest: <cause>: deliver: permanent delivery failure
  base::Error Render(const base::Error& cause) const;
  base::Error RenderDigest(const base::Error& cause) const;
  // No response came (retried); see RequestText. method is the request's
  // ("POST", told as "Post"), origin its URL's "scheme://host[:port]".
  // cause stays testable (base::Is).
  base::Error Request(const base::Error& cause, std::string_view method,
                      std::string_view origin) const;
  // ok for a delivered response; "deliver: webhook status 429" (retried)
  // for 408, 429 and every code that is neither accepted nor another 4xx
  // (1xx, 3xx, 5xx, and for kOnly202 every other 2xx); "deliver: webhook
  // status 404: deliver: permanent delivery failure" for the other 4xx.
  base::Status Judge(int code) const;

 private:
  std::string_view adapter_;
  Accept accept_;
  RequestText request_text_;
};

}  // namespace orvel::deliver
