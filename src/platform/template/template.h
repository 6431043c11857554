#pragma once
// Text templates for notification texts: literal text and actions in
// {{ }}. Actions: field references on the current value ({{.Object}},
// {{.A.B}}, {{.}}), Format on an instant with one text argument in Go's
// reference-time layout ({{.At.Format "2006-01-02 15:04:05 MST"}}), string
// literals ("..." with escapes, `raw`), {{if}} {{else if}} {{else}} {{end}},
// {{range .Items}} {{else}} {{end}} (the body sees each element as dot), and
// {{/* comments */}}. "{{- " trims the white space before an action, " -}}"
// the white space after it. Output is not escaped.
//
// A Template is parsed once and immutable; copies share the parsed form and
// any number of threads may render it at once.
//
//   ORVEL_ASSIGN_OR_RETURN(tmpl::Template t, tmpl::Parse("subject", text));
//   ORVEL_RETURN_IF_ERROR(t.Check(DataShape()));  // at load: every path exists
//   ORVEL_ASSIGN_OR_RETURN(std::string s, t.Render(tmpl::RecordView(DataShape(), data)));

#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/template/shape.h"

namespace orvel::tmpl {

namespace detail {
struct Tree;
}

class Template {
 public:
  // The template's name, as errors print it.
  const std::string& name() const;

  // The whole text rendered over `data`. A field that the value at hand does
  // not have, Format on anything but an instant or with other than one text
  // argument, and range over anything but a list fail, as
  //   template: NAME:LINE:COL: executing "NAME" at <.Foo>: can't evaluate field Foo in type T
  // with the line and column (from 1, in characters) of the offending operand.
  // Nothing is returned of a render that failed.
  base::Result<std::string> Render(const RecordView& data) const;

  // Checks every field path and call of every branch against records of
  // `shape`, so that a render over such a record cannot fail. Errors are
  // those of Render with "checking" in place of "executing"; the first
  // problem in text order is returned.
  base::Status Check(const Shape& shape) const;

 private:
  friend base::Result<Template> Parse(std::string_view name, std::string_view text);
  explicit Template(std::shared_ptr<const detail::Tree> tree) : tree_(std::move(tree)) {}
  std::shared_ptr<const detail::Tree> tree_;
};

// Parses `text` as the template `name`. Any syntax outside the language above
// (pipelines, variables, functions, numbers, other keywords, an unclosed
// action or block) fails as
//   template: NAME:LINE:COL: MESSAGE
// at the line and column (from 1, in characters) where the problem starts.
base::Result<Template> Parse(std::string_view name, std::string_view text);

}  // namespace orvel::tmpl
