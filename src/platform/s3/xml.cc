/*
 * Pulls the texts of one named element out of an XML string by plain searching, without building a
 * tree. ElementTexts moves a single position through the document, from opening tag to closing
 * tag, and passes the text between them to Unescape. The first error ends the call, and the texts
 * found so far are dropped.
 */
#include "platform/s3/xml.h"

#include <cstdint>

#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "base/error.h"
#include "base/strings.h"

namespace orvel::s3 {
namespace {

base::Result<std::string> Unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    const size_t amp = s.find('&');
    out.append(s.substr(0, amp));
    if (amp == std::string_view::npos) break;
    s.remove_prefix(amp);
    // s now starts at the "&", so semi is at least 1. The longest code point in plain hex form,
    // "&#x10FFFF;", has its ";" at index 9 and passes the limit.
    const size_t semi = s.find(';');
    // Entities are short; a far-away ";" means a stray "&".
    if (semi == std::string_view::npos || semi > 10) {
      return base::Error(absl::StrCat("s3: xml: bad entity ", base::Quote(s.substr(0, 10))));
    }
    const std::string_view ent = s.substr(1, semi - 1);
    if (ent == "amp") {
      out.push_back('&');
    } else if (ent == "lt") {
      out.push_back('<');
    } else if (ent == "gt") {
      out.push_back('>');
    } else if (ent == "quot") {
      out.push_back('"');
    } else if (ent == "apos") {
      out.push_back('\'');
    } else {
      uint32_t cp = 0;
      bool ok = false;
      // The size tests ask for at least one character after "#x" or "#". For "#x41" the digits are
      // "41", giving "A"; an unknown name leaves ok false.
      if (ent.size() > 2 && (ent[1] == 'x' || ent[1] == 'X') && ent[0] == '#') {
        ok = absl::SimpleHexAtoi(base::ToAbsl(ent.substr(2)), &cp);
      } else if (ent.size() > 1 && ent[0] == '#') {
        ok = absl::SimpleAtoi(base::ToAbsl(ent.substr(1)), &cp);
      }
      if (!ok || cp > 0x10FFFF) {
        return base::Error(
            absl::StrCat("s3: xml: bad entity ", base::Quote(s.substr(0, semi + 1))));
      }
      base::AppendRune(out, static_cast<char32_t>(cp));
    }
    s.remove_prefix(semi + 1);
  }
  return out;
}

}  // namespace

base::Result<std::vector<std::string>> ElementTexts(std::string_view doc, std::string_view name) {
  std::vector<std::string> out;
  // The ">" is left out so that a tag with attributes is found too.
  const std::string open = "<" + std::string(name);
  const std::string close = "</" + std::string(name) + ">";
  size_t pos = 0;
  for (;;) {
    size_t at = doc.find(open, pos);
    if (at == std::string_view::npos) return out;
    const size_t after = at + open.size();
    if (after >= doc.size()) {
      return base::Error("s3: xml: unterminated element <" + std::string(name) + ">");
    }
    // "<Key" must not match "<KeyCount>".
    if (doc[after] != '>' && doc[after] != ' ' && doc[after] != '/') {
      pos = after;
      continue;
    }
    const size_t gt = doc.find('>', after);
    if (gt == std::string_view::npos) {
      return base::Error("s3: xml: unterminated element <" + std::string(name) + ">");
    }
    // gt is never before after, so gt - 1 is at worst the last character of the name. An empty
    // text is added to keep one entry per element.
    if (doc[gt - 1] == '/') {  // <Key/>
      out.emplace_back();
      pos = gt + 1;
      continue;
    }
    const size_t end = doc.find(close, gt + 1);
    if (end == std::string_view::npos) {
      return base::Error("s3: xml: unterminated element <" + std::string(name) + ">");
    }
    const std::string_view text = doc.substr(gt + 1, end - gt - 1);
    // This also catches an element nested in one of the same name: the search stops at the inner
    // closing tag, and the inner opening tag is then part of text.
    if (text.find('<') != std::string_view::npos) {
      return base::Error("s3: xml: markup inside <" + std::string(name) + ">");
    }
    ORVEL_ASSIGN_OR_RETURN(std::string t, Unescape(text));
    out.push_back(std::move(t));
    pos = end + close.size();
  }
}

}  // namespace orvel::s3
