/*
 * Evaluates a rule by recursive descent: Evaluate visits the variant, EvaluateAll recurses into
 * operand lists, and the operators derive their status from the child nodes just built. And and Or
 * hand those children to Pick, which orders them by SeverityRank, while Not and Quorum test for
 * particular statuses. Summarize and Refs are separate walks, one over an evaluated Node tree and
 * the other over a Rule that needs no evaluation, and both pass a collector down the recursion to
 * drop duplicates.
 */
#include "bp/rule.h"

#include <map>

#include "absl/container/flat_hash_set.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "base/overloaded.h"
#include "base/strings.h"

namespace orvel::bp {
namespace {

// The operand of the highest rank (worst) or of the lowest (best); ties go
// to the earlier operand.
state::Status Pick(const std::vector<Node>& children, bool worst) {
  // Needs at least one child, since front() of an empty vector is undefined; And and Or settle the
  // empty case before calling.
  const Node* chosen = &children.front();
  for (const Node& c : children) {
    const int rank = SeverityRank(c.status);
    const int best = SeverityRank(chosen->status);
    // The strict comparisons are what keep the earlier operand on a tie. For WARNING, CRITICAL,
    // UNKNOWN the ranks are 1, 3, 2: the worst moves to CRITICAL and stays there, the best stays
    // at WARNING.
    if (worst ? rank > best : rank < best) chosen = &c;
  }
  return chosen->status;
}

std::vector<Node> EvaluateAll(const std::vector<Rule>& rules, StatusSource& source) {
  std::vector<Node> nodes;
  nodes.reserve(rules.size());
  for (const Rule& r : rules) nodes.push_back(Evaluate(r, source));
  return nodes;
}

void CollectRefs(const Rule& rule, absl::flat_hash_set<state::ObjectID>& seen,
                 std::vector<state::ObjectID>& out) {
  const auto all = [&](const std::vector<Rule>& of) {
    for (const Rule& r : of) CollectRefs(r, seen, out);
  };
  std::visit(base::Overloaded{
                 [&](const Ref& r) {
                   // insert reports true only for a first sighting; the vector keeps that order,
                   // which the hash set alone would lose.
                   if (seen.insert(r.id).second) out.push_back(r.id);
                 },
                 [&](const And& r) { all(r.of); },
                 [&](const Or& r) { all(r.of); },
                 [&](const Not& r) { CollectRefs(r.of, seen, out); },
                 [&](const Quorum& r) { all(r.of); },
             },
             rule.kind());
}

void CollectProblems(const Node& node, std::map<state::ObjectID, state::Status>& out) {
  // Operator nodes are skipped, so a CRITICAL "not" over an OK reference adds nothing.
  if (node.op == Op::kRef && state::IsProblem(node.status)) out[node.ref] = node.status;
  for (const Node& c : node.children) CollectProblems(c, out);
}

}  // namespace

const Ref* Rule::AsRef() const { return std::get_if<Ref>(rep_.get()); }

// Copies that share one representation match by pointer; otherwise the variants are compared,
// which comes back here for each pair of operands reached.
bool operator==(const Rule& a, const Rule& b) { return a.rep_ == b.rep_ || *a.rep_ == *b.rep_; }

std::string_view String(Op op) {
  switch (op) {
    case Op::kRef:
      return "ref";
    case Op::kAnd:
      return "and";
    case Op::kOr:
      return "or";
    case Op::kNot:
      return "not";
    case Op::kQuorum:
      return "quorum";
  }
  return "unknown";
}

int SeverityRank(state::Status s) {
  switch (s) {
    case state::Status::kOk:
      return 0;
    case state::Status::kWarning:
      return 1;
    case state::Status::kCritical:
      return 3;
    // Ranking UNKNOWN between WARNING and CRITICAL makes an "or" of UNKNOWN and CRITICAL come out
    // UNKNOWN.
    default:
      return 2;
  }
}

Node Evaluate(const Rule& rule, StatusSource& source) {
  return std::visit(
      base::Overloaded{
          [&](const Ref& r) {
            const std::optional<state::Status> s = source.HardStatus(r.id);
            const state::Status status =
                !s.has_value() || *s == state::Status::kPending ? state::Status::kUnknown : *s;
            return Node{.op = Op::kRef, .ref = r.id, .status = status};
          },
          [&](const And& r) {
            Node n{.op = Op::kAnd, .children = EvaluateAll(r.of, source)};
            n.status = n.children.empty() ? state::Status::kOk : Pick(n.children, true);
            return n;
          },
          [&](const Or& r) {
            Node n{.op = Op::kOr, .children = EvaluateAll(r.of, source)};
            n.status = n.children.empty() ? state::Status::kCritical : Pick(n.children, false);
            return n;
          },
          [&](const Not& r) {
            Node n{.op = Op::kNot};
            n.children.push_back(Evaluate(r.of, source));
            // WARNING, CRITICAL and UNKNOWN all turn into OK, so a "not" over an object without a
            // status is OK.
            const state::Status s = n.children.front().status;
            n.status = s == state::Status::kOk || s == state::Status::kPending
                           ? state::Status::kCritical
                           : state::Status::kOk;
            return n;
          },
          [&](const Quorum& r) {
            Node n{.op = Op::kQuorum,
                   .need = r.need,
                   .warn = r.warn,
                   .children = EvaluateAll(r.of, source)};
            int ok = 0;
            for (const Node& c : n.children) ok += c.status == state::Status::kOk ? 1 : 0;
            // need is tested first, so a warn above it has no effect once need is met: with need
            // 2, warn 3 and two OK operands the result is OK.
            if (r.need <= 0 || ok >= r.need) {
              n.status = state::Status::kOk;
            } else if (r.warn >= 1 && ok >= r.warn) {
              n.status = state::Status::kWarning;
            } else {
              n.status = state::Status::kCritical;
            }
            return n;
          },
      },
      rule.kind());
}

std::string Summarize(const Node& node) {
  std::map<state::ObjectID, state::Status> problems;
  CollectProblems(node, problems);
  if (problems.empty()) return "all members ok";
  return absl::StrJoin(problems, ", ", [](std::string* out, const auto& p) {
    absl::StrAppend(out, p.first.String(), " ", base::ToAbsl(state::String(p.second)));
  });
}

std::vector<state::ObjectID> Refs(const Rule& rule) {
  absl::flat_hash_set<state::ObjectID> seen;
  std::vector<state::ObjectID> out;
  CollectRefs(rule, seen, out);
  return out;
}

}  // namespace orvel::bp
