// The builtins this evaluator provides: the predeclared functions and a few
// functions of the packages strings, list, struct and time.

#include <cstring>
#include <string>
#include <vector>

#include "base/strings.h"
#include "base/time.h"
#include "platform/cue/eval.h"

namespace orvel::cue::detail {
namespace {

using Args = std::span<const Val* const>;

const StrVal* AsStr(const Val* v) { return static_cast<const StrVal*>(v); }
const NumVal* AsNum(const Val* v) { return static_cast<const NumVal*>(v); }

// The concrete form of argument i, or a bottom when it has the wrong kind.
const Val* Want(Evaluator& ev, const Builtin& b, Args args, size_t i, VK kind, Src src,
                const char* what) {
  const Val* v = ev.Concrete(args[i], src);
  if (v->kind == VK::kBottom || v->kind == kind) return v;
  return ev.Fail(ErrCode::kEval, "%s: argument %d must be %s, not %s",
                 {Evaluator::Arg(b.name), Evaluator::Arg(static_cast<int64_t>(i + 1)),
                  Evaluator::Arg(std::string_view(what)), Evaluator::Arg(v)},
                 src);
}

const Val* WantInt(Evaluator& ev, const Builtin& b, Args args, size_t i, Src src, int64_t* out) {
  const Val* v = Want(ev, b, args, i, VK::kNum, src, "an int");
  if (v->kind == VK::kBottom) return v;
  const auto n = AsNum(v)->is_int() ? AsNum(v)->d.ToInt64() : std::nullopt;
  if (!n) {
    return ev.Fail(ErrCode::kEval, "%s: argument %d must be an int",
                   {Evaluator::Arg(b.name), Evaluator::Arg(static_cast<int64_t>(i + 1))}, src);
  }
  *out = *n;
  return v;
}

// The element vertices of a list argument, or a bottom.
const Val* WantList(Evaluator& ev, const Builtin& b, Args args, size_t i, Src src,
                    std::vector<Vertex*>* elems) {
  const Val* v = ev.Concrete(args[i], src);
  if (v->kind == VK::kBottom) return v;
  if (v->kind != VK::kVertex || !ev.ListElems(static_cast<const VertexVal*>(v)->v, elems)) {
    return ev.Fail(
        ErrCode::kEval, "%s: argument %d must be a list, not %s",
        {Evaluator::Arg(b.name), Evaluator::Arg(static_cast<int64_t>(i + 1)), Evaluator::Arg(v)},
        src);
  }
  return v;
}

bool IsASCII(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

const Val* Len(Evaluator& ev, const Builtin& b, Args args, Src src) {
  const Val* v = ev.Concrete(args[0], src);
  switch (v->kind) {
    case VK::kBottom:
      return v;
    case VK::kString:
    case VK::kBytes:
      return ev.MakeInt(static_cast<int64_t>(AsStr(v)->s.size()), src);
    case VK::kVertex: {
      Vertex* w = static_cast<const VertexVal*>(v)->v;
      std::vector<Vertex*> elems;
      if (ev.ListElems(w, &elems)) {
        if (w->x->list->closed_len < 0) {
          return ev.Fail(ErrCode::kIncomplete, "len of an open list", {}, src);
        }
        return ev.MakeInt(static_cast<int64_t>(elems.size()), src);
      }
      return ev.MakeInt(ev.FieldCount(w), src);
    }
    default:
      return ev.Fail(ErrCode::kEval, "invalid argument %s to len", {Evaluator::Arg(v)}, src);
  }
  (void)b;
}

const Val* IntOp(Evaluator& ev, const Builtin& b, Args args, Src src) {
  const Val* x = Want(ev, b, args, 0, VK::kNum, src, "an int");
  if (x->kind == VK::kBottom) return x;
  const Val* y = Want(ev, b, args, 1, VK::kNum, src, "an int");
  if (y->kind == VK::kBottom) return y;
  if (!AsNum(x)->is_int() || !AsNum(y)->is_int()) {
    return ev.Fail(ErrCode::kEval, "invalid operands %s and %s to '%s' (not ints)",
                   {Evaluator::Arg(x), Evaluator::Arg(y), Evaluator::Arg(b.name)}, src);
  }
  if (AsNum(y)->d.IsZero()) return ev.Fail(ErrCode::kEval, "division by zero", {}, src);
  const bool euclid = b.name == "div" || b.name == "mod";
  const bool quotient = b.name == "div" || b.name == "quo";
  auto r =
      quotient ? AsNum(x)->d.IntDiv(AsNum(y)->d, euclid) : AsNum(x)->d.IntRem(AsNum(y)->d, euclid);
  if (!r) return ev.Fail(ErrCode::kEval, "number out of range", {}, src);
  return ev.MakeNum(*r, true, src);
}

const Val* Special(Evaluator& ev, const Builtin& b, Args, Src src) {
  // close, and, or are handled where they are evaluated.
  return ev.Fail(ErrCode::kUnsupported, "unsupported: %s in this position",
                 {Evaluator::Arg(b.name)}, src);
}

// ---- strings

template <bool (*F)(std::string_view, std::string_view)>
const Val* StrPred(Evaluator& ev, const Builtin& b, Args args, Src src) {
  const Val* s = Want(ev, b, args, 0, VK::kString, src, "a string");
  if (s->kind == VK::kBottom) return s;
  const Val* t = Want(ev, b, args, 1, VK::kString, src, "a string");
  if (t->kind == VK::kBottom) return t;
  return ev.MakeBool(F(AsStr(s)->s, AsStr(t)->s), src);
}
bool HasPrefix(std::string_view s, std::string_view p) { return s.starts_with(p); }
bool HasSuffix(std::string_view s, std::string_view p) { return s.ends_with(p); }
bool Contains(std::string_view s, std::string_view p) {
  return s.find(p) != std::string_view::npos;
}

template <int kMode>  // 0 lower, 1 upper, 2 trim space
const Val* StrMap(Evaluator& ev, const Builtin& b, Args args, Src src) {
  const Val* s = Want(ev, b, args, 0, VK::kString, src, "a string");
  if (s->kind == VK::kBottom) return s;
  std::string_view in = AsStr(s)->s;
  if (kMode == 2) {
    auto space = [](char c) {
      return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
    };
    if (!IsASCII(in)) {
      return ev.Fail(ErrCode::kUnsupported, "unsupported: %s of non-ASCII text",
                     {Evaluator::Arg(b.name)}, src);
    }
    while (!in.empty() && space(in.front())) in.remove_prefix(1);
    while (!in.empty() && space(in.back())) in.remove_suffix(1);
    return ev.MakeString(in, src);
  }
  if (!IsASCII(in)) {
    return ev.Fail(ErrCode::kUnsupported, "unsupported: %s of non-ASCII text",
                   {Evaluator::Arg(b.name)}, src);
  }
  std::string out(in);
  for (char& c : out) {
    if (kMode == 0 && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (kMode == 1 && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return ev.MakeString(out, src);
}

template <bool kPrefix>
const Val* Trim(Evaluator& ev, const Builtin& b, Args args, Src src) {
  const Val* s = Want(ev, b, args, 0, VK::kString, src, "a string");
  if (s->kind == VK::kBottom) return s;
  const Val* t = Want(ev, b, args, 1, VK::kString, src, "a string");
  if (t->kind == VK::kBottom) return t;
  std::string_view in = AsStr(s)->s, cut = AsStr(t)->s;
  if (kPrefix && in.starts_with(cut)) in.remove_prefix(cut.size());
  if (!kPrefix && in.ends_with(cut)) in.remove_suffix(cut.size());
  return ev.MakeString(in, src);
}

const Val* Join(Evaluator& ev, const Builtin& b, Args args, Src src) {
  std::vector<Vertex*> elems;
  const Val* l = WantList(ev, b, args, 0, src, &elems);
  if (l->kind == VK::kBottom) return l;
  const Val* sep = Want(ev, b, args, 1, VK::kString, src, "a string");
  if (sep->kind == VK::kBottom) return sep;
  std::string out;
  for (size_t i = 0; i < elems.size(); ++i) {
    const Val* e = ev.Concrete(ev.MakeVertex(elems[i], src), src);
    if (e->kind == VK::kBottom) return e;
    if (e->kind != VK::kString) {
      return ev.Fail(
          ErrCode::kEval, "%s: element %d must be a string, not %s",
          {Evaluator::Arg(b.name), Evaluator::Arg(static_cast<int64_t>(i)), Evaluator::Arg(e)},
          src);
    }
    const size_t sep_size = i > 0 ? AsStr(sep)->s.size() : 0;
    if (const Val* refused = ev.RefuseString(out.size() + sep_size + AsStr(e)->s.size(), src)) {
      return refused;
    }
    if (i > 0) out.append(AsStr(sep)->s);
    out.append(AsStr(e)->s);
  }
  return ev.MakeString(out, src);
}

const Val* Split(Evaluator& ev, const Builtin& b, Args args, Src src) {
  const Val* s = Want(ev, b, args, 0, VK::kString, src, "a string");
  if (s->kind == VK::kBottom) return s;
  const Val* sep = Want(ev, b, args, 1, VK::kString, src, "a string");
  if (sep->kind == VK::kBottom) return sep;
  const std::string_view in = AsStr(s)->s, by = AsStr(sep)->s;
  if (by.empty()) {
    return ev.Fail(ErrCode::kUnsupported, "unsupported: %s with an empty separator",
                   {Evaluator::Arg(b.name)}, src);
  }
  std::vector<const Val*> parts;
  size_t start = 0;
  while (true) {
    if (parts.size() >= static_cast<size_t>(ev.limits().max_list_length)) {
      return ev.RefuseList(parts.size() + 1, src);
    }
    const size_t at = in.find(by, start);
    if (at == std::string_view::npos) {
      parts.push_back(ev.MakeString(in.substr(start), src));
      break;
    }
    parts.push_back(ev.MakeString(in.substr(start, at - start), src));
    start = at + by.size();
  }
  return ev.MakeList(parts, src);
}

const Val* Replace(Evaluator& ev, const Builtin& b, Args args, Src src) {
  const Val* s = Want(ev, b, args, 0, VK::kString, src, "a string");
  if (s->kind == VK::kBottom) return s;
  const Val* from = Want(ev, b, args, 1, VK::kString, src, "a string");
  if (from->kind == VK::kBottom) return from;
  const Val* to = Want(ev, b, args, 2, VK::kString, src, "a string");
  if (to->kind == VK::kBottom) return to;
  int64_t n = 0;
  if (const Val* nv = WantInt(ev, b, args, 3, src, &n); nv->kind == VK::kBottom) return nv;
  const std::string_view in = AsStr(s)->s, old = AsStr(from)->s, rep = AsStr(to)->s;
  if (old.empty()) {
    return ev.Fail(ErrCode::kUnsupported, "unsupported: %s of an empty string",
                   {Evaluator::Arg(b.name)}, src);
  }
  // Counted first, so that the text is built once at its final size (and
  // refused, when too long, where it would first pass the limit).
  const char* const begin = in.data();
  const char* const end = begin + in.size();
  const char* const pat = old.data();
  const size_t pat_len = old.size();
  auto next = [begin, pat, pat_len, in](const char* from) -> const char* {
    const size_t at = in.find(std::string_view(pat, pat_len), static_cast<size_t>(from - begin));
    return at == std::string_view::npos ? nullptr : begin + at;
  };
  int64_t count = 0;
  if (pat_len == 1) {
    // One byte at a time, without a call per match: texts of millions of
    // matches take no longer than their copy.
    for (const char* p = begin; p != end && (n < 0 || count < n); ++p) count += *p == *pat;
  } else {
    for (const char* at = next(begin); at != nullptr && (n < 0 || count < n);
         at = next(at + pat_len)) {
      ++count;
    }
  }
  const auto grow = static_cast<int64_t>(rep.size()) - static_cast<int64_t>(pat_len);
  const auto size_after = [&](int64_t k) { return static_cast<int64_t>(in.size()) + k * grow; };
  if (count > 0 && ev.RefuseString(static_cast<size_t>(size_after(grow > 0 ? count : 1)), src)) {
    // The size after the first replacement that passes a limit.
    int64_t lo = 1, hi = grow > 0 ? count : 1;
    while (lo < hi) {
      const int64_t mid = lo + (hi - lo) / 2;
      if (ev.RefuseString(static_cast<size_t>(size_after(mid)), src) != nullptr) {
        hi = mid;
      } else {
        lo = mid + 1;
      }
    }
    return ev.RefuseString(static_cast<size_t>(size_after(lo)), src);
  }
  return ev.MakeStringWith(static_cast<size_t>(size_after(count)), src, false, [&](char* w) {
    if (pat_len == 1) {
      const char* const r = rep.data();
      const size_t r_len = rep.size();
      int64_t left = count;
      for (const char* p = begin; p != end; ++p) {
        if (left > 0 && *p == *pat) {
          for (size_t i = 0; i < r_len; ++i) *w++ = r[i];
          --left;
        } else {
          *w++ = *p;
        }
      }
      return;
    }
    const char* from = begin;
    for (int64_t done = 0; done < count; ++done) {
      const char* at = next(from);
      std::memcpy(w, from, static_cast<size_t>(at - from));
      w += at - from;
      if (!rep.empty()) std::memcpy(w, rep.data(), rep.size());
      w += rep.size();
      from = at + pat_len;
    }
    if (from < end) std::memcpy(w, from, static_cast<size_t>(end - from));
  });
}

template <bool kMin>
const Val* Runes(Evaluator& ev, const Builtin& b, Args args, Src src) {
  const Val* s = Want(ev, b, args, 0, VK::kString, src, "a string");
  if (s->kind == VK::kBottom) return s;
  int64_t n = 0;
  if (const Val* nv = WantInt(ev, b, args, 1, src, &n); nv->kind == VK::kBottom) return nv;
  int64_t count = 0;
  const std::string_view in = AsStr(s)->s;
  for (size_t i = 0; i < in.size();) {
    i += static_cast<size_t>(base::DecodeRune(in.substr(i)).size);
    ++count;
  }
  return ev.MakeBool(kMin ? count >= n : count <= n, src);
}

// ---- list

const Val* ListContains(Evaluator& ev, const Builtin& b, Args args, Src src) {
  std::vector<Vertex*> elems;
  const Val* l = WantList(ev, b, args, 0, src, &elems);
  if (l->kind == VK::kBottom) return l;
  const Val* x = ev.Concrete(args[1], src);
  if (x->kind == VK::kBottom) return x;
  for (Vertex* e : elems) {
    const Val* v = ev.Concrete(ev.MakeVertex(e, src), src);
    if (v->kind == VK::kBottom) return v;
    if (ev.ValEqual(v, x)) return ev.MakeBool(true, src);
  }
  return ev.MakeBool(false, src);
}

template <bool kMin>
const Val* Items(Evaluator& ev, const Builtin& b, Args args, Src src) {
  std::vector<Vertex*> elems;
  const Val* l = WantList(ev, b, args, 0, src, &elems);
  if (l->kind == VK::kBottom) return l;
  int64_t n = 0;
  if (const Val* nv = WantInt(ev, b, args, 1, src, &n); nv->kind == VK::kBottom) return nv;
  const auto count = static_cast<int64_t>(elems.size());
  return ev.MakeBool(kMin ? count >= n : count <= n, src);
}

// ---- struct

template <bool kMin>
const Val* Fields(Evaluator& ev, const Builtin& b, Args args, Src src) {
  const Val* s = ev.Concrete(args[0], src);
  if (s->kind == VK::kBottom) return s;
  if (s->kind != VK::kVertex || ev.IsList(static_cast<const VertexVal*>(s)->v)) {
    return ev.Fail(ErrCode::kEval, "%s: argument 1 must be a struct, not %s",
                   {Evaluator::Arg(b.name), Evaluator::Arg(s)}, src);
  }
  int64_t n = 0;
  if (const Val* nv = WantInt(ev, b, args, 1, src, &n); nv->kind == VK::kBottom) return nv;
  const int64_t count = ev.FieldCount(static_cast<const VertexVal*>(s)->v);
  return ev.MakeBool(kMin ? count >= n : count <= n, src);
}

// ---- time

const Val* Duration(Evaluator& ev, const Builtin& b, Args args, Src src) {
  const Val* s = Want(ev, b, args, 0, VK::kString, src, "a string");
  if (s->kind == VK::kBottom) return s;
  return ev.MakeBool(base::ParseDuration(AsStr(s)->s).ok(), src);
}

constexpr KindMask kStrK = kStringKind;

const Builtin kBuiltins[] = {
    {"", "len", 1, false, 0, Len},
    {"", "close", 1, false, 0, Special},
    {"", "and", 1, false, 0, Special},
    {"", "or", 1, false, 0, Special},
    {"", "div", 2, false, 0, IntOp},
    {"", "mod", 2, false, 0, IntOp},
    {"", "quo", 2, false, 0, IntOp},
    {"", "rem", 2, false, 0, IntOp},
    {"strings", "HasPrefix", 2, true, kStrK, StrPred<HasPrefix>},
    {"strings", "HasSuffix", 2, true, kStrK, StrPred<HasSuffix>},
    {"strings", "Contains", 2, true, kStrK, StrPred<Contains>},
    {"strings", "ToLower", 1, false, 0, StrMap<0>},
    {"strings", "ToUpper", 1, false, 0, StrMap<1>},
    {"strings", "TrimSpace", 1, false, 0, StrMap<2>},
    {"strings", "TrimPrefix", 2, false, 0, Trim<true>},
    {"strings", "TrimSuffix", 2, false, 0, Trim<false>},
    {"strings", "Join", 2, false, 0, Join},
    {"strings", "Split", 2, false, 0, Split},
    {"strings", "Replace", 4, false, 0, Replace},
    {"strings", "MinRunes", 2, true, kStrK, Runes<true>},
    {"strings", "MaxRunes", 2, true, kStrK, Runes<false>},
    {"list", "Contains", 2, false, 0, ListContains},
    {"list", "MinItems", 2, true, kListKind, Items<true>},
    {"list", "MaxItems", 2, true, kListKind, Items<false>},
    {"struct", "MinFields", 2, true, kStructKind, Fields<true>},
    {"struct", "MaxFields", 2, true, kStructKind, Fields<false>},
    {"time", "Duration", 1, true, kStrK, Duration},
};

}  // namespace

const Builtin* FindBuiltin(std::string_view pkg, std::string_view name) {
  for (const Builtin& b : kBuiltins) {
    if (b.pkg == pkg && b.name == name) return &b;
  }
  return nullptr;
}

bool KnownPackage(std::string_view pkg) {
  return pkg == "strings" || pkg == "list" || pkg == "struct" || pkg == "time";
}

}  // namespace orvel::cue::detail
