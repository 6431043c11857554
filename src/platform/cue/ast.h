#pragma once
// The syntax tree of one CUE source file.
//
// Nodes are plain structs allocated in an arena that their File owns: every
// pointer, span and string view reached from a File stays valid as long as
// the File does (moving the File keeps them valid) and nothing is freed one
// by one. A node records the byte offset of its first character; the File
// turns offsets into line and column through its line table. ParseFile
// (platform/cue/parser.h) makes Files from text; a Builder makes them from
// code, with nodes that have no source and carry kNoOffset.
//
// A File is read-only once made and may be read from several threads.

#include <cstdint>
#include <initializer_list>
#include <limits>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/cue/problem.h"

namespace orvel::cue {

using Offset = uint32_t;
inline constexpr Offset kNoOffset = std::numeric_limits<Offset>::max();

enum class NodeKind : uint8_t {
  // Expressions.
  kIdent,
  kBasicLit,
  kInterpolation,
  kStruct,
  kList,
  kParen,
  kUnary,
  kBinary,
  kSelector,
  kIndex,
  kCall,
  kAlias,
  // Declarations of a struct or a file, and elements of a list. Any
  // expression in a declaration list is an embedding.
  kField,
  kLet,
  kEllipsis,
  kComprehension,
  kAttribute,
  kPackage,
  kImportDecl,
  kImportSpec,
  // Clauses of a comprehension (besides kLet).
  kFor,
  kIf,
};

// Operators of unary and binary expressions.
enum class Op : uint8_t {
  kDisjunction,   // |
  kConjunction,   // &
  kOr,            // ||
  kAnd,           // &&
  kEqual,         // ==
  kNotEqual,      // !=
  kLess,          // <
  kLessEqual,     // <=
  kGreater,       // >
  kGreaterEqual,  // >=
  kMatch,         // =~
  kNotMatch,      // !~
  kAdd,           // +
  kSub,           // -
  kMul,           // * (as a unary operator: the default mark)
  kDiv,           // /
  kNot,           // !
};

// The operator's text, "|" ... "!".
std::string_view OpText(Op op);
// Binding strength of a binary operator: 1 for | up to 7 for * and /.
int OpPrecedence(Op op);

enum class LitKind : uint8_t { kInt, kFloat, kString, kBytes, kNull, kTrue, kFalse, kBottom };

// Marker of a field: `a: x`, `a?: x`, `a!: x`.
enum class Constraint : uint8_t { kNone, kOptional, kRequired };

// Bits of Node::flags.
inline constexpr uint8_t kFlagBlankBefore = 1 << 0;  // an empty line precedes the declaration
inline constexpr uint8_t kFlagHasComments = 1 << 1;  // comments are attached (File::CommentsOf)
inline constexpr uint8_t kFlagInline = 1 << 2;       // struct or list written on one line
inline constexpr uint8_t kFlagElided = 1 << 3;       // struct of `a: b: c` written without braces
inline constexpr uint8_t kFlagLineBreak = 1 << 4;    // a binary operator ends its line, or a
                                                     // comprehension clause starts one

struct Node {
  NodeKind kind;
  uint8_t flags = 0;
  // A small value of the node's own (a literal's kind, a field's marker),
  // kept here to keep nodes small; read it through the node's accessor.
  uint8_t aux = 0;
  Offset pos = kNoOffset;  // offset of the first character

  bool Has(uint8_t flag) const { return (flags & flag) != 0; }
  // The node as T, or null when it is of another kind.
  template <class T>
  const T* As() const {
    return kind == T::kKind ? static_cast<const T*>(this) : nullptr;
  }
  template <class T>
  T* As() {
    return kind == T::kKind ? static_cast<T*>(this) : nullptr;
  }

 protected:
  explicit Node(NodeKind k) : kind(k) {}
};

// An identifier, also `_`, `#Def`, `_hidden`, `_#hidden` and the keywords
// used as labels or names.
struct Ident : Node {
  static constexpr NodeKind kKind = NodeKind::kIdent;
  Ident() : Node(kKind) {}
  std::string_view name;
};

// A literal without interpolation. `raw` is the text as written (for strings
// with quotes and escapes); `value` is the decoded content of a string or
// bytes literal and empty for the other kinds.
struct BasicLit : Node {
  static constexpr NodeKind kKind = NodeKind::kBasicLit;
  BasicLit() : Node(kKind) {}
  LitKind lit() const { return static_cast<LitKind>(aux); }
  void set_lit(LitKind k) { aux = static_cast<uint8_t>(k); }
  std::string_view raw;
  std::string_view value;
};

// A string or bytes literal with `\(expr)` parts: `fragments` holds the
// decoded text around the expressions (one more than `exprs`), `raw` the
// literal as written.
struct Interpolation : Node {
  static constexpr NodeKind kKind = NodeKind::kInterpolation;
  Interpolation() : Node(kKind) {}
  LitKind lit() const { return static_cast<LitKind>(aux); }  // kString or kBytes
  void set_lit(LitKind k) { aux = static_cast<uint8_t>(k); }
  std::string_view raw;
  std::span<const std::string_view> fragments;
  std::span<Node* const> exprs;
};

// `{ decls }`. Elements are declarations: Field, Let, Ellipsis,
// Comprehension, Attribute, or an expression (an embedding).
struct StructLit : Node {
  static constexpr NodeKind kKind = NodeKind::kStruct;
  StructLit() : Node(kKind) {}
  std::span<Node* const> elems;
  Offset rbrace = kNoOffset;
};

// `[ elems ]`. Elements are expressions, comprehensions and, last, an
// Ellipsis.
struct ListLit : Node {
  static constexpr NodeKind kKind = NodeKind::kList;
  ListLit() : Node(kKind) {}
  std::span<Node* const> elems;
  Offset rbrack = kNoOffset;
};

struct ParenExpr : Node {
  static constexpr NodeKind kKind = NodeKind::kParen;
  ParenExpr() : Node(kKind) {}
  Node* x = nullptr;
  Offset rparen = kNoOffset;
};

// `-x`, `!x`, `*x` (default), and the bounds `>=x`, `!=x`, `=~x` ...
struct UnaryExpr : Node {
  static constexpr NodeKind kKind = NodeKind::kUnary;
  UnaryExpr() : Node(kKind) {}
  Op op = Op::kSub;
  Node* x = nullptr;
};

struct BinaryExpr : Node {
  static constexpr NodeKind kKind = NodeKind::kBinary;
  BinaryExpr() : Node(kKind) {}
  Op op = Op::kAdd;
  Offset op_pos = kNoOffset;
  Node* x = nullptr;
  Node* y = nullptr;
};

// `x.sel`; sel is an Ident or a string BasicLit.
struct SelectorExpr : Node {
  static constexpr NodeKind kKind = NodeKind::kSelector;
  SelectorExpr() : Node(kKind) {}
  Node* x = nullptr;
  Node* sel = nullptr;
};

struct IndexExpr : Node {
  static constexpr NodeKind kKind = NodeKind::kIndex;
  IndexExpr() : Node(kKind) {}
  Node* x = nullptr;
  Node* index = nullptr;
  Offset rbrack = kNoOffset;
};

struct CallExpr : Node {
  static constexpr NodeKind kKind = NodeKind::kCall;
  CallExpr() : Node(kKind) {}
  Node* fun = nullptr;
  std::span<Node* const> args;
  Offset rparen = kNoOffset;
};

// `X=expr`: a value alias, and the name of a pattern constraint `[X=expr]`.
struct Alias : Node {
  static constexpr NodeKind kKind = NodeKind::kAlias;
  Alias() : Node(kKind) {}
  Ident* name = nullptr;
  Node* expr = nullptr;
};

struct Attribute : Node {
  static constexpr NodeKind kKind = NodeKind::kAttribute;
  Attribute() : Node(kKind) {}
  std::string_view text;  // "@name(body)" as written
  std::string_view name;
  std::string_view body;  // between the parentheses
};

// What few fields have: an alias and attributes.
struct FieldExtra {
  Ident* alias = nullptr;  // `X=label: value`
  std::span<Attribute* const> attrs;
};

// `label: value`. The label is an Ident, a string BasicLit, an
// Interpolation, a ParenExpr (a dynamic label `(expr)`) or a ListLit of one
// element (a pattern constraint `[expr]`, the element possibly an Alias).
// `a: b: 1` is a field whose value is a StructLit flagged kFlagElided.
struct Field : Node {
  static constexpr NodeKind kKind = NodeKind::kField;
  Field() : Node(kKind) {}
  Constraint constraint() const { return static_cast<Constraint>(aux); }
  void set_constraint(Constraint c) { aux = static_cast<uint8_t>(c); }
  // The alias, or null.
  Ident* alias() const { return extra == nullptr ? nullptr : extra->alias; }
  std::span<Attribute* const> attrs() const {
    return extra == nullptr ? std::span<Attribute* const>() : extra->attrs;
  }

  Node* label = nullptr;
  Node* value = nullptr;
  FieldExtra* extra = nullptr;  // null when there is neither alias nor attribute
};

// `let name = expr`, as a declaration and as a comprehension clause.
struct LetClause : Node {
  static constexpr NodeKind kKind = NodeKind::kLet;
  LetClause() : Node(kKind) {}
  Ident* name = nullptr;
  Node* expr = nullptr;
};

// `...` or `...T`.
struct Ellipsis : Node {
  static constexpr NodeKind kKind = NodeKind::kEllipsis;
  Ellipsis() : Node(kKind) {}
  Node* type = nullptr;
};

// `for key, value in source`; key is null when only a value is named.
struct ForClause : Node {
  static constexpr NodeKind kKind = NodeKind::kFor;
  ForClause() : Node(kKind) {}
  Ident* key = nullptr;
  Ident* value = nullptr;
  Node* source = nullptr;
};

struct IfClause : Node {
  static constexpr NodeKind kKind = NodeKind::kIf;
  IfClause() : Node(kKind) {}
  Node* cond = nullptr;
};

// Clauses (ForClause, IfClause, LetClause; the first a for or an if) and the
// struct they produce.
struct Comprehension : Node {
  static constexpr NodeKind kKind = NodeKind::kComprehension;
  Comprehension() : Node(kKind) {}
  std::span<Node* const> clauses;
  StructLit* body = nullptr;
};

struct Package : Node {
  static constexpr NodeKind kKind = NodeKind::kPackage;
  Package() : Node(kKind) {}
  Ident* name = nullptr;
};

// `name "path"`; name is null when the import is not renamed.
struct ImportSpec : Node {
  static constexpr NodeKind kKind = NodeKind::kImportSpec;
  ImportSpec() : Node(kKind) {}
  Ident* name = nullptr;
  BasicLit* path = nullptr;
};

// `import "a"` or `import ( ... )`.
struct ImportDecl : Node {
  static constexpr NodeKind kKind = NodeKind::kImportDecl;
  ImportDecl() : Node(kKind) {}
  bool parenthesized = false;
  std::span<ImportSpec* const> specs;
  Offset rparen = kNoOffset;
};

// A `//` comment. `placement` says where it stands relative to `node`: on
// the lines before it, after it on its last line, at the end (kEnd) of the
// struct, list or file that `node` is (null for the file), or inside the
// interpolation `node`, whose text holds it.
struct Comment {
  enum class Placement : uint8_t { kBefore, kAfter, kEnd, kInside };
  Offset pos = kNoOffset;
  std::string_view text;  // from "//" to the end of the line
  const Node* node = nullptr;
  Placement placement = Placement::kBefore;
  bool blank_before = false;  // an empty line precedes the comment
};

namespace detail {
struct FileData;
}

class File {
 public:
  File(File&&) noexcept;
  File& operator=(File&&) noexcept;
  ~File();

  const std::string& filename() const;
  // The text the file was parsed from; empty for a built file.
  std::string_view source() const;

  // The declarations in source order: attributes, the package clause and
  // import declarations first when present, then the body.
  std::span<Node* const> decls() const;
  // The package clause, or null.
  const Package* package() const;
  // Every import spec of every import declaration, in order.
  std::vector<const ImportSpec*> imports() const;

  // Every comment in source order, and those attached to one node.
  std::span<const Comment> comments() const;
  std::vector<const Comment*> CommentsOf(const Node* node) const;

  // The position of an offset into this file's source; only the file name
  // for kNoOffset.
  Position PositionOf(Offset offset) const;

 private:
  friend class Builder;
  friend struct detail::FileData;
  explicit File(std::unique_ptr<detail::FileData> data);
  std::unique_ptr<detail::FileData> data_;
};

// Makes a File from code, for printing. Nodes made by one Builder belong to
// the File it finishes; the Builder is spent by Finish.
class Builder {
 public:
  explicit Builder(std::string filename = "");
  Builder(const Builder&) = delete;
  Builder& operator=(const Builder&) = delete;
  ~Builder();

  Ident* NewIdent(std::string_view name);
  // A double-quoted string holding `value` (which should be valid UTF-8;
  // invalid bytes become U+FFFD).
  BasicLit* NewString(std::string_view value);
  // Negative numbers are the negation of a literal, as parsing makes them.
  Node* NewInt(int64_t value);
  // The shortest decimal that reads back as `value`, always with a point or
  // an exponent. Precondition: value is finite.
  Node* NewFloat(double value);
  BasicLit* NewBool(bool value);
  // A label that names the field `name` as a regular field: an identifier
  // when `name` is a plain one (no `#` or `_` prefix, not a keyword), a
  // quoted string otherwise.
  Node* NewLabel(std::string_view name);
  Field* NewField(Node* label, Node* value);
  StructLit* NewStruct(std::span<Node* const> elems);
  StructLit* NewStruct(std::initializer_list<Node*> elems) { return NewStruct(std::span(elems)); }
  // Printed on one line when every element is a literal or an identifier,
  // one element per line otherwise.
  ListLit* NewList(std::span<Node* const> elems);
  ListLit* NewList(std::initializer_list<Node*> elems) { return NewList(std::span(elems)); }

  File Finish(std::span<Node* const> decls) &&;
  File Finish(std::initializer_list<Node*> decls) && {
    return std::move(*this).Finish(std::span(decls));
  }

 private:
  Node* Negate(Node* x);
  std::unique_ptr<detail::FileData> data_;
};

}  // namespace orvel::cue
