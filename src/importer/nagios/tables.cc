#include "importer/nagios/tables.h"

#include "platform/cue/quote.h"

namespace orvel::importer::nagios {

const std::map<char, std::string>& HostStateLetters() {
  static const auto* const t = new std::map<char, std::string>{
      {'o', "ok"}, {'d', "critical"}, {'u', "unreachable"}, {'p', "pending"}};
  return *t;
}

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
      {"obsess_over_host", "orvel has no equivalent (M9)"}};
  return *t;
}

const std::map<std::string, std::string, std::less<>>& UnsupportedServiceDirectives() {
  static const auto* const t = new std::map<std::string, std::string, std::less<>>{
      {"event_handler_period", "orvel has no equivalent (M9)"},
      {"obsess_over_service", "orvel has no equivalent (M9)"}};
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

}  // namespace orvel::importer::nagios
