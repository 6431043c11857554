/*
 * Turns a parsed tree into text a test can check with a string comparison. Dump starts an empty
 * string and hands it to DumpNode, which switches on the node's kind, writes a tag or bracket
 * where the kind has one, and calls itself for the children. DumpList does this for a run of
 * children. All of them append to that one string in tree order, so nothing is built up and joined
 * afterwards.
 */
#pragma once
// For tests: a syntax tree as an S-expression, without positions, layout
// flags, comments and CR LF line ends, so that two trees compare by their
// text.
//   (field a (+ 1 (* 2 3)))

#include <string>

#include "platform/cue/ast.h"

namespace orvel::cue::test {

// Declared ahead because DumpList and DumpNode call each other.
inline void DumpNode(const Node* n, std::string& out);

// Drops a CR only when an LF follows: "a\r\nb" becomes "a\nb", while a lone CR, also one at the
// very end, is kept.
inline void AppendRaw(std::string& out, std::string_view raw) {
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '\r' && i + 1 < raw.size() && raw[i + 1] == '\n') continue;
    out.push_back(raw[i]);
  }
}

// Puts a blank before each node, so callers write no separator of their own. An empty list adds
// nothing: a list literal without elements dumps as "[ ]".
inline void DumpList(std::string& out, std::span<Node* const> nodes) {
  for (const Node* c : nodes) {
    out.push_back(' ');
    DumpNode(c, out);
  }
}

inline void DumpNode(const Node* n, std::string& out) {
  // Children can be passed on unchecked, since a null one shows up as "nil": an ellipsis with a
  // null type gives "(... nil)".
  if (n == nullptr) {
    out.append("nil");
    return;
  }
  switch (n->kind) {
    case NodeKind::kIdent:
      out.append(n->As<Ident>()->name);
      return;
    case NodeKind::kBasicLit: {
      const auto* b = n->As<BasicLit>();
      AppendRaw(out, b->raw);
      // The decoded value follows the spelling, so a mistake in unquoting shows even when the raw
      // text is right. The string "a" dumps as "a"=s<a>.
      if (b->lit() == LitKind::kString || b->lit() == LitKind::kBytes) {
        out.append("=").append(b->lit() == LitKind::kBytes ? "b" : "s").append("<");
        out.append(b->value).append(">");
      }
      return;
    }
    case NodeKind::kInterpolation: {
      const auto* in = n->As<Interpolation>();
      out.append("(interp");
      // Fragments and expressions alternate, starting with a fragment. Fragments a and b around x
      // give "(interp <a> x <b>)"; the bound check lets the last fragment stand without an
      // expression.
      for (size_t i = 0; i < in->fragments.size(); ++i) {
        out.append(" <").append(in->fragments[i]).append(">");
        if (i < in->exprs.size()) {
          out.push_back(' ');
          DumpNode(in->exprs[i], out);
        }
      }
      out.push_back(')');
      return;
    }
    case NodeKind::kStruct:
      out.append("{");
      DumpList(out, n->As<StructLit>()->elems);
      out.append(" }");
      return;
    case NodeKind::kList:
      out.append("[");
      DumpList(out, n->As<ListLit>()->elems);
      out.append(" ]");
      return;
    case NodeKind::kParen:
      out.append("(paren ");
      DumpNode(n->As<ParenExpr>()->x, out);
      out.push_back(')');
      return;
    case NodeKind::kUnary: {
      const auto* u = n->As<UnaryExpr>();
      // The "u" keeps a unary operator apart from a binary one with the same sign.
      out.append("(u").append(OpText(u->op)).push_back(' ');
      DumpNode(u->x, out);
      out.push_back(')');
      return;
    }
    case NodeKind::kBinary: {
      const auto* b = n->As<BinaryExpr>();
      out.append("(").append(OpText(b->op)).push_back(' ');
      DumpNode(b->x, out);
      out.push_back(' ');
      DumpNode(b->y, out);
      out.push_back(')');
      return;
    }
    case NodeKind::kSelector: {
      const auto* s = n->As<SelectorExpr>();
      out.append("(. ");
      DumpNode(s->x, out);
      out.push_back(' ');
      DumpNode(s->sel, out);
      out.push_back(')');
      return;
    }
    case NodeKind::kIndex: {
      const auto* s = n->As<IndexExpr>();
      out.append("(index ");
      DumpNode(s->x, out);
      out.push_back(' ');
      DumpNode(s->index, out);
      out.push_back(')');
      return;
    }
    case NodeKind::kCall: {
      const auto* c = n->As<CallExpr>();
      out.append("(call ");
      DumpNode(c->fun, out);
      // A call without arguments closes right after the function, as in "(call f)".
      DumpList(out, c->args);
      out.push_back(')');
      return;
    }
    case NodeKind::kAlias: {
      const auto* a = n->As<Alias>();
      out.append("(alias ").append(a->name->name).push_back(' ');
      DumpNode(a->expr, out);
      out.push_back(')');
      return;
    }
    case NodeKind::kField: {
      const auto* f = n->As<Field>();
      out.append("(field ");
      // The alias, then the label, then the constraint mark are joined without blanks: "(field
      // X=a? 1)".
      if (f->alias() != nullptr) out.append(f->alias()->name).append("=");
      DumpNode(f->label, out);
      if (f->constraint() == Constraint::kOptional) out.push_back('?');
      if (f->constraint() == Constraint::kRequired) out.push_back('!');
      out.push_back(' ');
      DumpNode(f->value, out);
      for (const Attribute* a : f->attrs()) out.append(" ").append(a->text);
      out.push_back(')');
      return;
    }
    case NodeKind::kLet: {
      const auto* l = n->As<LetClause>();
      out.append("(let ").append(l->name->name).push_back(' ');
      DumpNode(l->expr, out);
      out.push_back(')');
      return;
    }
    case NodeKind::kEllipsis:
      out.append("(... ");
      DumpNode(n->As<Ellipsis>()->type, out);
      out.push_back(')');
      return;
    case NodeKind::kComprehension: {
      const auto* c = n->As<Comprehension>();
      out.append("(comp");
      DumpList(out, c->clauses);
      out.push_back(' ');
      DumpNode(c->body, out);
      out.push_back(')');
      return;
    }
    case NodeKind::kFor: {
      const auto* f = n->As<ForClause>();
      out.append("(for ");
      // The key may be null, and the value name must not be: "(for k,v src)" against "(for v
      // src)".
      if (f->key != nullptr) out.append(f->key->name).append(",");
      out.append(f->value->name).push_back(' ');
      DumpNode(f->source, out);
      out.push_back(')');
      return;
    }
    case NodeKind::kIf:
      out.append("(if ");
      DumpNode(n->As<IfClause>()->cond, out);
      out.push_back(')');
      return;
    case NodeKind::kAttribute:
      out.append(n->As<Attribute>()->text);
      return;
    case NodeKind::kPackage:
      out.append("(package ").append(n->As<Package>()->name->name).push_back(')');
      return;
    case NodeKind::kImportDecl:
      out.append("(import");
      // These are ImportSpec pointers, which DumpList's span of Node pointers cannot take, hence a
      // loop of its own.
      for (const ImportSpec* s : n->As<ImportDecl>()->specs) {
        out.push_back(' ');
        DumpNode(s, out);
      }
      out.push_back(')');
      return;
    case NodeKind::kImportSpec: {
      const auto* s = n->As<ImportSpec>();
      if (s->name != nullptr) out.append(s->name->name).push_back('=');
      DumpNode(s->path, out);
      return;
    }
  }
}

// The file's declarations, one per line.
inline std::string Dump(const File& file) {
  std::string out;
  for (const Node* d : file.decls()) {
    // Each declaration ends in a line break, so a file without declarations dumps as an empty
    // string.
    DumpNode(d, out);
    out.push_back('\n');
  }
  return out;
}

// One expression or declaration.
inline std::string Dump(const Node* n) {
  // A null node gives "nil", and no line break is added.
  std::string out;
  DumpNode(n, out);
  return out;
}

}  // namespace orvel::cue::test
