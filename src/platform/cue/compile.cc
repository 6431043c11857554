#include "platform/cue/compile.h"

#include <algorithm>
#include <string>

#include "absl/container/flat_hash_map.h"
#include "platform/cue/text.h"

namespace orvel::cue::detail {
namespace {

// Longer chains of arithmetic would recurse too deep when evaluated.
constexpr int kMaxChain = 1000;

enum class NameKind : uint8_t { kField, kLet, kBinding, kImport };

struct Name {
  std::string_view name;
  NameKind kind;
  Label label;
  uint16_t slot = 0;
  std::string_view pkg;  // kImport
  size_t import_index = 0;
};

// A compile-time scope. Every scope but the imports is one frame at run
// time: a struct literal's vertex, or a frame of bindings.
struct Scope {
  Scope* up = nullptr;
  bool frame = true;
  std::vector<Name> names;

  // The first of the names called n. Scopes of many names (generated
  // configurations have tens of thousands of fields in one struct) are
  // looked up through an index, kept up with names as they are added.
  const Name* Find(std::string_view n) const {
    if (names.size() <= kScanNames) {
      for (const Name& x : names) {
        if (x.name == n) return &x;
      }
      return nullptr;
    }
    for (; indexed_ < names.size(); ++indexed_) index_.try_emplace(names[indexed_].name, indexed_);
    auto it = index_.find(n);
    return it == index_.end() ? nullptr : &names[it->second];
  }

 private:
  static constexpr size_t kScanNames = 16;
  mutable absl::flat_hash_map<std::string_view, size_t> index_;
  mutable size_t indexed_ = 0;
};

class Compiler {
 public:
  Compiler(Runtime& rt, uint16_t file, const std::vector<Name>& package_names)
      : rt_(rt), file_(file), f_(rt.file(file)), package_names_(package_names) {}

  const StructExpr* CompileFile();
  ProblemList& problems() { return problems_; }

 private:
  Src SrcOf(const Node* n) const { return Src{n->pos, file_}; }
  void Error(const Node* n, std::string format, std::vector<ProblemArg> args = {}) {
    problems_.Add(Problem::At(f_.PositionOf(n->pos), std::move(format), std::move(args)));
  }
  const Expr* Unsupported(const Node* n, std::string_view what) {
    Error(n, "unsupported: %s", {std::string(what)});
    auto* u = rt_.New<UnsupportedExpr>();
    u->src = SrcOf(n);
    u->what = rt_.Copy(what);
    return u;
  }
  const Expr* Atom(const Val* v, const Node* n) {
    auto* a = rt_.New<AtomExpr>();
    a->val = v;
    a->src = SrcOf(n);
    return a;
  }

  const Expr* CompileExpr(const Node* n, Scope* s, int chain = 0);
  const Expr* CompileIdent(const Ident* id, Scope* s);
  const Expr* CompileLiteral(const BasicLit* lit);
  const StructExpr* CompileStruct(const StructLit* st, Scope* up, Scope* prepared = nullptr);
  const Expr* CompileList(const ListLit* l, Scope* s);
  const CompX* CompileComprehension(const Comprehension* c, Scope* s);
  const Expr* CompileNary(const BinaryExpr* b, Scope* s);
  void DeclareNames(const StructLit* st, Scope* sc);

  Runtime& rt_;
  uint16_t file_;
  const File& f_;
  const std::vector<Name>& package_names_;
  std::vector<bool> imports_used_;
  std::vector<const ImportSpec*> import_specs_;
  ProblemList problems_;
};

void Compiler::DeclareNames(const StructLit* st, Scope* sc) {
  LabelTable& labels = rt_.labels();
  for (const Node* d : st->elems) {
    if (const auto* f = d->As<Field>()) {
      Label label = kNoLabel;
      if (const auto* id = f->label->As<Ident>()) {
        label = labels.FromIdent(id->name);
        if (!sc->Find(id->name)) sc->names.push_back({id->name, NameKind::kField, label});
      } else if (const auto* lit = f->label->As<BasicLit>()) {
        if (lit->lit() == LitKind::kString) label = labels.FromString(lit->value);
      }
      if (f->alias() != nullptr && label.bits != kNoLabel.bits) {
        sc->names.push_back({f->alias()->name, NameKind::kField, label});
      }
    } else if (const auto* l = d->As<LetClause>()) {
      if (!sc->Find(l->name->name)) {
        sc->names.push_back({l->name->name, NameKind::kLet, labels.NewLet(l->name->name)});
      }
    }
  }
}

const StructExpr* Compiler::CompileFile() {
  // The imports, then the file's own struct scope over the package's names.
  Scope imports;
  imports.frame = false;
  for (const ImportSpec* spec : f_.imports()) {
    const std::string_view path = spec->path->value;
    std::string_view name =
        path.substr(path.rfind('/') == std::string_view::npos ? 0 : path.rfind('/') + 1);
    if (spec->name != nullptr) name = spec->name->name;
    if (!KnownPackage(path)) {
      Error(spec, "unsupported: package %q", {std::string(path)});
      continue;
    }
    Name n{name, NameKind::kImport, kNoLabel};
    n.pkg = path;
    n.import_index = import_specs_.size();
    imports.names.push_back(n);
    import_specs_.push_back(spec);
  }
  imports_used_.assign(import_specs_.size(), false);

  Scope root;
  root.up = &imports;
  root.names = package_names_;
  // A file without a package clause shares none of its names, but sees
  // its own.
  if (f_.package() == nullptr) {
    for (const Node* d : f_.decls()) {
      const auto* f = d->As<Field>();
      const auto* id = f != nullptr ? f->label->As<Ident>() : nullptr;
      if (id != nullptr && root.Find(id->name) == nullptr) {
        root.names.push_back({id->name, NameKind::kField, rt_.labels().FromIdent(id->name)});
      }
    }
  }
  // The file's body as one struct literal.
  std::vector<Node*> body;
  for (Node* d : f_.decls()) {
    if (d->kind == NodeKind::kPackage || d->kind == NodeKind::kImportDecl) continue;
    body.push_back(d);
  }
  StructLit lit;
  lit.pos = 0;
  lit.elems = std::span<Node* const>(body);
  // Lets and aliases are the file's own.
  for (const Node* d : body) {
    if (const auto* l = d->As<LetClause>()) {
      root.names.push_back({l->name->name, NameKind::kLet, rt_.labels().NewLet(l->name->name)});
    } else if (const auto* f = d->As<Field>(); f != nullptr && f->alias() != nullptr) {
      Label label = kNoLabel;
      if (const auto* id = f->label->As<Ident>()) label = rt_.labels().FromIdent(id->name);
      if (const auto* s = f->label->As<BasicLit>()) label = rt_.labels().FromString(s->value);
      if (label.bits != kNoLabel.bits) {
        root.names.push_back({f->alias()->name, NameKind::kField, label});
      }
    }
  }
  const StructExpr* out = CompileStruct(&lit, &imports, &root);
  for (size_t i = 0; i < import_specs_.size(); ++i) {
    if (!imports_used_[i]) {
      Error(import_specs_[i], "imported and not used: %q",
            {std::string(import_specs_[i]->path->value)});
    }
  }
  return out;
}

const StructExpr* Compiler::CompileStruct(const StructLit* st, Scope* up, Scope* prepared) {
  Scope local;
  Scope* sc = prepared;
  if (sc == nullptr) {
    local.up = up;
    sc = &local;
    DeclareNames(st, sc);
  }
  auto* out = rt_.New<StructExpr>();
  out->src = SrcOf(st);
  std::vector<Decl> decls;
  std::vector<Label> labels;
  if (st->elems.empty()) out->has_fields = true;
  for (const Node* d : st->elems) {
    switch (d->kind) {
      case NodeKind::kField: {
        const auto* f = d->As<Field>();
        out->has_fields = true;
        Decl decl{};
        decl.src = SrcOf(f->label);
        if (f->constraint() == Constraint::kOptional) decl.flags |= kDeclOptional;
        if (f->constraint() == Constraint::kRequired) {
          Unsupported(f, "required field marker");
          break;
        }
        if (const auto* id = f->label->As<Ident>()) {
          decl.kind = DeclKind::kField;
          decl.label = rt_.labels().FromIdent(id->name);
        } else if (const auto* lit = f->label->As<BasicLit>()) {
          if (lit->lit() != LitKind::kString) {
            Unsupported(f->label, "label of this kind");
            break;
          }
          decl.kind = DeclKind::kField;
          decl.label = rt_.labels().FromString(lit->value);
        } else if (f->label->kind == NodeKind::kInterpolation) {
          decl.kind = DeclKind::kDynField;
          decl.label_expr = CompileExpr(f->label, sc);
          out->has_delayed = true;
        } else if (const auto* p = f->label->As<ParenExpr>()) {
          decl.kind = DeclKind::kDynField;
          decl.label_expr = CompileExpr(p->x, sc);
          out->has_delayed = true;
        } else if (const auto* l = f->label->As<ListLit>()) {
          decl.kind = DeclKind::kPattern;
          if (l->elems.size() != 1) {
            Unsupported(l, "pattern of this form");
            break;
          }
          const Node* pat = l->elems[0];
          if (const auto* a = pat->As<Alias>()) {
            decl.label_expr = CompileExpr(a->expr, sc);
            Scope bind;
            bind.up = sc;
            bind.names.push_back({a->name->name, NameKind::kBinding, kNoLabel, 0});
            decl.flags |= kDeclAlias;
            decl.value = CompileExpr(f->value, &bind);
            decls.push_back(decl);
            break;
          }
          decl.label_expr = CompileExpr(pat, sc);
        } else {
          Unsupported(f->label, "label of this kind");
          break;
        }
        if (decl.kind == DeclKind::kPattern && (decl.flags & kDeclOptional)) {
          Unsupported(f, "optional pattern constraint");
          break;
        }
        decl.value = CompileExpr(f->value, sc);
        if (decl.kind == DeclKind::kField && decl.label.kind() == LabelKind::kString) {
          labels.push_back(decl.label);
        }
        decls.push_back(decl);
        break;
      }
      case NodeKind::kLet: {
        const auto* l = d->As<LetClause>();
        const Name* n = sc->Find(l->name->name);
        Decl decl{};
        decl.kind = DeclKind::kLet;
        decl.label = n != nullptr && n->kind == NameKind::kLet ? n->label
                                                               : rt_.labels().NewLet(l->name->name);
        decl.src = SrcOf(l);
        decl.value = CompileExpr(l->expr, sc);
        decls.push_back(decl);
        break;
      }
      case NodeKind::kEllipsis: {
        const auto* e = d->As<Ellipsis>();
        out->has_fields = true;
        if (e->type != nullptr) {
          Unsupported(e, "typed ellipsis in a struct");
          break;
        }
        out->open = true;
        break;
      }
      case NodeKind::kComprehension: {
        Decl decl{};
        decl.kind = DeclKind::kComprehension;
        decl.src = SrcOf(d);
        decl.comp = CompileComprehension(d->As<Comprehension>(), sc);
        out->has_delayed = true;
        out->has_fields = true;  // what it yields are fields, even when it yields none
        decls.push_back(decl);
        break;
      }
      case NodeKind::kAttribute:
      case NodeKind::kPackage:
      case NodeKind::kImportDecl:
        break;
      default: {
        Decl decl{};
        decl.kind = DeclKind::kEmbed;
        decl.src = SrcOf(d);
        decl.value = CompileExpr(d, sc);
        decls.push_back(decl);
        break;
      }
    }
  }
  std::sort(labels.begin(), labels.end(), [](Label a, Label b) { return a.bits < b.bits; });
  labels.erase(std::unique(labels.begin(), labels.end()), labels.end());
  out->decls = rt_.CopySpan<Decl>(decls);
  out->static_labels = rt_.CopySpan<Label>(labels);
  return out;
}

const CompX* Compiler::CompileComprehension(const Comprehension* c, Scope* s) {
  auto* out = rt_.New<CompX>();
  out->src = SrcOf(c);
  std::vector<Clause> clauses;
  std::vector<std::unique_ptr<Scope>> scopes;
  Scope* cur = s;
  for (const Node* n : c->clauses) {
    Clause cl{};
    cl.src = SrcOf(n);
    if (const auto* f = n->As<ForClause>()) {
      cl.kind = ClauseKind::kFor;
      cl.expr = CompileExpr(f->source, cur);
      auto sc = std::make_unique<Scope>();
      sc->up = cur;
      uint16_t slot = 0;
      if (f->key != nullptr) {
        cl.has_key = true;
        sc->names.push_back({f->key->name, NameKind::kBinding, kNoLabel, slot++});
      }
      sc->names.push_back({f->value->name, NameKind::kBinding, kNoLabel, slot++});
      cur = sc.get();
      scopes.push_back(std::move(sc));
    } else if (const auto* i = n->As<IfClause>()) {
      cl.kind = ClauseKind::kIf;
      cl.expr = CompileExpr(i->cond, cur);
    } else if (const auto* l = n->As<LetClause>()) {
      cl.kind = ClauseKind::kLet;
      cl.expr = CompileExpr(l->expr, cur);
      cl.let_label = rt_.labels().NewLet(l->name->name);
      auto sc = std::make_unique<Scope>();
      sc->up = cur;
      sc->names.push_back({l->name->name, NameKind::kBinding, kNoLabel, 0});
      cur = sc.get();
      scopes.push_back(std::move(sc));
    } else {
      Unsupported(n, "comprehension clause");
      continue;
    }
    clauses.push_back(cl);
  }
  out->clauses = rt_.CopySpan<Clause>(clauses);
  out->body = CompileStruct(c->body, cur);
  return out;
}

const Expr* Compiler::CompileIdent(const Ident* id, Scope* s) {
  const std::string_view name = id->name;
  if (name == "_") {
    auto* t = rt_.New<Expr>(X::kTop);
    t->src = SrcOf(id);
    return t;
  }
  uint16_t up = 0;
  for (Scope* sc = s; sc != nullptr; sc = sc->up) {
    if (const Name* n = sc->Find(name)) {
      switch (n->kind) {
        case NameKind::kField:
        case NameKind::kLet: {
          auto* r = rt_.New<RefExpr>(X::kFieldRef);
          r->src = SrcOf(id);
          r->up = up;
          r->label = n->label;
          r->name = rt_.Copy(name);
          return r;
        }
        case NameKind::kBinding: {
          auto* r = rt_.New<RefExpr>(X::kBindingRef);
          r->src = SrcOf(id);
          r->up = up;
          r->slot = n->slot;
          r->name = rt_.Copy(name);
          return r;
        }
        case NameKind::kImport:
          imports_used_[n->import_index] = true;
          return Unsupported(id, "package as a value");
      }
    }
    if (sc->frame) ++up;
  }
  KindMask mask = 0;
  if (name == "int") mask = kIntKind;
  if (name == "float") mask = kFloatKind;
  if (name == "number") mask = kNumberKind;
  if (name == "string") mask = kStringKind;
  if (name == "bytes") mask = kBytesKind;
  if (name == "bool") mask = kBoolKind;
  if (mask != 0) {
    auto* v = rt_.New<Val>(VK::kType);
    v->mask = mask;
    v->src = SrcOf(id);
    return Atom(v, id);
  }
  if (const Builtin* b = FindBuiltin("", name)) {
    auto* e = rt_.New<BuiltinExpr>();
    e->src = SrcOf(id);
    e->fn = b;
    return e;
  }
  Error(id, "reference %q not found", {std::string(name)});
  auto* u = rt_.New<UnsupportedExpr>();
  u->src = SrcOf(id);
  u->what = "unresolved reference";
  return u;
}

const Expr* Compiler::CompileLiteral(const BasicLit* lit) {
  switch (lit->lit()) {
    case LitKind::kInt:
    case LitKind::kFloat: {
      bool is_int = false;
      auto d = Decimal::Parse(lit->raw, &is_int);
      if (!d) {
        Error(lit, "unsupported: number %s", {std::string(lit->raw)});
        return Unsupported(lit, "number");
      }
      auto* v = rt_.New<NumVal>();
      v->d = *d;
      if (is_int) v->flags |= kValInt;
      v->src = SrcOf(lit);
      return Atom(v, lit);
    }
    case LitKind::kString:
    case LitKind::kBytes: {
      auto* v = rt_.New<StrVal>(lit->lit() == LitKind::kString ? VK::kString : VK::kBytes);
      v->s = rt_.Copy(lit->value);
      v->src = SrcOf(lit);
      return Atom(v, lit);
    }
    case LitKind::kNull: {
      auto* v = rt_.New<Val>(VK::kNull);
      v->src = SrcOf(lit);
      return Atom(v, lit);
    }
    case LitKind::kTrue:
    case LitKind::kFalse: {
      auto* v = rt_.New<BoolVal>();
      v->b = lit->lit() == LitKind::kTrue;
      v->src = SrcOf(lit);
      return Atom(v, lit);
    }
    case LitKind::kBottom: {
      auto* err = rt_.New<ErrRec>();
      err->code = ErrCode::kEval;
      err->format = "explicit error (_|_ literal) in source";
      err->pos = SrcOf(lit);
      auto* v = rt_.New<BottomVal>();
      v->err = err;
      v->src = SrcOf(lit);
      return Atom(v, lit);
    }
  }
  return Unsupported(lit, "literal");
}

const Expr* Compiler::CompileNary(const BinaryExpr* b, Scope* s) {
  // Chains are left-deep; walk them without recursion.
  std::vector<const Node*> terms;
  const Node* n = b;
  while (true) {
    const auto* bb = n->As<BinaryExpr>();
    if (bb == nullptr || bb->op != b->op) break;
    terms.push_back(bb->y);
    n = bb->x;
  }
  terms.push_back(n);
  std::reverse(terms.begin(), terms.end());
  auto* out = rt_.New<NaryExpr>(b->op == Op::kDisjunction ? X::kDisj : X::kConj);
  out->src = SrcOf(terms[0]);
  std::vector<const Expr*> xs;
  std::unique_ptr<bool[]> defaults(new bool[terms.size()]);
  for (size_t i = 0; i < terms.size(); ++i) {
    const Node* t = terms[i];
    defaults[i] = false;
    if (b->op == Op::kDisjunction) {
      const Node* inner = t;
      while (const auto* p = inner->As<ParenExpr>()) inner = p->x;
      if (const auto* u = inner->As<UnaryExpr>(); u != nullptr && u->op == Op::kMul) {
        defaults[i] = true;
        out->has_defaults = true;
        t = u->x;
      }
    }
    xs.push_back(CompileExpr(t, s));
  }
  out->terms = rt_.CopySpan<const Expr*>(xs);
  out->defaults = rt_.CopySpan<bool>(std::span<const bool>(defaults.get(), terms.size()));
  return out;
}

const Expr* Compiler::CompileList(const ListLit* l, Scope* s) {
  auto* out = rt_.New<ListExpr>();
  out->src = SrcOf(l);
  std::vector<const Expr*> elems;
  for (const Node* e : l->elems) {
    if (const auto* el = e->As<Ellipsis>()) {
      if (el->type != nullptr) {
        out->ellipsis = CompileExpr(el->type, s);
      } else {
        auto* t = rt_.New<Expr>(X::kTop);
        t->src = SrcOf(el);
        out->ellipsis = t;
      }
      continue;
    }
    if (const auto* c = e->As<Comprehension>()) {
      auto* ce = rt_.New<CompElem>();
      ce->src = SrcOf(c);
      ce->comp = CompileComprehension(c, s);
      out->has_comprehension = true;
      elems.push_back(ce);
      continue;
    }
    if (e->kind == NodeKind::kAlias) {
      elems.push_back(Unsupported(e, "alias in a list"));
      continue;
    }
    elems.push_back(CompileExpr(e, s));
  }
  out->elems = rt_.CopySpan<const Expr*>(elems);
  return out;
}

const Expr* Compiler::CompileExpr(const Node* n, Scope* s, int chain) {
  switch (n->kind) {
    case NodeKind::kIdent:
      return CompileIdent(n->As<Ident>(), s);
    case NodeKind::kBasicLit:
      return CompileLiteral(n->As<BasicLit>());
    case NodeKind::kInterpolation: {
      const auto* in = n->As<Interpolation>();
      auto* out = rt_.New<InterpExpr>();
      out->src = SrcOf(n);
      out->bytes = in->lit() == LitKind::kBytes;
      std::vector<std::string_view> frags;
      for (std::string_view f : in->fragments) frags.push_back(rt_.Copy(f));
      std::vector<const Expr*> xs;
      for (const Node* x : in->exprs) xs.push_back(CompileExpr(x, s));
      out->frags = rt_.CopySpan<std::string_view>(frags);
      out->exprs = rt_.CopySpan<const Expr*>(xs);
      return out;
    }
    case NodeKind::kStruct:
      return CompileStruct(n->As<StructLit>(), s);
    case NodeKind::kList:
      return CompileList(n->As<ListLit>(), s);
    case NodeKind::kParen:
      return CompileExpr(n->As<ParenExpr>()->x, s, chain);
    case NodeKind::kUnary: {
      const auto* u = n->As<UnaryExpr>();
      if (u->op == Op::kMul) {
        // A default mark outside a disjunction marks nothing.
        return CompileExpr(u->x, s);
      }
      // A negative number literal is one value.
      if (u->op == Op::kSub) {
        if (const auto* lit = u->x->As<BasicLit>();
            lit != nullptr && (lit->lit() == LitKind::kInt || lit->lit() == LitKind::kFloat)) {
          const Expr* e = CompileLiteral(lit);
          if (e->kind == X::kAtom) {
            const auto* nv = static_cast<const NumVal*>(static_cast<const AtomExpr*>(e)->val);
            auto* neg = rt_.New<NumVal>();
            neg->d = nv->d.Neg();
            neg->flags = nv->flags;
            neg->src = SrcOf(u);
            return Atom(neg, u);
          }
          return e;
        }
      }
      auto* out = rt_.New<UnaryX>();
      out->src = SrcOf(n);
      out->op = u->op;
      out->x = CompileExpr(u->x, s);
      return out;
    }
    case NodeKind::kBinary: {
      const auto* b = n->As<BinaryExpr>();
      if (b->op == Op::kDisjunction || b->op == Op::kConjunction) return CompileNary(b, s);
      if (chain > kMaxChain) return Unsupported(n, "expression too long");
      auto* out = rt_.New<BinaryX>();
      out->src = SrcOf(n);
      out->op = b->op;
      out->x = CompileExpr(b->x, s, chain + 1);
      out->y = CompileExpr(b->y, s);
      return out;
    }
    case NodeKind::kSelector: {
      const auto* sel = n->As<orvel::cue::SelectorExpr>();
      std::string_view name;
      Label label;
      if (const auto* id = sel->sel->As<Ident>()) {
        name = id->name;
        label = rt_.labels().FromIdent(name);
      } else if (const auto* lit = sel->sel->As<BasicLit>()) {
        name = lit->value;
        label = rt_.labels().FromString(name);
      } else {
        return Unsupported(n, "selector of this kind");
      }
      // A package's member is a builtin.
      if (const auto* base = sel->x->As<Ident>()) {
        const Scope* sc = s;
        const Name* found = nullptr;
        for (; sc != nullptr; sc = sc->up) {
          if ((found = sc->Find(base->name)) != nullptr) break;
        }
        if (found != nullptr && found->kind == NameKind::kImport) {
          imports_used_[found->import_index] = true;
          const Builtin* b = FindBuiltin(found->pkg, name);
          if (b == nullptr) {
            Error(sel->sel, "unsupported builtin %s.%s",
                  {std::string(found->pkg), std::string(name)});
            auto* u = rt_.New<UnsupportedExpr>();
            u->src = SrcOf(sel->sel);
            u->what = "builtin";
            return u;
          }
          auto* e = rt_.New<BuiltinExpr>();
          e->src = SrcOf(n);
          e->fn = b;
          return e;
        }
      }
      auto* out = rt_.New<SelectorX>();
      out->src = SrcOf(sel->sel);
      out->x = CompileExpr(sel->x, s);
      out->sel = label;
      out->name = rt_.Copy(name);
      return out;
    }
    case NodeKind::kIndex: {
      const auto* ix = n->As<orvel::cue::IndexExpr>();
      auto* out = rt_.New<IndexX>();
      out->src = SrcOf(n);
      out->x = CompileExpr(ix->x, s);
      out->index = CompileExpr(ix->index, s);
      return out;
    }
    case NodeKind::kCall: {
      const auto* c = n->As<orvel::cue::CallExpr>();
      auto* out = rt_.New<CallX>();
      out->src = SrcOf(n);
      out->fn = CompileExpr(c->fun, s);
      std::vector<const Expr*> args;
      for (const Node* a : c->args) args.push_back(CompileExpr(a, s));
      out->args = rt_.CopySpan<const Expr*>(args);
      return out;
    }
    case NodeKind::kAlias:
      return Unsupported(n, "alias of a value");
    default:
      return Unsupported(n, "expression of this kind");
  }
}

}  // namespace

base::Result<std::vector<const StructExpr*>> CompilePackage(Runtime& rt,
                                                            std::span<const uint16_t> files) {
  // Every identifier field at the top of a file with a package clause is
  // visible in all of them.
  Scope package;
  for (uint16_t fi : files) {
    if (rt.file(fi).package() == nullptr) continue;
    for (const Node* d : rt.file(fi).decls()) {
      const auto* f = d->As<Field>();
      if (f == nullptr) continue;
      const auto* id = f->label->As<Ident>();
      if (id == nullptr) continue;
      if (package.Find(id->name) == nullptr) {
        package.names.push_back({id->name, NameKind::kField, rt.labels().FromIdent(id->name)});
      }
    }
  }
  std::vector<const StructExpr*> out;
  ProblemList problems;
  for (uint16_t fi : files) {
    Compiler c(rt, fi, package.names);
    out.push_back(c.CompileFile());
    problems.Append(c.problems());
  }
  if (!problems.empty()) return problems.ToError();
  return out;
}

}  // namespace orvel::cue::detail
