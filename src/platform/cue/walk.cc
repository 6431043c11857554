/*
 * Places a parsed file's comments on its syntax tree in a single pass. One cursor moves over the
 * comments while List, Visit and VisitOne walk the nodes, and since it never goes back, both
 * comments and nodes must come in rising offset order. Nested containers get the first claim on
 * the comments within them; the enclosing List then takes what is left, with EndOf telling it
 * where an element stops. Node positions and the comments inside interpolations must be set
 * beforehand.
 */
#include "platform/cue/walk.h"

#include <algorithm>

namespace orvel::cue::detail {

// Steps down to the node's last child until one knows its own end: a token adds its text length to
// pos, a bracketed node adds 1 to its closer's offset. It loops rather than recurses, so depth
// costs no stack. For `a + f(x)` it goes from the binary node to the call and returns rparen + 1.
Offset EndOf(const Node* n) {
  while (true) {
    switch (n->kind) {
      case NodeKind::kIdent: {
        const auto* id = static_cast<const Ident*>(n);
        return n->pos + static_cast<Offset>(id->name.size());
      }
      case NodeKind::kBasicLit:
        return n->pos + static_cast<Offset>(static_cast<const BasicLit*>(n)->raw.size());
      case NodeKind::kInterpolation:
        return n->pos + static_cast<Offset>(static_cast<const Interpolation*>(n)->raw.size());
      case NodeKind::kAttribute:
        return n->pos + static_cast<Offset>(static_cast<const Attribute*>(n)->text.size());
      case NodeKind::kStruct: {
        const auto* s = static_cast<const StructLit*>(n);
        // An elided struct with elements ends where its last element does; otherwise the closing
        // brace decides.
        if (!s->Has(kFlagElided) || s->elems.empty()) return s->rbrace + 1;
        n = s->elems.back();
        continue;
      }
      case NodeKind::kList:
        return static_cast<const ListLit*>(n)->rbrack + 1;
      case NodeKind::kParen:
        return static_cast<const ParenExpr*>(n)->rparen + 1;
      case NodeKind::kIndex:
        return static_cast<const IndexExpr*>(n)->rbrack + 1;
      case NodeKind::kCall:
        return static_cast<const CallExpr*>(n)->rparen + 1;
      case NodeKind::kUnary:
        n = static_cast<const UnaryExpr*>(n)->x;
        continue;
      case NodeKind::kBinary:
        n = static_cast<const BinaryExpr*>(n)->y;
        continue;
      case NodeKind::kSelector:
        n = static_cast<const SelectorExpr*>(n)->sel;
        continue;
      case NodeKind::kAlias:
        n = static_cast<const Alias*>(n)->expr;
        continue;
      case NodeKind::kField: {
        const auto* f = static_cast<const Field*>(n);
        // Attributes follow the value in the source, so the last one, if present, ends the field.
        n = f->attrs().empty() ? f->value : f->attrs().back();
        continue;
      }
      case NodeKind::kLet:
        n = static_cast<const LetClause*>(n)->expr;
        continue;
      case NodeKind::kEllipsis: {
        const auto* e = static_cast<const Ellipsis*>(n);
        // A bare ellipsis is just its three dots.
        if (e->type == nullptr) return n->pos + 3;
        n = e->type;
        continue;
      }
      case NodeKind::kComprehension:
        n = static_cast<const Comprehension*>(n)->body;
        continue;
      case NodeKind::kPackage:
        n = static_cast<const Package*>(n)->name;
        continue;
      case NodeKind::kImportDecl: {
        const auto* d = static_cast<const ImportDecl*>(n);
        if (d->parenthesized || d->specs.empty()) return d->rparen + 1;
        n = d->specs.back();
        continue;
      }
      case NodeKind::kImportSpec:
        n = static_cast<const ImportSpec*>(n)->path;
        continue;
      case NodeKind::kFor:
        n = static_cast<const ForClause*>(n)->source;
        continue;
      case NodeKind::kIf:
        n = static_cast<const IfClause*>(n)->cond;
        continue;
    }
    return n->pos;
  }
}

namespace {

class Attacher {
 public:
  explicit Attacher(FileData& d) : d_(d), c_(d.comments) {}

  void Run() { List(d_.decls, static_cast<Offset>(d_.source.size()) + 1, nullptr, 0); }

 private:
  // Skips the comments inside interpolations, which stay where they are.
  bool Done() {
    while (cur_ < c_.size() && c_[cur_].placement == Comment::Placement::kInside) ++cur_;
    // Test this before reading c_[cur_]: it bounds the index and also moves the cursor off
    // comments that must not be reattached.
    return cur_ >= c_.size();
  }
  int Line(Offset off) const { return d_.LineOf(off); }

  void Attach(const Node* node, Comment::Placement where, bool blank) {
    Comment& c = c_[cur_++];
    c.node = node;
    c.placement = where;
    c.blank_before = blank;
    // The file itself has no node, so comments at its end carry a null node and set no flag.
    if (node != nullptr) const_cast<Node*>(node)->flags |= kFlagHasComments;
  }

  // `open_line` is the line of the container's opening (0 for the file).
  void List(std::span<Node* const> elems, Offset end, const Node* container, int open_line) {
    int prev_line = open_line;
    for (size_t i = 0; i < elems.size() && !Done(); ++i) {
      Node* e = elems[i];
      int last = prev_line;
      bool docs = false;
      while (!Done() && c_[cur_].pos < e->pos) {
        const int line = Line(c_[cur_].pos);
        Attach(e, Comment::Placement::kBefore, last > 0 && line > last + 1);
        last = line;
        docs = true;
      }
      // With comments in between, the element's flag is measured from the last comment instead of
      // the previous element; the gap above the comments is already held in their own
      // blank_before.
      if (docs) {
        e->flags &= static_cast<uint8_t>(~kFlagBlankBefore);
        if (Line(e->pos) > last + 1) e->flags |= kFlagBlankBefore;
      }
      Visit(e);
      // Visit has to run first so that inner lists can claim their comments. What remains before
      // the element's end sits where no inner list took it, and goes to the element as a whole.
      const Offset e_end = EndOf(e);
      while (!Done() && c_[cur_].pos < e_end) Attach(e, Comment::Placement::kBefore, false);
      // e_end is one past the element, so its last byte gives the line it ends on.
      prev_line = Line(e_end - 1);
      const Offset next = i + 1 < elems.size() ? elems[i + 1]->pos : end;
      // At most one comment trails an element: it must start on the line where the element ends
      // and before the next element or the list's end.
      if (!Done() && c_[cur_].pos < next && Line(c_[cur_].pos) == prev_line) {
        Attach(e, Comment::Placement::kAfter, false);
      }
    }
    int last = prev_line;
    while (!Done() && c_[cur_].pos < end) {
      const int line = Line(c_[cur_].pos);
      Attach(container, Comment::Placement::kEnd, last > 0 && line > last + 1);
      last = line;
    }
  }

  void Visit(const Node* n) {
    // Left operands of binary chains are walked in a loop, outermost last.
    std::vector<const Node*> rights;
    // For `a | b | c` this gathers c, then b, and stops at a. Going through rights backwards then
    // visits a, b, c, the source order the cursor needs. Only right operands recurse, so a long
    // chain does not deepen the stack.
    while (n->kind == NodeKind::kBinary) {
      const auto* b = static_cast<const BinaryExpr*>(n);
      rights.push_back(b->y);
      n = b->x;
    }
    VisitOne(n);
    for (auto it = rights.rbegin(); it != rights.rend() && !Done(); ++it) Visit(*it);
  }

  void VisitOne(const Node* n) {
    if (Done()) return;
    // The parser has given an interpolation the comments in its text.
    if (n->kind == NodeKind::kInterpolation) return;
    if (const auto* s = n->As<StructLit>()) {
      // An elided struct stops at its last element, so a comment trailing that element is not
      // below this end. The inner List leaves it, and the enclosing List can attach it to the
      // outer element.
      const Offset end = s->Has(kFlagElided) ? EndOf(s) : s->rbrace;
      List(s->elems, end, s, s->Has(kFlagElided) ? 0 : Line(s->pos));
      return;
    }
    if (const auto* l = n->As<ListLit>()) {
      List(l->elems, l->rbrack, l, Line(l->pos));
      return;
    }
    if (const auto* d = n->As<ImportDecl>(); d != nullptr && d->parenthesized) {
      std::vector<Node*> specs(d->specs.begin(), d->specs.end());
      List(specs, d->rparen, d, Line(d->pos));
      return;
    }
    // Other nodes hold no comments themselves; they are only searched for containers further down.
    ForEachChild(n, [&](Node* c) { Visit(c); });
  }

  FileData& d_;
  std::vector<Comment>& c_;
  size_t cur_ = 0;
};

}  // namespace

void AttachComments(FileData& data) {
  if (data.comments.empty()) return;
  Attacher(data).Run();
}

}  // namespace orvel::cue::detail
