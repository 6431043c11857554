/*
 * Turns a configured command line with $NAME$ references into an argument list. Expand and
 * ExpandTemplates first split the line, then expand each argument on its own, so blanks in a value
 * cannot create new arguments. Both expansions take values from Resolve, which returns views into
 * the caller's Context, and no state is kept between calls. A template is the result of a first
 * pass that leaves time macros open: NamesMacros tells whether a second pass with TimeVars is
 * needed, and Untemplate finishes a template without one. ShellSafe works on the Context, so it
 * has to run before the expansion.
 */
#include "macro/macro.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "base/strings.h"

namespace orvel::macro {
namespace {

// Names that only a state change or a notification can supply, sorted for
// binary search.
constexpr auto kRuntimeNames = std::to_array<std::string_view>({
    "CONTACTEMAIL",
    "CONTACTNAME",
    "CONTACTPAGER",
    "DATE",
    "HOSTATTEMPT",
    "HOSTDURATION",
    "HOSTOUTPUT",
    "HOSTPERFDATA",
    "HOSTSTATE",
    "HOSTSTATEID",
    "HOSTSTATETYPE",
    "LASTHOSTCHECK",
    "LASTHOSTSTATECHANGE",
    "LASTSERVICECHECK",
    "LASTSERVICESTATECHANGE",
    "LONGDATETIME",
    "MAXHOSTATTEMPTS",
    "MAXSERVICEATTEMPTS",
    "NOTIFICATIONNUMBER",
    "NOTIFICATIONTYPE",
    "SERVICEATTEMPT",
    "SERVICEDURATION",
    "SERVICEOUTPUT",
    "SERVICEPERFDATA",
    "SERVICESTATE",
    "SERVICESTATEID",
    "SERVICESTATETYPE",
    "SHORTDATETIME",
    "TIME",
    "TIMET",
});
// The binary search in IsRuntimeName needs this order; a name added in the wrong place stops the
// build instead of being missed at run time.
static_assert(std::is_sorted(kRuntimeNames.begin(), kRuntimeNames.end()));

// Runtime values that monitored systems or operators write.
constexpr auto kShellUnsafeNames = std::to_array<std::string_view>({
    "HOSTOUTPUT",
    "SERVICEOUTPUT",
    "LONGHOSTOUTPUT",
    "LONGSERVICEOUTPUT",
    "HOSTPERFDATA",
    "SERVICEPERFDATA",
    "NOTIFICATIONAUTHOR",
    "NOTIFICATIONCOMMENT",
});

// Quotes, substitution, pipes, redirection and tilde expansion, plus what
// lets a value end or chain a command (";", line ends, subshells) or escape
// the quote that a configured line puts around it (backslash).
constexpr std::string_view kShellUnsafeChars = "`~$&|'\"<>;\n\r\\()";

bool IsRuntimeName(std::string_view name) {
  return std::binary_search(kRuntimeNames.begin(), kRuntimeNames.end(), name);
}

// The empty string is refused on purpose: a bare "ARG" or "USER" then falls through to the
// unknown-macro error.
bool AllDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The n-th argument counted from 1 for a run of digits; empty when n is 0,
// too large for an int64 or past the last argument.
std::string_view Arg(std::string_view digits, const std::vector<std::string>& args) {
  uint64_t n = 0;
  for (char c : digits) {
    n = n * 10 + static_cast<uint64_t>(c - '0');
    if (n > static_cast<uint64_t>(INT64_MAX)) return {};
  }
  // A missing argument is empty text, not an error: with two arguments, ARG3 and ARG0 both give
  // nothing. Leading zeros do not matter here, so ARG01 is ARG1.
  if (n == 0 || n > args.size()) return {};
  return args[n - 1];
}

base::Error NotInHostCheck(std::string_view name) {
  return base::Error(absl::StrFormat("macro `$%s$` is not available in a host check", name));
}

// The value of one macro name; it lives as long as the context.
base::Result<std::string_view> Resolve(std::string_view name, const Context& ctx) {
  // The order of the tests is the precedence. These fixed names come before runtime_vars, so an
  // entry there cannot replace them. HOSTALIAS gives the host name, as Context has no separate
  // alias.
  if (name == "HOSTNAME" || name == "HOSTALIAS") return std::string_view(ctx.host_name);
  if (name == "HOSTADDRESS") return std::string_view(ctx.host_address);
  if (name == "SERVICEDESC") {
    if (!ctx.is_service) return NotInHostCheck(name);
    return std::string_view(ctx.service_desc);
  }
  if (auto it = ctx.runtime_vars.find(name); it != ctx.runtime_vars.end()) {
    return std::string_view(it->second);
  }
  // Reached only when runtime_vars lacks the name. It gives known runtime macros a message of
  // their own instead of the unknown-macro one.
  if (IsRuntimeName(name)) {
    return base::Error(absl::StrFormat(
        "macro `$%s$` is a runtime macro, not supported in this version (only macros derivable "
        "from config are expanded at load)",
        name));
  }
  if (name.starts_with("ARG") && AllDigits(name.substr(3))) return Arg(name.substr(3), ctx.args);
  // The lookup uses the whole name, so unlike ARG01, USER01 is a different key from USER1. A
  // missing resource is an error, not empty text.
  if (name.starts_with("USER") && AllDigits(name.substr(4))) {
    auto it = ctx.resources.find(name);
    if (it == ctx.resources.end()) {
      return base::Error(absl::StrFormat("macro `$%s$`: no resource %s defined", name, name));
    }
    return std::string_view(it->second);
  }
  constexpr std::string_view kHost = "_HOST";
  constexpr std::string_view kService = "_SERVICE";
  // The size test leaves a bare "_HOST" to the unknown-macro error. For "_HOSTOWNER" the key is
  // "OWNER". Host variables resolve in service checks too, while the _SERVICE ones need
  // is_service.
  if (name.size() > kHost.size() && name.starts_with(kHost)) {
    std::string_view var = name.substr(kHost.size());
    auto it = ctx.host_vars.find(var);
    if (it == ctx.host_vars.end()) {
      return base::Error(absl::StrFormat("macro `$%s$`: host defines no var %s", name, var));
    }
    return std::string_view(it->second);
  }
  if (name.size() > kService.size() && name.starts_with(kService)) {
    if (!ctx.is_service) return NotInHostCheck(name);
    std::string_view var = name.substr(kService.size());
    auto it = ctx.service_vars.find(var);
    if (it == ctx.service_vars.end()) {
      return base::Error(absl::StrFormat("macro `$%s$`: service defines no var %s", name, var));
    }
    return std::string_view(it->second);
  }
  return base::Error(absl::StrFormat("unknown macro `$%s$`", name));
}

// The character escaped by a backslash; "$" stays escaped for ExpandString.
void AppendEscaped(std::string& out, char c) {
  // Split runs before expansion, so a literal dollar has to survive that step: \$5 becomes $$5
  // here and $5 after ExpandString.
  if (c == '$') {
    out += "$$";
  } else {
    out.push_back(c);
  }
}

// The arguments of a command line. Every character that matters is ASCII, so
// the bytes of a multi-byte character pass through as ordinary characters.
base::Result<std::vector<std::string>> Split(std::string_view line) {
  std::vector<std::string> args;
  std::string cur;
  // Tells an empty quoted argument from no argument at all: a "" b gives three arguments, while
  // extra blanks add none.
  bool begun = false;
  const size_t n = line.size();
  size_t i = 0;
  while (i < n) {
    const char c = line[i];
    if (c == ' ' || c == '\t') {
      if (begun) {
        args.push_back(std::move(cur));
        // A moved-from string has an unspecified value, so it is emptied before the next argument
        // is collected.
        cur.clear();
        begun = false;
      }
      ++i;
    } else if (c == '"' || c == '\'') {
      begun = true;
      ++i;
      bool closed = false;
      while (i < n) {
        const char d = line[i];
        if (d == c) {
          closed = true;
          ++i;
          break;
        }
        // Backslash escapes work in single quotes as well, unlike in a shell: 'a\'b' is the one
        // argument a'b.
        if (d == '\\' && i + 1 < n) {
          AppendEscaped(cur, line[i + 1]);
          i += 2;
        } else {
          cur.push_back(d);
          ++i;
        }
      }
      if (!closed) return base::Error("unterminated quote in command line");
    } else if (c == '\\' && i + 1 < n) {
      begun = true;
      AppendEscaped(cur, line[i + 1]);
      i += 2;
    } else {
      // A backslash that is the last character of the line has nothing to escape; it lands here
      // and is kept as it is.
      begun = true;
      cur.push_back(c);
      ++i;
    }
  }
  if (begun) args.push_back(std::move(cur));
  return args;
}

}  // namespace

base::Result<std::string> ExpandString(std::string_view text, const Context& context) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const size_t dollar = text.find('$', i);
    if (dollar == std::string_view::npos) {
      out.append(text.substr(i));
      break;
    }
    out.append(text.substr(i, dollar - i));
    // Tested before a closing "$" is looked for, so a pair is not read as a macro with an empty
    // name: $$HOSTNAME$$ gives the text $HOSTNAME$.
    if (dollar + 1 < text.size() && text[dollar + 1] == '$') {
      out.push_back('$');
      i = dollar + 2;
      continue;
    }
    const size_t close = text.find('$', dollar + 1);
    if (close == std::string_view::npos) {
      return base::Error(absl::StrFormat("unterminated macro reference in `%s`", text));
    }
    ORVEL_ASSIGN_OR_RETURN(std::string_view value,
                           Resolve(text.substr(dollar + 1, close - dollar - 1), context));
    out.append(value);
    // Scanning goes on after the reference in the input, so a "$" inside the inserted value is not
    // expanded again.
    i = close + 1;
  }
  return out;
}

namespace {

// The same five names that TimeVars fills. They are also in kRuntimeNames, so ExpandString fails
// on one that runtime_vars lacks, where ExpandTemplate keeps it.
constexpr auto kTimeNames =
    std::to_array<std::string_view>({"DATE", "LONGDATETIME", "SHORTDATETIME", "TIME", "TIMET"});

bool IsTimeName(std::string_view name) {
  return std::find(kTimeNames.begin(), kTimeNames.end(), name) != kTimeNames.end();
}

// Protects a plain value from the second pass: US$5 is stored as US$$5, and ExpandString turns it
// back into US$5.
void AppendDoubled(std::string& out, std::string_view value) {
  for (char c : value) {
    out.push_back(c);
    if (c == '$') out.push_back('$');
  }
}

}  // namespace

// With host web1, "$HOSTNAME$ at $TIME$ for $$5" becomes "web1 at $TIME$ for $$5"; ExpandString
// with TIME 13:00:00 then gives "web1 at 13:00:00 for $5".
base::Result<std::string> ExpandTemplate(std::string_view text, const Context& context) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const size_t dollar = text.find('$', i);
    if (dollar == std::string_view::npos) {
      out.append(text.substr(i));
      break;
    }
    out.append(text.substr(i, dollar - i));
    if (dollar + 1 < text.size() && text[dollar + 1] == '$') {
      // The pair stays a pair, because the second pass will halve it.
      out.append("$$");
      i = dollar + 2;
      continue;
    }
    const size_t close = text.find('$', dollar + 1);
    if (close == std::string_view::npos) {
      return base::Error(absl::StrFormat("unterminated macro reference in `%s`", text));
    }
    const std::string_view name = text.substr(dollar + 1, close - dollar - 1);
    i = close + 1;
    if (IsTimeName(name) && !context.runtime_vars.contains(name)) {
      out.append(text.substr(dollar, close - dollar + 1));  // filled at each run
      continue;
    }
    ORVEL_ASSIGN_OR_RETURN(std::string_view value, Resolve(name, context));
    // An argument is a template already.
    const bool arg = name.starts_with("ARG") && AllDigits(name.substr(3)) &&
                     !context.runtime_vars.contains(name);
    if (arg) {
      out.append(value);
    } else {
      AppendDoubled(out, value);
    }
  }
  return out;
}

base::Result<std::vector<std::string>> ExpandTemplates(std::string_view command_line,
                                                       const Context& context) {
  ORVEL_ASSIGN_OR_RETURN(std::vector<std::string> args, Split(command_line));
  for (std::string& arg : args) {
    // The result is built in a string of its own before it replaces the argument it was read from.
    ORVEL_ASSIGN_OR_RETURN(arg, ExpandTemplate(arg, context));
  }
  return args;
}

bool NamesMacros(std::string_view text) {
  // Stepping by two jumps over each "$$" pair. In "$$$TIME$" the pair at 0 is skipped and the "$"
  // at 2 starts a reference. A lone "$" at the end counts as naming a macro too.
  for (size_t i = text.find('$'); i != std::string_view::npos; i = text.find('$', i + 2)) {
    if (i + 1 >= text.size() || text[i + 1] != '$') return true;
  }
  return false;
}

std::string Untemplate(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    out.push_back(text[i]);
    // Pairs are taken from the left, so "$$$$" gives "$$". A single "$" is kept and reported by no
    // error, so callers should ask NamesMacros first.
    if (text[i] == '$' && i + 1 < text.size() && text[i + 1] == '$') ++i;
  }
  return out;
}

base::Result<std::vector<std::string>> Expand(std::string_view command_line,
                                              const Context& context) {
  // Splitting comes first, so a reference whose name contains a blank must be quoted; otherwise
  // its halves land in two arguments and the first fails as unterminated.
  ORVEL_ASSIGN_OR_RETURN(std::vector<std::string> args, Split(command_line));
  for (std::string& arg : args) {
    ORVEL_ASSIGN_OR_RETURN(arg, ExpandString(arg, context));
  }
  return args;
}

Context ShellSafe(Context context) {
  for (std::string_view name : kShellUnsafeNames) {
    auto it = context.runtime_vars.find(name);
    if (it == context.runtime_vars.end()) continue;
    std::string& value = it->second;
    // Characters are removed, not escaped, and the rest keeps its order: disk $(x); "full" becomes
    // disk x full. Only the listed runtime names are touched; args, resources and custom variables
    // keep such characters.
    value.erase(
        std::remove_if(value.begin(), value.end(),
                       [](char c) { return kShellUnsafeChars.find(c) != std::string_view::npos; }),
        value.end());
  }
  return context;
}

Vars TimeVars(const base::Time& instant) {
  // The layouts describe the form by a sample instant, with 2006-01-02 standing for year, month
  // and day. Date and time are kept because SHORTDATETIME joins the same two strings.
  const std::string date = base::FormatLayout(instant, "2006-01-02");
  const std::string time = base::FormatLayout(instant, "15:04:05");
  return {
      {"TIMET", absl::StrCat(instant.UnixSeconds())},
      {"DATE", date},
      {"TIME", time},
      {"SHORTDATETIME", absl::StrCat(date, " ", time)},
      {"LONGDATETIME", base::FormatLayout(instant, "Mon, 02 Jan 2006 15:04:05 MST")},
  };
}

}  // namespace orvel::macro
