/*
 * Turns the ways an HTTP delivery can end into a status, with the adapter's name in each error
 * text. Failures before sending, such as a missing token or a template that does not render, are
 * marked permanent. A failed request keeps its cause without that mark, and an answered one is
 * judged by its status code.
 */
#include "deliver/http_outcome.h"

#include <string>

#include "absl/strings/ascii.h"
#include "absl/strings/str_cat.h"
#include "base/strings.h"
#include "deliver/dispatcher.h"

namespace orvel::deliver {

base::Error HTTPOutcome::Encode(const base::Error& cause) const {
  return WrapPermanent(cause, absl::StrCat("deliver: encode ", base::ToAbsl(adapter_), " body"));
}

base::Error HTTPOutcome::Build(const base::Error& cause) const {
  return WrapPermanent(cause, absl::StrCat("deliver: build ", base::ToAbsl(adapter_), " request"));
}

base::Error HTTPOutcome::NoToken() const {
  return base::Wrap(kErrPermanent,
                    absl::StrCat("deliver: ", base::ToAbsl(adapter_), " token not configured"));
}

base::Error HTTPOutcome::Render(const base::Error& cause) const {
  return WrapPermanent(cause, absl::StrCat("deliver: ", base::ToAbsl(adapter_), " render"));
}

base::Error HTTPOutcome::RenderDigest(const base::Error& cause) const {
  return WrapPermanent(cause, absl::StrCat("deliver: ", base::ToAbsl(adapter_), " render digest"));
}

base::Error HTTPOutcome::Request(const base::Error& cause, std::string_view method,
                                 std::string_view origin) const {
  std::string text = absl::StrCat("deliver: ", base::ToAbsl(adapter_), " request: ");
  // The method is written capitalized, so POST becomes Post. The empty check guards method[0] and
  // substr(1).
  if (request_text_ == RequestText::kWithOrigin && !method.empty()) {
    text.push_back(absl::ascii_toupper(static_cast<unsigned char>(method[0])));
    text += absl::AsciiStrToLower(base::ToAbsl(method.substr(1)));
    absl::StrAppend(&text, " ", base::Quote(origin), ": ");
  }
  text += cause.Text();
  return base::Error::Wrapping(std::move(text), {cause});
}

base::Status HTTPOutcome::Judge(int code) const {
  // Under kOnly202 even a 200 is a failure, and it ends as the plain error below.
  const bool accepted = accept_ == Accept::kOnly202 ? code == 202 : code >= 200 && code < 300;
  if (accepted) return base::OkStatus();
  const std::string text = absl::StrCat("deliver: ", base::ToAbsl(adapter_), " status ", code);
  // A 4xx such as 404 is permanent, except 408 and 429, which can pass with time. Anything else
  // not accepted, such as 302 or 503, stays unmarked.
  if (code >= 400 && code < 500 && code != 408 && code != 429) {
    return base::Wrap(kErrPermanent, text);
  }
  return base::Error(text);
}

}  // namespace orvel::deliver
