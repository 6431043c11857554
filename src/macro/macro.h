#pragma once
// Expansion of $MACRO$ references in command lines, which become the
// argument list of a program run without a shell.
//
// All functions are pure. At load only the macros that follow from the
// configuration resolve; the run-time users add RuntimeVars (state, output,
// time, notification and contact values) and pass the context through
// ShellSafe first.
//
//   macro::Context ctx{.host_name = "web1", .host_address = "10.0.0.1"};
//   ORVEL_ASSIGN_OR_RETURN(std::vector<std::string> argv,
//                          macro::Expand("check_ping -H $HOSTADDRESS$", ctx));

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/time.h"

namespace orvel::macro {

// Macro values by name.
using Vars = std::map<std::string, std::string, std::less<>>;

// The values a command line can refer to.
struct Context {
  std::string host_name;          // $HOSTNAME$, $HOSTALIAS$
  std::string host_address;       // $HOSTADDRESS$
  std::string service_desc;       // $SERVICEDESC$
  std::vector<std::string> args;  // $ARG1$, $ARG2$ ... (1-based)
  Vars resources;                 // $USER1$ ... keyed by the whole name ("USER1")
  Vars host_vars;                 // $_HOST<name>$, keyed by <name>
  Vars service_vars;              // $_SERVICE<name>$, keyed by <name>
  Vars runtime_vars;              // any macro supplied at run time, by its name
  // Whether the command runs for a service; $SERVICEDESC$ and
  // $_SERVICE<name>$ fail when false.
  bool is_service = false;
};

// Splits the line into arguments and expands each with ExpandString; the
// first error ends it. Blanks and tabs separate arguments outside quotes; a
// single- or double-quoted part runs to the next same quote and joins with
// the characters touching it; a backslash outside quotes or inside them
// takes the next character literally ("\$" and "$$" both give one "$" after
// expansion). A macro value with blanks stays one argument. Errors:
//   unterminated quote in command line
// and those of ExpandString. An empty or blank line gives no arguments.
base::Result<std::vector<std::string>> Expand(std::string_view command_line,
                                              const Context& context);

// Replaces each $NAME$ in text by its value and each "$$" by "$". The name
// resolves to, in this order: HOSTNAME, HOSTALIAS, HOSTADDRESS, SERVICEDESC;
// a RuntimeVars entry; ARGn (empty when n is 0 or past the last argument);
// USERn; _HOST<var>; _SERVICE<var>. Errors, the name as written:
//   unterminated macro reference in `<text>`
//   macro `$SERVICEDESC$` is not available in a host check
//   macro `$HOSTSTATE$` is a runtime macro, not supported in this version (...)
//   macro `$USER7$`: no resource USER7 defined
//   macro `$_HOSTOWNER$`: host defines no var OWNER
//   macro `$_SERVICEOWNER$`: service defines no var OWNER
//   unknown macro `$_HOST$`
// The runtime-macro error (its full text ends "(only macros derivable from
// config are expanded at load)") is for the names that exist only at run
// time (HOSTSTATE, SERVICEOUTPUT, NOTIFICATIONTYPE, CONTACTEMAIL, ...) when
// RuntimeVars lacks them. Values are copied as they are, never expanded again.
base::Result<std::string> ExpandString(std::string_view text, const Context& context);

// A template: ExpandString, except that the time macros (TIMET, DATE,
// TIME, SHORTDATETIME, LONGDATETIME) that RuntimeVars lacks stay as
// references, filled when the command runs, and every other "$" of the
// result is written "$$". ExpandString of the template over TimeVars of an
// instant then gives what ExpandString would have given at that instant.
// ARGn values are taken as templates already (ExpandTemplate of the
// configured arguments) and go in unchanged. Errors as ExpandString's.
base::Result<std::string> ExpandTemplate(std::string_view text, const Context& context);

// Expand with ExpandTemplate in place of ExpandString.
base::Result<std::vector<std::string>> ExpandTemplates(std::string_view command_line,
                                                       const Context& context);

// Whether a template still names a macro (a "$" that is not half of "$$").
bool NamesMacros(std::string_view text);

// The text a template naming no macro stands for: each "$$" as "$".
std::string Untemplate(std::string_view text);

// The context with the values that monitored systems and operators write
// (HOSTOUTPUT, SERVICEOUTPUT, LONGHOSTOUTPUT, LONGSERVICEOUTPUT,
// HOSTPERFDATA, SERVICEPERFDATA, NOTIFICATIONAUTHOR, NOTIFICATIONCOMMENT in
// RuntimeVars) stripped of ` ~ $ & | ' " < > ; ( ) \ line feed and carriage
// return, so that such a value substituted into a shell line cannot leave
// its quotes, substitute, redirect, or end or chain the command. Every other
// value and field passes through unchanged, and no name is added; move the
// context in to avoid copying its maps.
Context ShellSafe(Context context);

// The time macros of an instant, written in its own zone:
//   TIMET          1772366400
//   DATE           2026-03-01
//   TIME           13:00:00
//   SHORTDATETIME  2026-03-01 13:00:00
//   LONGDATETIME   Sun, 01 Mar 2026 13:00:00 CET
Vars TimeVars(const base::Time& instant);

}  // namespace orvel::macro
