/*
 * Gives the operator tables, the read side of a parsed or built tree, and the code that builds
 * trees by hand. File and Builder each hold one FileData, which owns the arena, the declaration
 * list, the comments and the line table. Builder methods allocate nodes in that arena and copy
 * text and child lists into it, so arguments may die after the call. Finish stores the top-level
 * declarations and moves the FileData into a File, whose accessors then read it without changing
 * it.
 */
#include "platform/cue/ast.h"

#include <algorithm>
#include <cmath>

#include "base/strconv.h"
#include "base/strings.h"
#include "platform/cue/file_data.h"
#include "platform/cue/quote.h"
#include "platform/cue/scanner.h"
#include "platform/cue/text.h"

namespace orvel::cue {

std::string_view OpText(Op op) {
  switch (op) {
    case Op::kDisjunction:
      return "|";
    case Op::kConjunction:
      return "&";
    case Op::kOr:
      return "||";
    case Op::kAnd:
      return "&&";
    case Op::kEqual:
      return "==";
    case Op::kNotEqual:
      return "!=";
    case Op::kLess:
      return "<";
    case Op::kLessEqual:
      return "<=";
    case Op::kGreater:
      return ">";
    case Op::kGreaterEqual:
      return ">=";
    case Op::kMatch:
      return "=~";
    case Op::kNotMatch:
      return "!~";
    case Op::kAdd:
      return "+";
    case Op::kSub:
      return "-";
    case Op::kMul:
      return "*";
    case Op::kDiv:
      return "/";
    case Op::kNot:
      return "!";
  }
  // Each enumerator returns inside the switch, so only a value cast from outside the enum gets
  // here.
  return "?";
}

int OpPrecedence(Op op) {
  switch (op) {
    case Op::kDisjunction:
      return 1;
    case Op::kConjunction:
      return 2;
    case Op::kOr:
      return 3;
    case Op::kAnd:
      return 4;
    case Op::kEqual:
    case Op::kNotEqual:
    case Op::kLess:
    case Op::kLessEqual:
    case Op::kGreater:
    case Op::kGreaterEqual:
    case Op::kMatch:
    case Op::kNotMatch:
      return 5;
    case Op::kAdd:
    case Op::kSub:
      return 6;
    case Op::kMul:
    case Op::kDiv:
      return 7;
    case Op::kNot:
      // A purely unary operator has no binding strength; 0 ranks it below every binary one.
      return 0;
  }
  return 0;
}

int detail::FileData::LineOf(Offset offset) const {
  auto it = std::upper_bound(line_starts.begin(), line_starts.end(), offset);
  return static_cast<int>(it - line_starts.begin());
}

File::File(std::unique_ptr<detail::FileData> data) : data_(std::move(data)) {}
// The special members are defaulted here because the header only forward-declares FileData, and
// unique_ptr needs the complete type to delete it.
File::File(File&&) noexcept = default;
File& File::operator=(File&&) noexcept = default;
File::~File() = default;

const std::string& File::filename() const { return data_->filename; }
std::string_view File::source() const { return data_->source; }
std::span<Node* const> File::decls() const { return data_->decls; }
std::span<const Comment> File::comments() const { return data_->comments; }

const Package* File::package() const {
  for (const Node* d : data_->decls) {
    if (const auto* p = d->As<Package>()) return p;
    // Only attributes may stand before the package clause, so any other declaration ends the
    // search.
    if (d->kind != NodeKind::kAttribute) break;
  }
  return nullptr;
}

std::vector<const ImportSpec*> File::imports() const {
  std::vector<const ImportSpec*> out;
  for (const Node* d : data_->decls) {
    if (const auto* imp = d->As<ImportDecl>()) {
      out.insert(out.end(), imp->specs.begin(), imp->specs.end());
    }
  }
  return out;
}

std::vector<const Comment*> File::CommentsOf(const Node* node) const {
  std::vector<const Comment*> out;
  // The flag spares nodes without comments a scan of the whole list. A null node has no flag to
  // test and selects the comments attached to the file itself.
  if (node != nullptr && !node->Has(kFlagHasComments)) return out;
  for (const Comment& c : data_->comments) {
    if (c.node == node) out.push_back(&c);
  }
  return out;
}

Position File::PositionOf(Offset offset) const {
  Position p;
  p.filename = data_->filename;
  if (offset == kNoOffset) return p;
  const int line = data_->LineOf(offset);
  p.line = line;
  p.column = static_cast<int>(offset - data_->line_starts[line - 1]) + 1;
  p.offset = offset;
  return p;
}

namespace {

bool IsPlainIdentifier(std::string_view name) {
  // These prefixes would make the label a hidden field or a definition rather than a regular
  // field, so such names end up quoted. An underscore later in the name is still accepted below.
  if (name.empty() || name.starts_with("_") || name.starts_with("#")) return false;
  static constexpr std::string_view kKeywords[] = {"package", "import", "for",  "in",   "if",
                                                   "let",     "null",   "true", "false"};
  for (std::string_view k : kKeywords) {
    if (name == k) return false;
  }
  size_t i = 0;
  bool first = true;
  while (i < name.size()) {
    const base::DecodedRune d = base::DecodeRune(name.substr(i));
    const char32_t r = d.rune;
    const bool letter = (r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z') || r == '_' || r == '$' ||
                        (r >= 0x80 && d.size > 1 && detail::IsUnicodeLetter(r));
    const bool digit =
        (r >= '0' && r <= '9') || (r >= 0x80 && d.size > 1 && detail::IsUnicodeDigit(r));
    // A digit is refused only in first place: a1 is plain, 1a is not.
    if (!(letter || (!first && digit))) return false;
    first = false;
    i += static_cast<size_t>(d.size);
  }
  return true;
}

}  // namespace

Builder::Builder(std::string filename) : data_(std::make_unique<detail::FileData>()) {
  data_->filename = std::move(filename);
}
Builder::~Builder() = default;

Ident* Builder::NewIdent(std::string_view name) {
  auto* id = data_->arena.New<Ident>();
  id->name = data_->arena.CopyString(name);
  return id;
}

BasicLit* Builder::NewString(std::string_view value) {
  auto* lit = data_->arena.New<BasicLit>();
  lit->set_lit(LitKind::kString);
  lit->raw = data_->arena.CopyString(QuoteString(value));
  // Decoded content is kept valid UTF-8, so it can differ from the argument when that holds
  // invalid bytes.
  lit->value = base::ValidUTF8(value) ? data_->arena.CopyString(value)
                                      : data_->arena.CopyString(base::ToValidUTF8(value));
  return lit;
}

Node* Builder::NewInt(int64_t value) {
  auto* lit = data_->arena.New<BasicLit>();
  lit->set_lit(LitKind::kInt);
  // Negating in unsigned arithmetic keeps the smallest int64_t defined: it yields
  // 9223372036854775808, which the signed type cannot hold.
  const uint64_t magnitude = value < 0 ? 0 - static_cast<uint64_t>(value) : value;
  lit->raw = data_->arena.CopyString(std::to_string(magnitude));
  return value < 0 ? Negate(lit) : lit;
}

Node* Builder::NewFloat(double value) {
  auto* lit = data_->arena.New<BasicLit>();
  lit->set_lit(LitKind::kFloat);
  std::string text = base::FormatFloatG(std::fabs(value));
  // Without a point or exponent the text would read back as an integer, so 3 becomes 3.0 while
  // 1e+21 stays as it is.
  if (text.find_first_of(".e") == std::string::npos) text.append(".0");
  lit->raw = data_->arena.CopyString(text);
  // The sign bit also catches negative zero, which a comparison with 0 would miss; it becomes the
  // negation of 0.0.
  return std::signbit(value) ? Negate(lit) : lit;
}

Node* Builder::Negate(Node* x) {
  auto* u = data_->arena.New<UnaryExpr>();
  u->op = Op::kSub;
  u->x = x;
  return u;
}

BasicLit* Builder::NewBool(bool value) {
  auto* lit = data_->arena.New<BasicLit>();
  lit->set_lit(value ? LitKind::kTrue : LitKind::kFalse);
  lit->raw = value ? "true" : "false";
  return lit;
}

Node* Builder::NewLabel(std::string_view name) {
  if (IsPlainIdentifier(name)) return NewIdent(name);
  return NewString(name);
}

Field* Builder::NewField(Node* label, Node* value) {
  auto* f = data_->arena.New<Field>();
  f->label = label;
  f->value = value;
  return f;
}

StructLit* Builder::NewStruct(std::span<Node* const> elems) {
  auto* s = data_->arena.New<StructLit>();
  // Only the array of pointers is copied. The nodes are shared, so they must come from this same
  // Builder to live as long as the File.
  s->elems = data_->arena.CopyArray<Node*>(elems);
  return s;
}

ListLit* Builder::NewList(std::span<Node* const> elems) {
  auto* l = data_->arena.New<ListLit>();
  l->elems = data_->arena.CopyArray<Node*>(elems);
  bool scalars = true;
  for (const Node* e : elems) {
    // A negative number is a UnaryExpr, so a list such as 1, -2 does not count as scalar. An empty
    // list does, and is flagged inline.
    scalars = scalars && (e->kind == NodeKind::kBasicLit || e->kind == NodeKind::kIdent);
  }
  if (scalars) l->flags |= kFlagInline;
  return l;
}

File Builder::Finish(std::span<Node* const> decls) && {
  data_->decls = data_->arena.CopyArray<Node*>(decls);
  // Moving data_ out leaves the Builder without an arena, so no node can be made after this.
  return detail::FileData::MakeFile(std::move(data_));
}

}  // namespace orvel::cue
