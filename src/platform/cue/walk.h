#pragma once
// Walking syntax trees; internal to this folder.
//
// Chains of binary operators are left-deep and may be long (`a | b | c ...`
// with thousands of members), so walkers must not recurse along
// BinaryExpr::x; every other path is bounded by the parser's depth limit.

#include <vector>

#include "platform/cue/ast.h"
#include "platform/cue/file_data.h"

namespace orvel::cue::detail {

// Calls f(Node*) for each direct child of n in source order.
template <class F>
void ForEachChild(const Node* n, F&& f) {
  auto each = [&](std::span<Node* const> nodes) {
    for (Node* c : nodes) f(c);
  };
  switch (n->kind) {
    case NodeKind::kIdent:
    case NodeKind::kBasicLit:
    case NodeKind::kAttribute:
      return;
    case NodeKind::kInterpolation:
      return each(static_cast<const Interpolation*>(n)->exprs);
    case NodeKind::kStruct:
      return each(static_cast<const StructLit*>(n)->elems);
    case NodeKind::kList:
      return each(static_cast<const ListLit*>(n)->elems);
    case NodeKind::kParen:
      return f(static_cast<const ParenExpr*>(n)->x);
    case NodeKind::kUnary:
      return f(static_cast<const UnaryExpr*>(n)->x);
    case NodeKind::kBinary: {
      const auto* b = static_cast<const BinaryExpr*>(n);
      f(b->x);
      return f(b->y);
    }
    case NodeKind::kSelector: {
      const auto* s = static_cast<const SelectorExpr*>(n);
      f(s->x);
      return f(s->sel);
    }
    case NodeKind::kIndex: {
      const auto* s = static_cast<const IndexExpr*>(n);
      f(s->x);
      return f(s->index);
    }
    case NodeKind::kCall: {
      const auto* c = static_cast<const CallExpr*>(n);
      f(c->fun);
      return each(c->args);
    }
    case NodeKind::kAlias: {
      const auto* a = static_cast<const Alias*>(n);
      f(a->name);
      return f(a->expr);
    }
    case NodeKind::kField: {
      const auto* fd = static_cast<const Field*>(n);
      if (fd->alias() != nullptr) f(fd->alias());
      f(fd->label);
      f(fd->value);
      for (Attribute* a : fd->attrs()) f(a);
      return;
    }
    case NodeKind::kLet: {
      const auto* l = static_cast<const LetClause*>(n);
      f(l->name);
      return f(l->expr);
    }
    case NodeKind::kEllipsis:
      if (Node* t = static_cast<const Ellipsis*>(n)->type) f(t);
      return;
    case NodeKind::kComprehension: {
      const auto* c = static_cast<const Comprehension*>(n);
      each(c->clauses);
      return f(c->body);
    }
    case NodeKind::kPackage:
      return f(static_cast<const Package*>(n)->name);
    case NodeKind::kImportDecl:
      for (ImportSpec* s : static_cast<const ImportDecl*>(n)->specs) f(s);
      return;
    case NodeKind::kImportSpec: {
      const auto* s = static_cast<const ImportSpec*>(n);
      if (s->name != nullptr) f(s->name);
      return f(s->path);
    }
    case NodeKind::kFor: {
      const auto* c = static_cast<const ForClause*>(n);
      if (c->key != nullptr) f(c->key);
      f(c->value);
      return f(c->source);
    }
    case NodeKind::kIf:
      return f(static_cast<const IfClause*>(n)->cond);
  }
}

// The offset one past the last byte of a parsed node.
Offset EndOf(const Node* n);

// Attaches the file's comments to declarations, list elements and the ends
// of structs and lists (see Comment), and sets the blank-line flags of the
// declarations and comments they meet.
void AttachComments(FileData& data);

}  // namespace orvel::cue::detail
