#pragma once
// Evaluating CUE: a Context builds the value of a package from parsed files
// (platform/cue/parser.h), and Values are handles into it that can be looked
// up, unified, validated, read and exported.
//
//   cue::Context ctx;
//   ORVEL_ASSIGN_OR_RETURN(cue::Value pkg, ctx.BuildPackage(std::move(files)));
//   cue::Value v = pkg.LookupPath("#Schema").Unify(pkg);
//   if (cue::ProblemList p = v.Validate(); !p.empty()) return p.ToError();
//
// Evaluation is lazy: a value is computed the first time it is read. A
// Value stays valid as long as its Context; neither is safe for concurrent
// use (use one Context per thread).

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "platform/cue/ast.h"
#include "platform/cue/limits.h"
#include "platform/cue/problem.h"

namespace orvel::cue {

namespace detail {
class Runtime;
class Evaluator;
struct Vertex;
}  // namespace detail

class Value;

class Context {
 public:
  Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;
  ~Context();

  // The value of the files as one package: their top-level fields unified.
  // Fails with a ProblemList error (ProblemList::ToError) when two files
  // declare different packages, a reference cannot be resolved, an import
  // is unknown or unused, or the files use syntax this evaluator does not
  // implement. Errors of the values themselves are not reported here but
  // by Value::Err and Value::Validate.
  base::Result<Value> BuildPackage(std::vector<File> files);

  // What evaluation in this context may spend (see Limits for the
  // defaults); set before anything is evaluated. Past the budget a value
  // gets the error "evaluation budget exceeded", past 1000 levels of
  // nesting "evaluation nested too deep", and a string, bytes or list
  // value over its size limit an error naming the limit, instead of
  // evaluating further.
  void SetLimits(const Limits& limits);

 private:
  friend class Value;
  std::unique_ptr<detail::Runtime> rt_;
  std::unique_ptr<detail::Evaluator> ev_;
};

enum class Kind : uint8_t {
  kBottom,      // an error
  kIncomplete,  // not concrete: a type, a bound, several alternatives without default
  kNull,
  kBool,
  kInt,
  kFloat,
  kString,
  kBytes,
  kStruct,
  kList,
};

class Value {
 public:
  // A value that does not exist (see Exists).
  Value() = default;

  bool Exists() const { return v_ != nullptr; }

  // The field `label` (as an identifier or path element spells it: "a",
  // "#Def", "_hidden", or a list index "3"); a value that does not exist
  // when there is no such field. Optional fields that are not set do not
  // exist. A disjunction is looked into through its default.
  Value LookupField(std::string_view label) const;
  // LookupField for each element of a path joined with ".".
  Value LookupPath(std::string_view path) const;

  // A new value made of the conjuncts of both; a definition stays closed.
  Value Unify(const Value& other) const;

  // The value's own error, when it is one (a conflict of its own, an empty
  // disjunction, a field it is not allowed to have); empty otherwise. Errors
  // of its fields are not included: see Validate.
  ProblemList Err() const;
  // Every error of the value and its regular fields, recursively (not of
  // definitions, hidden or optional fields). With `concrete`, a regular field
  // that has no concrete value once defaults apply is a problem too
  // ("incomplete value %s"), as is a disjunction left without a default.
  ProblemList Validate(bool concrete = true) const;

  // The kind after defaults apply.
  Kind kind() const;

  struct Field;
  // The regular fields of a struct in declaration order (the order of first
  // appearance among the unified conjuncts); empty for anything else.
  std::vector<Field> Fields() const;
  // The elements of a list; empty for anything else.
  std::vector<Value> Elements() const;

  // Concrete values after defaults; an error naming the value's kind when it
  // has another.
  base::Result<std::string> String() const;
  base::Result<int64_t> Int64() const;
  base::Result<double> Float64() const;
  base::Result<bool> Bool() const;

  // Where the value is declared: the first declaration of the field, or the
  // first expression it was made of.
  Position Pos() const;

  // The alternatives of a disjunction as written (`a | b | c` gives a, b
  // and c, in order, each closed when the value is a definition); the value
  // itself when it is no disjunction.
  std::vector<Value> Alternatives() const;

  // The concrete value as JSON, fields in declaration order, indented by two
  // blanks, with a final line break. Fails with a ProblemList error holding
  // every error of the value (definitions and hidden fields included) and
  // every regular field that is not concrete.
  base::Result<std::string> ExportJSON() const;

 private:
  friend class Context;
  Value(detail::Evaluator* ev, detail::Vertex* v, bool is_def) : ev_(ev), v_(v), def_(is_def) {}
  detail::Vertex* Resolved() const;

  detail::Evaluator* ev_ = nullptr;
  detail::Vertex* v_ = nullptr;
  bool def_ = false;
};

struct Value::Field {
  std::string label;
  Value value;
};

}  // namespace orvel::cue
