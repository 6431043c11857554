#pragma once
// Handler: an event handler of hosts and services, run on state changes.
// A command handler keeps its template's line; it is expanded when it runs.

#include <functional>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include "absl/time/time.h"

namespace orvel::config {

struct LegacyHandlerSpec {
  std::string path;
  std::vector<std::string> args;

  friend bool operator==(const LegacyHandlerSpec&, const LegacyHandlerSpec&) = default;
};

struct CommandHandlerSpec {
  std::string line;  // unexpanded
  bool shell = false;
  std::vector<std::string> args;

  friend bool operator==(const CommandHandlerSpec&, const CommandHandlerSpec&) = default;
};

struct WASMHandlerSpec {
  std::string module;
  std::vector<std::string> args;

  friend bool operator==(const WASMHandlerSpec&, const WASMHandlerSpec&) = default;
};

using HandlerSpec = std::variant<LegacyHandlerSpec, CommandHandlerSpec, WASMHandlerSpec>;

struct Handler {
  std::string name;
  absl::Duration timeout;  // positive
  HandlerSpec spec;
  // $USER1$ ... for its command line and arguments: the configuration's
  // resources.
  std::map<std::string, std::string, std::less<>> resources;

  friend bool operator==(const Handler&, const Handler&) = default;
};

}  // namespace orvel::config
