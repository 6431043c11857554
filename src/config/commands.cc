#include <string>
#include <utility>
#include <vector>

#include "absl/strings/str_format.h"
#include "base/error.h"
#include "base/strings.h"
#include "config/build.h"
#include "macro/macro.h"

namespace orvel::config::detail {

base::Result<CheckSpec> NewCommandSpec(const RawCheck& check, const CommandContext& context) {
  auto it = context.commands.find(check.command);
  if (it == context.commands.end()) {
    return base::Error(absl::StrFormat("unknown command %s", base::Quote(check.command)));
  }
  const RawCommand& command = it->second;
  const std::string prefix = absl::StrFormat("command %s", base::Quote(check.command));

  macro::Context macros = context.macros;
  macros.args = check.args;
  macros.resources = macro::Vars(context.resources.begin(), context.resources.end());

  if (command.shell) {
    base::Result<std::string> line = macro::ExpandString(command.line, macros);
    if (!line.ok()) return base::Wrap(line.error(), prefix);
    return LegacySpec{.path = "/bin/sh",
                      .args = {"-c", std::move(line).value()},
                      .env = PluginEnv(check, macros)};
  }
  // Split before expanding, so that a value with blanks stays one argument.
  base::Result<std::vector<std::string>> words = macro::Expand(command.line, macros);
  if (!words.ok()) return base::Wrap(words.error(), prefix);
  if (words->empty()) return base::Error(prefix + " expands to an empty command line");
  LegacySpec spec{.path = std::move(words->front())};
  spec.args.assign(std::make_move_iterator(words->begin() + 1),
                   std::make_move_iterator(words->end()));
  spec.env = PluginEnv(check, macros);
  return spec;
}

}  // namespace orvel::config::detail
