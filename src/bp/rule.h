#pragma once
// Rules over monitored objects, shared by business processes and
// dependencies, and their evaluation into a tree of statuses.
//
// A Rule is an immutable value that is cheap to copy (its operands are
// shared); it is exactly one of Ref, And, Or, Not and Quorum. Statuses come
// from the caller through StatusSource; nothing here keeps state.
//
//   bp::Rule r = bp::And{{bp::Ref{state::NewHostID("db1")}, bp::Ref{web}}};
//   bp::Node n = bp::Evaluate(r, source);  // n.status, n.children
//   std::string text = bp::Summarize(n);   // "db1 CRITICAL" or "all members ok"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "state/enums.h"
#include "state/object_id.h"

namespace orvel::bp {

struct Ref;
struct And;
struct Or;
struct Not;
struct Quorum;

// One of the five rule kinds. There is no empty rule: every Rule is built
// from one of the kinds below (implicitly, so operand lists read naturally).
class Rule {
 public:
  using Kind = std::variant<Ref, And, Or, Not, Quorum>;

  Rule(Ref r);     // NOLINT
  Rule(And r);     // NOLINT
  Rule(Or r);      // NOLINT
  Rule(Not r);     // NOLINT
  Rule(Quorum r);  // NOLINT

  // The kind this rule holds.
  const Kind& kind() const;
  // The Ref this rule is, or null for the other kinds. Lives as long as any
  // copy of this rule.
  const Ref* AsRef() const;

  // Structural: the same kinds with the same fields, operands equal in order.
  friend bool operator==(const Rule& a, const Rule& b);

 private:
  std::shared_ptr<const Kind> rep_;
};

// The status of one object; a process id refers to another business process.
struct Ref {
  state::ObjectID id;
  friend bool operator==(const Ref&, const Ref&) = default;
};

// The worst operand status; OK without operands.
struct And {
  std::vector<Rule> of;
  friend bool operator==(const And&, const And&) = default;
};

// The best operand status; CRITICAL without operands.
struct Or {
  std::vector<Rule> of;
  friend bool operator==(const Or&, const Or&) = default;
};

// CRITICAL when the operand is OK (or PENDING), else OK. Mind that
// Not{Not{r}} copies the inner Not; write Not{Rule(Not{r})}.
struct Not {
  Rule of;
  friend bool operator==(const Not&, const Not&) = default;
};

// OK when at least `need` operands are OK (always when need <= 0); else
// WARNING when warn >= 1 and at least `warn` are OK; else CRITICAL.
struct Quorum {
  int need = 0;
  int warn = 0;
  std::vector<Rule> of;
  friend bool operator==(const Quorum&, const Quorum&) = default;
};

inline const Rule::Kind& Rule::kind() const { return *rep_; }
inline Rule::Rule(Ref r) : rep_(std::make_shared<const Kind>(std::move(r))) {}
inline Rule::Rule(And r) : rep_(std::make_shared<const Kind>(std::move(r))) {}
inline Rule::Rule(Or r) : rep_(std::make_shared<const Kind>(std::move(r))) {}
inline Rule::Rule(Not r) : rep_(std::make_shared<const Kind>(std::move(r))) {}
inline Rule::Rule(Quorum r) : rep_(std::make_shared<const Kind>(std::move(r))) {}

// The operator of an evaluated node.
enum class Op : uint8_t { kRef, kAnd, kOr, kNot, kQuorum };

// "ref", "and", "or", "not", "quorum"; "unknown" for any other value.
std::string_view String(Op op);

// An evaluated rule.
struct Node {
  Op op = Op::kRef;
  state::ObjectID ref;  // "ref" nodes only
  int need = 0;         // "quorum" nodes only
  int warn = 0;         // "quorum" nodes only
  state::Status status = state::Status::kPending;
  // The evaluated operands in rule order: one for "not"; none for "ref"
  // unless Expand gave a process reference its process's tree.
  std::vector<Node> children;

  friend bool operator==(const Node&, const Node&) = default;
};

// Where evaluation reads the statuses of the objects a rule refers to.
class StatusSource {
 public:
  virtual ~StatusSource() = default;
  // The object's last hard status, or none when it has no known status.
  virtual std::optional<state::Status> HardStatus(const state::ObjectID& id) = 0;
};

// OK 0, WARNING 1, CRITICAL 3, every other value (UNKNOWN, PENDING) 2: the
// order in which the worst and the best operand are chosen.
int SeverityRank(state::Status s);

// The rule evaluated against `source`. Every operand is evaluated, even
// when the result is already decided, so the tree is always complete. A
// reference without a known status, or with PENDING, is UNKNOWN.
Node Evaluate(const Rule& rule, StatusSource& source);

// "all members ok", or every object whose "ref" node (anywhere in the tree)
// is WARNING, CRITICAL or UNKNOWN, once each, in ObjectID order, as
// "db1 CRITICAL, db1/disk WARNING"; a later node for an object wins.
std::string Summarize(const Node& node);

// The objects the rule refers to, depth first in operand order, each once.
std::vector<state::ObjectID> Refs(const Rule& rule);

}  // namespace orvel::bp
