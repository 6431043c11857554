/*
 * Holds the lookup tables and name patterns of the Nagios mapping and quotes text as CUE string
 * literals. Each table or pattern is a function-local static that its first call builds and every
 * later call shares by const reference, so there is no dependence on initialisation order between
 * source files. Quoting goes through cue::QuoteString, with a shortcut for plain ASCII in the
 * appending form.
 */
#include "importer/nagios/tables.h"

#include <array>

#include "platform/cue/quote.h"

namespace orvel::importer::nagios {

const std::map<char, std::string>& HostStateLetters() {
  // Never deleted, so the reference stays valid even while other statics are destroyed at exit.
  static const auto* const t = new std::map<char, std::string>{
      {'o', "ok"}, {'d', "critical"}, {'u', "unreachable"}, {'p', "pending"}};
  return *t;
}

// Kept apart from the host letters because 'u' means "unknown" here and "unreachable" there.
const std::map<char, std::string>& ServiceStateLetters() {
  static const auto* const t = new std::map<char, std::string>{
      {'o', "ok"}, {'w', "warning"}, {'u', "unknown"}, {'c', "critical"}, {'p', "pending"}};
  return *t;
}

const std::set<std::string, std::less<>>& TimeperiodNonRangeKeys() {
  static const auto* const t =
      new std::set<std::string, std::less<>>{"timeperiod_name", "alias", "exclude"};
  return *t;
}

const std::map<std::string, std::string, std::less<>>& UnsupportedHostDirectives() {
  static const auto* const t = new std::map<std::string, std::string, std::less<>>{
      {"event_handler_period", "orvel has no equivalent (M9)"},
      {"first_notification_delay",
       "orvel sends the first notice when the problem turns hard; the delay before it was "
       "dropped (M9)"},
      {"obsess_over_host", "orvel has no equivalent (M9)"},
      {"stalking_options",
       "orvel has no stalking: a changed output in an unchanged state is not logged (M9)"}};
  return *t;
}

const std::map<std::string, std::string, std::less<>>& UnsupportedServiceDirectives() {
  static const auto* const t = new std::map<std::string, std::string, std::less<>>{
      {"event_handler_period", "orvel has no equivalent (M9)"},
      {"first_notification_delay",
       "orvel sends the first notice when the problem turns hard; the delay before it was "
       "dropped (M9)"},
      {"is_volatile",
       "orvel has no volatile services: a repeated problem result does not notify again each "
       "time (M9)"},
      {"obsess_over_service", "orvel has no equivalent (M9)"},
      {"stalking_options",
       "orvel has no stalking: a changed output in an unchanged state is not logged (M9)"}};
  return *t;
}

const re2::RE2& UserMacroPattern() {
  static const re2::RE2* const re = new re2::RE2("^USER[0-9]+$");
  return *re;
}

const re2::RE2& VarNamePattern() {
  static const re2::RE2* const re = new re2::RE2("^[A-Z][A-Z0-9_]*$");
  return *re;
}

std::string QuoteCUEString(std::string_view text) { return cue::QuoteString(text); }

void AppendQuotedCUEString(std::string& out, std::string_view text) {
  // Printable ASCII other than the two escaped characters quotes as itself,
  // which is most of what an import writes.
  static constexpr auto kPlain = [] {
    std::array<bool, 256> t{};
    // Bytes from 0x7f up stay false, so DEL and all UTF-8 sequences take the slow path.
    for (int c = 0x20; c < 0x7f; ++c) t[c] = c != '"' && c != '\\';
    return t;
  }();
  for (const char c : text) {
    // Plain char may be signed; without the cast a byte such as 0xc3 would index below the array.
    if (!kPlain[static_cast<unsigned char>(c)]) {
      // Nothing has been appended yet, so the whole text can be handed over from its start.
      out.append(QuoteCUEString(text));
      return;
    }
  }
  out.push_back('"');
  out.append(text);
  out.push_back('"');
}

}  // namespace orvel::importer::nagios
