/*
 * Turns a check and the command it names into a spec with a program path, arguments and
 * environment. The check's own arguments are expanded first, against the object's macros and the
 * resources, and the results then fill the command line. That line either goes whole to a shell or
 * is split into words. The first failing step ends the work with an error that quotes the
 * command's name.
 */
#include <string>
#include <utility>
#include <vector>

#include "absl/strings/str_format.h"
#include "base/error.h"
#include "base/strings.h"
#include "config/build.h"
#include "macro/macro.h"

namespace orvel::config::detail {

base::Result<std::vector<std::string>> ExpandArgs(const std::vector<std::string>& args,
                                                  const macro::Context& context) {
  // An argument may name the object's macros but not other arguments.
  macro::Context own = context;
  own.args.clear();
  std::vector<std::string> out;
  out.reserve(args.size());
  for (size_t i = 0; i < args.size(); ++i) {
    base::Result<std::string> arg = macro::ExpandTemplate(args[i], own);
    if (!arg.ok()) return base::Wrap(arg.error(), absl::StrFormat("args[%d]", i));
    out.push_back(*std::move(arg));
  }
  return out;
}

base::Result<CheckSpec> NewCommandSpec(const RawCheck& check, const CommandContext& context) {
  auto it = context.commands.find(check.command);
  if (it == context.commands.end()) {
    return base::Error(absl::StrFormat("unknown command %s", base::Quote(check.command)));
  }
  const RawCommand& command = it->second;
  const std::string prefix = absl::StrFormat("command %s", base::Quote(check.command));

  macro::Context macros = context.macros;
  // Must be set before ExpandArgs, which copies this context: arguments can then name resources,
  // and the command line can name both.
  macros.resources = macro::Vars(context.resources.begin(), context.resources.end());
  base::Result<std::vector<std::string>> args = ExpandArgs(check.args, macros);
  if (!args.ok()) return base::Wrap(args.error(), prefix);
  macros.args = *std::move(args);

  // Templates throughout: a time macro is filled when the check runs.
  std::vector<std::string> words;
  if (command.shell) {
    base::Result<std::string> line = macro::ExpandTemplate(command.line, macros);
    if (!line.ok()) return base::Wrap(line.error(), prefix);
    words = {"/bin/sh", "-c", *std::move(line)};
  } else {
    // Split before expanding, so that a value with blanks stays one argument.
    base::Result<std::vector<std::string>> split = macro::ExpandTemplates(command.line, macros);
    if (!split.ok()) return base::Wrap(split.error(), prefix);
    words = *std::move(split);
    if (words.empty()) return base::Error(prefix + " expands to an empty command line");
  }
  bool timed = false;
  for (const std::string& w : words) timed = timed || macro::NamesMacros(w);
  // The spec has one timed flag for all its words, so a single word with a macro keeps every word
  // a template. Only when none has one are they turned into plain text here.
  if (!timed) {
    for (std::string& w : words) w = macro::Untemplate(w);
  }
  // front() needs a word: the shell branch gives three, and the other branch has returned if there
  // were none.
  LegacySpec spec{.path = std::move(words.front()), .timed = timed};
  spec.args.assign(std::make_move_iterator(words.begin() + 1),
                   std::make_move_iterator(words.end()));
  spec.env = PluginEnv(check, macros);
  return spec;
}

}  // namespace orvel::config::detail
