#include "platform/cue/printer.h"

#include <string>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "platform/cue/text.h"
#include "platform/cue/walk.h"

namespace orvel::cue {
namespace {

using detail::Append;
using detail::Cat;

// Width of a text as a column counts it: one per character.
size_t Width(std::string_view s) {
  size_t n = 0;
  for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

// One declaration or list element of a block, laid out before the block's
// columns are known: key, body, attributes and comment each start a column.
struct Entry {
  const Node* node = nullptr;
  std::string key;      // "label:" of a field
  std::string body;     // the value of a field, else the whole element
  std::string attrs;    // a field's attributes
  std::string comment;  // trailing comment
  bool align = false;   // the value may be aligned with its neighbours'
  int depth = 0;        // labels beyond the first, for `a: b: value`
  // Where the body, the attributes and the comment start (0: one blank
  // after what precedes them).
  size_t body_col = 0, attr_col = 0, comment_col = 0;

  bool SingleLine() const { return body.find('\n') == std::string::npos; }
  size_t BodyStart() const {
    if (key.empty()) return 0;
    return body_col > 0 ? body_col : Width(key) + 1;
  }
  size_t AttrStart() const {
    const size_t lead = BodyStart() + Width(body);
    return attr_col > 0 ? attr_col : lead + 1;
  }
  size_t CommentStart() const {
    const size_t lead = attrs.empty() ? BodyStart() + Width(body) : AttrStart() + Width(attrs);
    return comment_col > 0 ? comment_col : lead + 1;
  }
};

class Printer {
 public:
  explicit Printer(const File& file) {
    for (const Comment& c : file.comments()) {
      if (c.placement == Comment::Placement::kInside) continue;
      if (c.placement == Comment::Placement::kEnd) {
        ends_[c.node].push_back(&c);
      } else {
        attached_[c.node].push_back(&c);
      }
    }
  }

  std::string Run(const File& file) {
    std::span<Node* const> decls = file.decls();
    size_t i = 0;
    std::string out;
    bool preamble = false;
    std::vector<Node*> head;
    while (i < decls.size() &&
           (decls[i]->kind == NodeKind::kAttribute || decls[i]->kind == NodeKind::kPackage)) {
      const bool package = decls[i]->kind == NodeKind::kPackage;
      head.push_back(decls[i++]);
      if (package) break;
    }
    if (!head.empty()) {
      out.append(Block(head, 0, false, false));
      preamble = true;
    }
    while (i < decls.size() && decls[i]->kind == NodeKind::kImportDecl) {
      if (preamble) out.push_back('\n');
      Node* one[] = {decls[i++]};
      out.append(Block(one, 0, false, false));
      preamble = true;
    }
    std::span<Node* const> body = decls.subspan(i);
    if (preamble && (!body.empty() || ends_.contains(nullptr))) out.push_back('\n');
    out.append(Block(body, 0, false, false));
    // After the preamble's blank line, a first end comment needs no other.
    out.append(EndComments(nullptr, 0, !body.empty()));
    // The standard layout ends even an empty file with a line break.
    if (out.empty()) out.push_back('\n');
    return out;
  }

 private:
  static std::string Tabs(int n) { return std::string(static_cast<size_t>(n), '\t'); }

  std::span<const Comment* const> Attached(const Node* n) const {
    if (!n->Has(kFlagHasComments)) return {};
    auto it = attached_.find(n);
    if (it == attached_.end()) return {};
    return it->second;
  }
  bool HasEnd(const Node* n) const { return ends_.contains(n); }

  std::string EndComments(const Node* container, int indent, bool after_elements) const {
    std::string out;
    auto it = ends_.find(container);
    if (it == ends_.end()) return out;
    for (const Comment* c : it->second) {
      if (c->blank_before && after_elements) out.push_back('\n');
      Append(&out, Tabs(indent), c->text, "\n");
      after_elements = true;
    }
    return out;
  }

  // The lines of a block of declarations or list elements at `indent`, each
  // ending in a line break; list elements get a trailing comma.
  std::string Block(std::span<Node* const> elems, int indent, bool list, bool keep_first_blank) {
    std::vector<Entry> entries;
    entries.reserve(elems.size());
    for (const Node* e : elems) entries.push_back(MakeEntry(e, indent, list));
    Align(entries);

    std::string out;
    for (size_t n = 0; n < entries.size(); ++n) {
      const Entry& en = entries[n];
      bool started = n > 0 || keep_first_blank;
      for (const Comment* c : Attached(en.node)) {
        if (c->placement != Comment::Placement::kBefore) continue;
        if (c->blank_before && started) out.push_back('\n');
        Append(&out, Tabs(indent), c->text, "\n");
        started = true;
      }
      if (en.node->Has(kFlagBlankBefore) && started) out.push_back('\n');
      out.append(Tabs(indent));
      size_t col = 0;
      auto pad_to = [&](size_t target) {
        out.append(target > col ? target - col : 1, ' ');
        col = std::max(target, col + 1);
      };
      if (!en.key.empty()) {
        out.append(en.key);
        col = Width(en.key);
        pad_to(en.BodyStart());
      }
      out.append(en.body);
      col += Width(en.body);
      if (!en.attrs.empty()) {
        pad_to(en.AttrStart());
        out.append(en.attrs);
        col += Width(en.attrs);
      }
      if (!en.comment.empty()) {
        pad_to(en.CommentStart());
        out.append(en.comment);
      }
      out.push_back('\n');
    }
    return out;
  }

  Entry MakeEntry(const Node* e, int indent, bool list) {
    Entry en;
    en.node = e;
    if (const auto* f = e->As<Field>(); f != nullptr && !list) {
      // `a: b: c: value` aligns as one label `a: b: c:`, and only with
      // fields of the same depth.
      en.key = Label(f);
      const Field* inner = f;
      while (const Field* next = ElidedField(inner->value)) {
        en.key.append(" ").append(Label(next));
        ++en.depth;
        inner = next;
      }
      en.body = Expr(inner->value, indent);
      en.attrs = Attrs(inner);
      en.align = !IsComposite(inner->value) && !MultiLineLiteral(inner->value);
    } else {
      en.body = Expr(e, indent);
    }
    if (list) en.body.push_back(',');
    for (const Comment* c : Attached(e)) {
      if (c->placement == Comment::Placement::kAfter) en.comment = std::string(c->text);
    }
    return en;
  }

  // Fields in a run share a value column; within a run, consecutive
  // single-line entries with attributes share an attribute column, and
  // those with comments a comment column.
  void Align(std::vector<Entry>& entries) const {
    size_t i = 0;
    while (i < entries.size()) {
      size_t j = i + 1;
      if (entries[i].align) {
        while (j < entries.size() && entries[j].align && entries[j].depth == entries[i].depth &&
               !StartsRun(entries[j].node) && entries[j - 1].SingleLine()) {
          ++j;
        }
        size_t w = 0;
        for (size_t k = i; k < j; ++k) w = std::max(w, Width(entries[k].key));
        for (size_t k = i; k < j; ++k) entries[k].body_col = w + 1;
      }
      Column(
          entries, i, j, [](const Entry& e) { return !e.attrs.empty(); },
          [](const Entry& e) { return e.BodyStart() + Width(e.body); }, &Entry::attr_col);
      Column(
          entries, i, j, [](const Entry& e) { return !e.comment.empty(); },
          [](const Entry& e) {
            return e.attrs.empty() ? e.BodyStart() + Width(e.body) : e.AttrStart() + Width(e.attrs);
          },
          &Entry::comment_col);
      i = j;
    }
  }

  template <class Has, class Lead>
  static void Column(std::vector<Entry>& entries, size_t from, size_t to, Has has, Lead lead,
                     size_t Entry::*col) {
    size_t k = from;
    while (k < to) {
      if (!has(entries[k]) || !entries[k].SingleLine()) {
        ++k;
        continue;
      }
      size_t m = k, w = 0;
      while (m < to && has(entries[m]) && entries[m].SingleLine()) {
        w = std::max(w, lead(entries[m]));
        ++m;
      }
      for (size_t x = k; x < m; ++x) entries[x].*col = w + 1;
      k = m;
    }
  }

  // A multi-line string without interpolation stands apart from the
  // columns; one with interpolation ends them, like any multi-line value.
  static bool MultiLineLiteral(const Node* v) {
    const auto* b = v->As<BasicLit>();
    return b != nullptr && b->raw.find('\n') != std::string_view::npos;
  }

  // The one field of `v` when v is written `b: value` without braces; a
  // field with attributes gets its braces back.
  static const Field* ElidedField(const Node* v) {
    const auto* s = v->As<StructLit>();
    if (s == nullptr || !s->Has(kFlagElided) || s->elems.size() != 1) return nullptr;
    const auto* f = s->elems[0]->As<Field>();
    if (f == nullptr) return nullptr;
    if (!f->attrs().empty()) return nullptr;
    return f;
  }

  static std::string Attrs(const Field* f) {
    std::string out;
    for (const Attribute* a : f->attrs()) {
      if (!out.empty()) out.push_back(' ');
      out.append(a->text);
    }
    return out;
  }

  // A run of aligned fields breaks before a declaration with comments above
  // it or an empty line before it.
  bool StartsRun(const Node* n) const {
    if (n->Has(kFlagBlankBefore)) return true;
    for (const Comment* c : Attached(n)) {
      if (c->placement == Comment::Placement::kBefore) return true;
    }
    return false;
  }
  static bool IsComposite(const Node* v) {
    return v->kind == NodeKind::kStruct || v->kind == NodeKind::kList;
  }

  std::string Label(const Field* f) {
    std::string out;
    if (f->alias() != nullptr) Append(&out, f->alias()->name, "=");
    out.append(LabelExpr(f->label));
    if (f->constraint() == Constraint::kOptional) out.push_back('?');
    if (f->constraint() == Constraint::kRequired) out.push_back('!');
    out.push_back(':');
    return out;
  }

  std::string LabelExpr(const Node* label) {
    if (const auto* l = label->As<ListLit>()) {
      return Cat("[", l->elems.empty() ? "" : Expr(l->elems[0], 0), "]");
    }
    return Expr(label, 0);
  }

  std::string FieldValue(const Field* f, int indent) {
    std::string out = Expr(f->value, indent);
    for (const Attribute* a : f->attrs()) Append(&out, " ", a->text);
    return out;
  }

  // A literal as written, with CR LF line ends (which a multi-line literal
  // does not keep in its value) as LF.
  static std::string Literal(std::string_view raw) {
    std::string out(raw);
    if (raw.find('\r') == std::string_view::npos) return out;
    size_t w = 0;
    for (size_t r = 0; r < out.size(); ++r) {
      if (out[r] == '\r' && r + 1 < out.size() && out[r + 1] == '\n') continue;
      out[w++] = out[r];
    }
    out.resize(w);
    return out;
  }

  // `for` or `if` as the last name on a line needs its comma, or it would
  // read as the start of a comprehension.
  static bool KeywordLast(std::span<Node* const> elems) {
    if (elems.empty()) return false;
    const auto* id = elems.back()->As<Ident>();
    return id != nullptr && (id->name == "for" || id->name == "if");
  }

  bool Inline(const Node* container, std::span<Node* const> elems) const {
    if (!container->Has(kFlagInline) || HasEnd(container)) return false;
    for (const Node* e : elems) {
      if (e->Has(kFlagHasComments)) return false;
    }
    return true;
  }

  std::string InlineElem(const Node* e, int indent) {
    if (const auto* f = e->As<Field>()) return Cat(Label(f), " ", FieldValue(f, indent));
    return Expr(e, indent);
  }

  std::string Struct(const StructLit* s, int indent) {
    if (ElidedField(s) != nullptr) return InlineElem(s->elems[0], indent);
    if (s->elems.empty() && !HasEnd(s)) {
      // An empty struct written over two lines stays so.
      return s->pos == kNoOffset || s->Has(kFlagInline) ? "{}" : Cat("{\n", Tabs(indent), "}");
    }
    if (Inline(s, s->elems)) {
      std::string out = "{";
      for (size_t i = 0; i < s->elems.size(); ++i) {
        if (i > 0) out.append(", ");
        out.append(InlineElem(s->elems[i], indent));
      }
      if (KeywordLast(s->elems)) out.push_back(',');
      out.push_back('}');
      // An element that needs lines of its own takes the struct with it.
      if (out.find('\n') == std::string::npos) return out;
    }
    return Cat("{\n", Block(s->elems, indent + 1, false, true),
               EndComments(s, indent + 1, !s->elems.empty()), Tabs(indent), "}");
  }

  std::string List(const ListLit* l, int indent) {
    if (l->elems.empty() && !HasEnd(l)) {
      return l->pos == kNoOffset || l->Has(kFlagInline) ? "[]" : Cat("[\n", Tabs(indent), "]");
    }
    if (Inline(l, l->elems)) {
      // The standard layout sets a leading comprehension off by a blank.
      std::string out = l->elems[0]->kind == NodeKind::kComprehension ? "[ " : "[";
      for (size_t i = 0; i < l->elems.size(); ++i) {
        if (i > 0) out.append(", ");
        out.append(Expr(l->elems[i], indent));
      }
      if (KeywordLast(l->elems)) out.push_back(',');
      out.push_back(']');
      if (out.find('\n') == std::string::npos) return out;
    }
    return Cat("[\n", Block(l->elems, indent + 1, true, true),
               EndComments(l, indent + 1, !l->elems.empty()), Tabs(indent), "]");
  }

  std::string Expr(const Node* n, int indent) {
    switch (n->kind) {
      case NodeKind::kIdent:
        return std::string(n->As<Ident>()->name);
      case NodeKind::kBasicLit:
        return Literal(n->As<BasicLit>()->raw);
      case NodeKind::kInterpolation:
        return Literal(n->As<Interpolation>()->raw);
      case NodeKind::kStruct:
        return Struct(n->As<StructLit>(), indent);
      case NodeKind::kList:
        return List(n->As<ListLit>(), indent);
      case NodeKind::kParen:
        return Cat("(", Expr(n->As<ParenExpr>()->x, indent), ")");
      case NodeKind::kUnary: {
        const auto* u = n->As<UnaryExpr>();
        std::string out(OpText(u->op));
        // `!` or a bound followed by `=~` would read as another operator,
        // and `<` followed by `-` as the reserved `<-`.
        if (const auto* inner = u->x->As<UnaryExpr>();
            inner != nullptr &&
            ((inner->op == Op::kMatch &&
              (u->op == Op::kNot || u->op == Op::kLess || u->op == Op::kGreater)) ||
             (inner->op == Op::kSub && u->op == Op::kLess))) {
          out.push_back(' ');
        }
        out.append(Expr(u->x, indent));
        return out;
      }
      case NodeKind::kBinary: {
        std::vector<const BinaryExpr*> chain;
        const Node* x = n;
        while (const auto* b = x->As<BinaryExpr>()) {
          chain.push_back(b);
          x = b->x;
        }
        std::string out = Expr(x, indent);
        for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
          if ((*it)->Has(kFlagLineBreak)) {
            Append(&out, " ", OpText((*it)->op), "\n", Tabs(indent + 1),
                   Expr((*it)->y, indent + 1));
          } else {
            Append(&out, " ", OpText((*it)->op), " ", Expr((*it)->y, indent));
          }
        }
        return out;
      }
      case NodeKind::kSelector: {
        const auto* s = n->As<SelectorExpr>();
        // `1 .a` written without the blank would read as the number `1.`.
        const auto* num = s->x->As<BasicLit>();
        const bool blank =
            num != nullptr && (num->lit() == LitKind::kInt || num->lit() == LitKind::kFloat);
        return Cat(Expr(s->x, indent), blank ? " ." : ".", Expr(s->sel, indent));
      }
      case NodeKind::kIndex: {
        const auto* ix = n->As<IndexExpr>();
        return Cat(Expr(ix->x, indent), "[", Expr(ix->index, indent), "]");
      }
      case NodeKind::kCall: {
        const auto* c = n->As<CallExpr>();
        std::string out = Cat(Expr(c->fun, indent), "(");
        for (size_t i = 0; i < c->args.size(); ++i) {
          if (i > 0) out.append(", ");
          out.append(Expr(c->args[i], indent));
        }
        out.push_back(')');
        return out;
      }
      case NodeKind::kAlias: {
        const auto* a = n->As<Alias>();
        return Cat(a->name->name, "=", Expr(a->expr, indent));
      }
      case NodeKind::kField:
        return InlineElem(n, indent);
      case NodeKind::kLet: {
        const auto* l = n->As<LetClause>();
        return Cat("let ", l->name->name, " = ", Expr(l->expr, indent));
      }
      case NodeKind::kEllipsis: {
        const auto* e = n->As<Ellipsis>();
        return e->type == nullptr ? "..." : Cat("...", Expr(e->type, indent));
      }
      case NodeKind::kComprehension: {
        const auto* c = n->As<Comprehension>();
        std::string out;
        for (size_t i = 0; i < c->clauses.size(); ++i) {
          if (i > 0) {
            if (c->clauses[i]->Has(kFlagLineBreak)) {
              Append(&out, "\n", Tabs(indent));
            } else {
              out.push_back(' ');
            }
          }
          out.append(Expr(c->clauses[i], indent));
        }
        Append(&out, " ", Struct(c->body, indent));
        return out;
      }
      case NodeKind::kFor: {
        const auto* f = n->As<ForClause>();
        std::string out = "for ";
        if (f->key != nullptr) Append(&out, f->key->name, ", ");
        Append(&out, f->value->name, " in ", Expr(f->source, indent));
        return out;
      }
      case NodeKind::kIf:
        return Cat("if ", Expr(n->As<IfClause>()->cond, indent));
      case NodeKind::kAttribute:
        return std::string(n->As<Attribute>()->text);
      case NodeKind::kPackage:
        return Cat("package ", n->As<Package>()->name->name);
      case NodeKind::kImportSpec: {
        const auto* s = n->As<ImportSpec>();
        std::string out;
        if (s->name != nullptr) Append(&out, s->name->name, " ");
        out.append(s->path->raw);
        return out;
      }
      case NodeKind::kImportDecl: {
        const auto* d = n->As<ImportDecl>();
        if (!d->parenthesized && d->specs.size() == 1) {
          return Cat("import ", Expr(d->specs[0], indent));
        }
        std::vector<Node*> specs(d->specs.begin(), d->specs.end());
        return Cat("import (\n", Block(specs, indent + 1, false, true),
                   EndComments(d, indent + 1, !specs.empty()), Tabs(indent), ")");
      }
    }
    return "";
  }

  absl::flat_hash_map<const Node*, std::vector<const Comment*>> attached_;
  absl::flat_hash_map<const Node*, std::vector<const Comment*>> ends_;
};

}  // namespace

std::string Print(const File& file) { return Printer(file).Run(file); }

}  // namespace orvel::cue
