/*
 * Builds the complete text of a plain-text mail, for one delivery or for a digest of several. Both
 * builders render subject and body from templates, give up with a permanent error if either fails,
 * and leave headers and line ends to one shared formatter. Header values and body are cleaned
 * there, after rendering, so template output needs no escaping of its own.
 */
#include <xxhash.h>

#include <string>
#include <string_view>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "base/time.h"
#include "deliver/email/email.h"
#include "deliver/templates.h"

namespace orvel::deliver::email {
namespace {

// A header value never starts another header line.
std::string HeaderValue(std::string_view v) {
  std::string out(v);
  for (char& c : out) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  return out;
}

// Drops each CR and writes CRLF for each LF, so mixed input comes out uniform: "a\r\nb\n" becomes
// "a\r\nb\r\n". A CR without an LF vanishes.
std::string CRLFBody(std::string_view body) {
  std::string out;
  out.reserve(body.size() + body.size() / 32);
  for (char c : body) {
    if (c == '\r') continue;
    if (c == '\n') out.push_back('\r');
    out.push_back(c);
  }
  return out;
}

std::string Format(std::string_view from, std::string_view to, std::string_view subject,
                   const base::Time& at, std::string_view id_key, std::string_view body) {
  // The seed is fixed, so an equal key gives an equal Message-ID when the same mail is built
  // again.
  const uint64_t id = XXH64(id_key.data(), id_key.size(), 0);
  return absl::StrFormat(
      "From: %s\r\nTo: %s\r\nSubject: %s\r\nDate: %s\r\nMessage-ID: <notif-%016x@orvel>\r\n"
      "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n%s",
      HeaderValue(from), HeaderValue(to), HeaderValue(subject),
      base::FormatLayout(at, "Mon, 02 Jan 2006 15:04:05 -0700"), id, CRLFBody(body));
}

}  // namespace

base::Result<std::string> BuildMessage(std::string_view from, const Delivery& d,
                                       const Templates& templates) {
  const TemplateData data = NewTemplateData(d);
  base::Result<std::string> subject = RenderTemplate(templates.subject, data);
  if (!subject.ok()) return WrapPermanent(subject.error(), "deliver: smtp render");
  base::Result<std::string> body = RenderTemplate(templates.body, data);
  if (!body.ok()) return WrapPermanent(body.error(), "deliver: smtp render");
  return Format(from, d.address, *subject, d.at, absl::StrCat(d.notification_id, "|", d.contact),
                *body);
}

// The batch must not be empty, since its first and last elements are read unchecked. The first
// supplies address and contact, the last the date.
base::Result<std::string> BuildDigest(std::string_view from, std::span<const Delivery> batch,
                                      const Templates& templates) {
  const DigestData data = NewDigestData(batch);
  base::Result<std::string> subject = RenderDigest(templates.digest_subject, data);
  if (!subject.ok()) return WrapPermanent(subject.error(), "deliver: smtp render digest");
  base::Result<std::string> body = RenderDigest(templates.digest_body, data);
  if (!body.ok()) return WrapPermanent(body.error(), "deliver: smtp render digest");
  // Ids 7 and 8 with contact c give "7|8|c", so order matters. A batch of one gets the key
  // BuildMessage would use.
  std::string key;
  for (const Delivery& d : batch) absl::StrAppend(&key, d.notification_id, "|");
  absl::StrAppend(&key, batch.front().contact);
  return Format(from, batch.front().address, *subject, batch.back().at, key, *body);
}

}  // namespace orvel::deliver::email
