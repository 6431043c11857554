/*
 * Renders a parsed template against a record, or checks it against a record's shape with no data
 * at hand. Renderer and Checker walk the same node lists recursively and carry dot, the current
 * value or its type, which range replaces with a list element for its body. Renderer appends to
 * one output string and follows just the branches the data selects; Checker visits all of them.
 * Both stop at the first error and take their field and argument messages from the same helpers,
 * so a rule changed in one walk must be changed in the other.
 */
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "base/strings.h"
#include "base/time.h"
#include "platform/template/template.h"
#include "platform/template/tree.h"

namespace orvel::tmpl {
namespace {

using detail::Branch;
using detail::Command;
using detail::Node;
using detail::Operand;
using detail::Sv;
using detail::Tree;
using detail::Value;

// How an instant prints without a layout.
constexpr std::string_view kInstantLayout = "2006-01-02 15:04:05.999999999 -0700 MST";
// The one method templates may call.
constexpr std::string_view kFormat = "Format";

// For a list, shape is that of its elements, so a list of records named "Item" gives "[]Item".
// shape is read for lists and records alone and may be null for the other kinds.
std::string TypeName(Kind kind, const Shape* shape) {
  switch (kind) {
    case Kind::kText:
      return "string";
    case Kind::kInt:
      return "int";
    case Kind::kInstant:
      return "time.Time";
    case Kind::kDuration:
      return "time.Duration";
    case Kind::kList:
      return absl::StrCat("[]", shape->name());
    case Kind::kRecord:
      return shape->name();
  }
  return "?";
}

// Declared ahead because Print and PrintRecord call each other: a field of a record may itself be
// a record or a list.
void Print(const Value& v, std::string& out);

// Fields print in the order of the shape, without their names: a text "a" and an integer 3 give
// "{a 3}".
void PrintRecord(const void* record, const Shape& shape, std::string& out) {
  out.push_back('{');
  bool first = true;
  for (const Shape::Field& f : shape.fields()) {
    if (!first) out.push_back(' ');
    first = false;
    Print(f.get(record), out);
  }
  out.push_back('}');
}

void Print(const Value& v, std::string& out) {
  switch (v.kind) {
    case Kind::kText:
      out.append(v.Text());
      return;
    case Kind::kInt:
      absl::StrAppend(&out, v.integer);
      return;
    case Kind::kInstant:
      out.append(base::FormatLayout(*v.instant, kInstantLayout));
      return;
    case Kind::kDuration:
      out.append(base::FormatDuration(v.duration));
      return;
    case Kind::kRecord:
      PrintRecord(v.record, *v.shape, out);
      return;
    case Kind::kList: {
      out.push_back('[');
      // A list is a run of records in memory, stride bytes apart, hence the char pointer. With a
      // stride of 48, the third element starts at byte 96.
      const char* element = static_cast<const char*>(v.record);
      for (size_t i = 0; i < v.count; ++i, element += v.stride) {
        if (i > 0) out.push_back(' ');
        PrintRecord(element, *v.shape, out);
      }
      out.push_back(']');
      return;
    }
  }
}

// Decides an if condition. Empty text, zero, a zero duration and an empty list count as false; an
// instant or a record is true whatever it holds.
bool Truth(const Value& v) {
  switch (v.kind) {
    case Kind::kText:
      return !v.Text().empty();
    case Kind::kInt:
      return v.integer != 0;
    case Kind::kDuration:
      return v.duration != absl::ZeroDuration();
    case Kind::kList:
      return v.count > 0;
    case Kind::kInstant:
    case Kind::kRecord:
      return true;
  }
  return true;
}

// The type a value will have at render, as the checker follows it.
struct Type {
  Kind kind;
  // For a list this is the shape of its elements; for text it is null.
  const Shape* shape;
};

// The message of a failed step along a field chain; the empty text when
// the step is fine. Shared by the renderer and the checker so both speak
// alike. `args` is the number of arguments given to this step.
std::string StepProblem(Kind kind, const Shape* shape, std::string_view name, size_t args) {
  // A step on an instant can only be Format with one argument. This looks at the kind first, so a
  // record may have a field of its own named Format.
  if (kind == Kind::kInstant && name == kFormat) {
    if (args != 1) return absl::StrCat("wrong number of args for Format: want 1 got ", args);
    return "";
  }
  if (kind == Kind::kRecord) {
    // A missing field is reported before surplus arguments, so ".Nope 1st" style mistakes name the
    // field first.
    if (shape->Find(name) == nullptr) {
      return absl::StrCat("can't evaluate field ", Sv(name), " in type ", shape->name());
    }
    if (args > 0) return absl::StrCat(Sv(name), " is not a method but has arguments");
    return "";
  }
  return absl::StrCat("can't evaluate field ", Sv(name), " in type ", TypeName(kind, shape));
}

std::string ArgProblem(Kind kind, const Shape* shape) {
  return absl::StrCat("wrong type for value; expected string; got ", TypeName(kind, shape));
}

// Errors name the template, the operand's place and text.
base::Error Problem(const Tree& tree, std::string_view verb, const Operand& at,
                    std::string_view msg) {
  return base::Error(absl::StrCat("template: ", tree.name, ":", at.pos.line, ":", at.pos.col, ": ",
                                  Sv(verb), " ", base::Quote(tree.name), " at <", at.source,
                                  ">: ", Sv(msg)));
}

// Holds references to the tree and the output, which must both outlive it. Text written before an
// error stays in out; it is up to the caller to discard it.
class Renderer {
 public:
  Renderer(const Tree& tree, std::string& out) : tree_(tree), out_(out) {}

  base::Status List(const std::vector<Node>& nodes, const Value& dot) {
    for (const Node& n : nodes) {
      switch (n.type) {
        case Node::kText:
          out_.append(n.text);
          break;
        case Node::kAction: {
          ORVEL_ASSIGN_OR_RETURN(Value v, Eval(n.cmd, dot));
          Print(v, out_);
          break;
        }
        case Node::kIf:
          ORVEL_RETURN_IF_ERROR(If(n, dot));
          break;
        case Node::kRange:
          ORVEL_RETURN_IF_ERROR(Range(n, dot));
          break;
      }
    }
    return base::OkStatus();
  }

 private:
  // Conditions are evaluated in order up to the first true one, so an error in a later condition
  // doesn't show in this render. Without an else, else_body is empty and the last call writes
  // nothing.
  base::Status If(const Node& n, const Value& dot) {
    for (const Branch& b : n.branches) {
      ORVEL_ASSIGN_OR_RETURN(Value v, Eval(b.cond, dot));
      if (Truth(v)) return List(b.body, dot);
    }
    return List(n.else_body, dot);
  }

  base::Status Range(const Node& n, const Value& dot) {
    ORVEL_ASSIGN_OR_RETURN(Value list, Eval(n.cmd, dot));
    if (list.kind != Kind::kList) {
      // The message shows the printed value, where the checker can name only the type.
      std::string text;
      Print(list, text);
      return Fail(n.cmd.head, absl::StrCat("range can't iterate over ", text));
    }
    // The else body keeps the outer dot, as there is no element to stand for it.
    if (list.count == 0) return List(n.else_body, dot);
    // One Value serves all elements; just its record pointer moves. Inside the body, dot is the
    // element, and the outer record can't be reached.
    Value element;
    element.kind = Kind::kRecord;
    element.shape = list.shape;
    const char* p = static_cast<const char*>(list.record);
    for (size_t i = 0; i < list.count; ++i, p += list.stride) {
      element.record = p;
      ORVEL_RETURN_IF_ERROR(List(n.body, element));
    }
    return base::OkStatus();
  }

  base::Result<Value> Eval(const Command& cmd, const Value& dot) {
    return Eval(cmd.head, cmd.args, dot);
  }

  // The value of head, given args when it is a method call.
  base::Result<Value> Eval(const Operand& head, std::span<const Operand> args_given,
                           const Value& dot) {
    if (head.type == Operand::kString) {
      Value v;
      // kind is not set, so a new Value has to start out as text; otherwise EvalArg would refuse
      // string literals.
      v.text = head.str;
      return v;
    }
    if (head.type == Operand::kDot) return dot;
    Value v = dot;
    // A field operand has at least one name, as the lexer makes one only when a name follows the
    // dot. With none, the subtraction would wrap.
    const size_t last = head.fields.size() - 1;
    for (size_t i = 0; i <= last; ++i) {
      const std::string& name = head.fields[i];
      // Arguments belong to the last name of the chain. In .T.Format.X "a", the Format step
      // therefore sees none and fails with "want 1 got 0".
      const size_t args = i == last ? args_given.size() : 0;
      if (v.kind == Kind::kRecord) {
        const Shape::Field* f = v.shape->Find(name);
        if (f != nullptr && args == 0) {
          v = f->get(v.record);
          continue;
        }
      } else if (v.kind == Kind::kInstant && name == kFormat && args == 1) {
        // The argument is evaluated against dot and not against v: .When.Format .Layout takes both
        // fields from the same record.
        ORVEL_ASSIGN_OR_RETURN(Value layout, EvalArg(args_given[0], dot));
        Value text;
        // The formatted text is new and exists nowhere in the data, so the Value has to hold it
        // itself.
        text.owned = base::FormatLayout(*v.instant, layout.Text());
        text.use_owned = true;
        return text;
      }
      // Reached just when the step failed. The tests above accept the same steps as StepProblem,
      // so the message is never empty here.
      return Fail(head, StepProblem(v.kind, v.shape, name, args));
    }
    return v;
  }

  // A Format argument: a string, or an operand whose value is text.
  base::Result<Value> EvalArg(const Operand& arg, const Value& dot) {
    // An argument gets no arguments of its own, so .T.Format used as one fails.
    ORVEL_ASSIGN_OR_RETURN(Value v, Eval(arg, {}, dot));
    if (v.kind != Kind::kText) return Fail(arg, ArgProblem(v.kind, v.shape));
    return v;
  }

  base::Error Fail(const Operand& at, std::string_view msg) {
    return Problem(tree_, "executing", at, msg);
  }

  const Tree& tree_;
  std::string& out_;
};

class Checker {
 public:
  explicit Checker(const Tree& tree) : tree_(tree) {}

  // Follows the walk of Renderer with types in place of values. Each condition, body and else body
  // is checked, so a wrong field name is found even in a branch that little data would reach.
  base::Status List(const std::vector<Node>& nodes, Type dot) {
    for (const Node& n : nodes) {
      switch (n.type) {
        case Node::kText:
          break;
        case Node::kAction:
          ORVEL_RETURN_IF_ERROR(Eval(n.cmd, dot));
          break;
        case Node::kIf:
          for (const Branch& b : n.branches) {
            ORVEL_RETURN_IF_ERROR(Eval(b.cond, dot));
            ORVEL_RETURN_IF_ERROR(List(b.body, dot));
          }
          ORVEL_RETURN_IF_ERROR(List(n.else_body, dot));
          break;
        case Node::kRange: {
          ORVEL_ASSIGN_OR_RETURN(Type list, Eval(n.cmd, dot));
          if (list.kind != Kind::kList) {
            return Fail(n.cmd.head, absl::StrCat("range can't iterate over type ",
                                                 TypeName(list.kind, list.shape)));
          }
          // One pass over the body is enough, since the elements share one shape. The else body is
          // checked with the outer dot, as it is rendered.
          ORVEL_RETURN_IF_ERROR(List(n.body, Type{Kind::kRecord, list.shape}));
          ORVEL_RETURN_IF_ERROR(List(n.else_body, dot));
          break;
        }
      }
    }
    return base::OkStatus();
  }

 private:
  base::Result<Type> Eval(const Command& cmd, Type dot) { return Eval(cmd.head, cmd.args, dot); }

  base::Result<Type> Eval(const Operand& head, std::span<const Operand> args_given, Type dot) {
    if (head.type == Operand::kString) return Type{Kind::kText, nullptr};
    if (head.type == Operand::kDot) return dot;
    Type t = dot;
    const size_t last = head.fields.size() - 1;
    for (size_t i = 0; i <= last; ++i) {
      const std::string& name = head.fields[i];
      const size_t args = i == last ? args_given.size() : 0;
      const std::string problem = StepProblem(t.kind, t.shape, name, args);
      if (!problem.empty()) return Fail(head, problem);
      // StepProblem has passed this step, so the name is Format, it is the last of the chain, and
      // args_given has exactly one entry.
      if (t.kind == Kind::kInstant) {
        ORVEL_ASSIGN_OR_RETURN(Type arg, Eval(args_given[0], {}, dot));
        if (arg.kind != Kind::kText) return Fail(args_given[0], ArgProblem(arg.kind, arg.shape));
        return Type{Kind::kText, nullptr};
      }
      // Find can't give null here, because StepProblem has already looked the name up.
      const Shape::Field* f = t.shape->Find(name);
      t = Type{f->kind, f->shape};
    }
    return t;
  }

  base::Error Fail(const Operand& at, std::string_view msg) {
    return Problem(tree_, "checking", at, msg);
  }

  const Tree& tree_;
};

}  // namespace

base::Result<std::string> Template::Render(const RecordView& data) const {
  std::string out;
  // Twice the template's length is a guess to save regrowth, not a limit.
  out.reserve(tree_->text.size() * 2);
  // The top-level dot is the record itself, referred to by pointer, so data must stay alive until
  // the walk ends.
  Value dot;
  dot.kind = Kind::kRecord;
  dot.record = data.record();
  dot.shape = &data.shape();
  // On an error the partly filled output is dropped and the caller gets only the error.
  ORVEL_RETURN_IF_ERROR(Renderer(*tree_, out).List(tree_->root, dot));
  return out;
}

base::Status Template::Check(const Shape& shape) const {
  return Checker(*tree_).List(tree_->root, Type{Kind::kRecord, &shape});
}

}  // namespace orvel::tmpl
