/*
 * Parses template text into a tree of text, print, if and range nodes. ParseList asks Next for a
 * stretch of text and the action after it; Next has the action split into tokens by Lex and
 * classified by Interpret. Nesting follows the C++ call stack: ParseIf, ParseRange and ParseElse
 * call ParseList for their bodies and then judge the action that stopped it. They share the read
 * position and a flag that carries a trim marker over to the next text. The first error ends the
 * parse, with the line and column worked out from a byte offset.
 */
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "base/strings.h"
#include "platform/template/template.h"
#include "platform/template/tree.h"

namespace orvel::tmpl {
namespace {

using detail::Branch;
using detail::Command;
using detail::Node;
using detail::Operand;
using detail::Pos;
using detail::Sv;
using detail::Tree;

// Deeper nesting of if and range is refused so that parsing, rendering and
// freeing a hostile template cannot exhaust the stack.
constexpr int kMaxDepth = 100;

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
// Names are ASCII only. A byte outside that range ends a name, and Lex then reports it as a bad
// character.
bool IsIdentStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsIdentChar(char c) { return IsIdentStart(c) || IsDigit(c); }

// Gives -1 for anything but a hex digit. The caller also compares the result with its base, which
// is how "8" is refused in an octal escape.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string_view TrimLeftSpace(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && IsSpace(s[i])) ++i;
  return s.substr(i);
}

std::string_view TrimRightSpace(std::string_view s) {
  size_t n = s.size();
  while (n > 0 && IsSpace(s[n - 1])) --n;
  return s.substr(0, n);
}

// Keywords of the wider template language that this one does not offer.
bool IsUnsupportedKeyword(std::string_view w) {
  for (std::string_view k :
       {"with", "define", "template", "block", "break", "continue", "nil", "true", "false"}) {
    if (w == k) return true;
  }
  return false;
}

bool IsKeyword(std::string_view w) {
  return w == "if" || w == "else" || w == "end" || w == "range" || IsUnsupportedKeyword(w);
}

struct Token {
  enum Type { kDot, kField, kString, kIdent };
  Type type;
  size_t offset;
  // A view into the template text, so it stays valid when the token's own strings are moved away.
  std::string_view source;
  std::vector<std::string> fields;  // kField
  std::string str;                  // kString: unquoted
};

// One action read from the text.
struct Action {
  enum Kind { kEOF, kComment, kPrint, kIf, kRange, kElse, kElseIf, kEnd };
  Kind kind = kEOF;
  size_t offset = 0;  // of its keyword, or of "{{" when it has none
  Command cmd;        // kPrint, kIf, kRange, kElseIf
};

// Good for one run over one tree, as the read position is never set back.
class Parser {
 public:
  explicit Parser(Tree& tree) : tree_(tree), src_(tree.text) {}

  base::Status Run() {
    // At depth 0 no if or range is open, so any action that ends this list, other than the end of
    // the text, has nothing to close.
    ORVEL_ASSIGN_OR_RETURN(Action end, ParseList(0, tree_.root));
    switch (end.kind) {
      case Action::kEOF:
        return base::OkStatus();
      case Action::kEnd:
        return Fail(end.offset, "unexpected {{end}}");
      case Action::kElse:
        return Fail(end.offset, "unexpected {{else}}");
      default:
        return Fail(end.offset, "unexpected {{else if}}");
    }
  }

 private:
  // Appends the nodes up to the first action that ends a list (end of text,
  // else, else if, end) and returns that action.
  base::Result<Action> ParseList(int depth, std::vector<Node>& out) {
    for (;;) {
      std::string_view text;
      ORVEL_ASSIGN_OR_RETURN(Action a, Next(text));
      // The text stands before the action, so it has to be added first. Between two adjacent
      // actions it is empty and makes no node.
      if (!text.empty()) {
        Node n;
        n.type = Node::kText;
        n.text = text;
        out.push_back(std::move(n));
      }
      switch (a.kind) {
        case Action::kComment:
          break;
        case Action::kPrint: {
          Node n;
          n.type = Node::kAction;
          n.cmd = std::move(a.cmd);
          out.push_back(std::move(n));
          break;
        }
        case Action::kIf: {
          ORVEL_ASSIGN_OR_RETURN(Node n, ParseIf(depth + 1, std::move(a)));
          out.push_back(std::move(n));
          break;
        }
        case Action::kRange: {
          ORVEL_ASSIGN_OR_RETURN(Node n, ParseRange(depth + 1, std::move(a)));
          out.push_back(std::move(n));
          break;
        }
        default:
          return a;
      }
    }
  }

  base::Result<Node> ParseIf(int depth, Action start) {
    // Tested before the body is parsed, which is where the recursion goes on. The 100th level is
    // accepted and the 101st refused.
    if (depth > kMaxDepth) return TooDeep(start.offset);
    Node n;
    n.type = Node::kIf;
    Branch b{std::move(start.cmd), {}};
    // Each {{else if}} is another turn of this loop and not a nested if, so a long chain uses
    // neither depth nor stack.
    for (;;) {
      ORVEL_ASSIGN_OR_RETURN(Action term, ParseList(depth, b.body));
      n.branches.push_back(std::move(b));
      switch (term.kind) {
        case Action::kEnd:
          return n;
        case Action::kElseIf:
          // b was moved from above and must be given a fresh value before the next ParseList fills
          // it.
          b = Branch{std::move(term.cmd), {}};
          continue;
        case Action::kElse:
          return ParseElse(depth, start.offset, "if", std::move(n));
        default:
          // Points at the {{if}} that was left open, since the end of the text would not tell the
          // reader which one it was.
          return Fail(start.offset, "unexpected EOF: {{if}} has no {{end}}");
      }
    }
  }

  base::Result<Node> ParseRange(int depth, Action start) {
    if (depth > kMaxDepth) return TooDeep(start.offset);
    Node n;
    n.type = Node::kRange;
    n.cmd = std::move(start.cmd);
    ORVEL_ASSIGN_OR_RETURN(Action term, ParseList(depth, n.body));
    switch (term.kind) {
      case Action::kEnd:
        return n;
      case Action::kElse:
        return ParseElse(depth, start.offset, "range", std::move(n));
      case Action::kElseIf:
        return Fail(term.offset, "unexpected {{else if}} in {{range}}");
      default:
        return Fail(start.offset, "unexpected EOF: {{range}} has no {{end}}");
    }
  }

  // The {{else}} part of n, which must run to an {{end}}.
  base::Result<Node> ParseElse(int depth, size_t start, std::string_view what, Node n) {
    // The else body is at the same depth as the body before it. Just {{end}} may stop it, so a
    // second {{else}} is an error.
    ORVEL_ASSIGN_OR_RETURN(Action term, ParseList(depth, n.else_body));
    switch (term.kind) {
      case Action::kEnd:
        return n;
      case Action::kEOF:
        return Fail(start, absl::StrCat("unexpected EOF: {{", Sv(what), "}} has no {{end}}"));
      case Action::kElse:
        return Fail(term.offset, "expected {{end}}; found {{else}}");
      default:
        return Fail(term.offset, "expected {{end}}; found {{else if}}");
    }
  }

  base::Error TooDeep(size_t offset) {
    return Fail(offset, absl::StrCat("if and range nested more than ", kMaxDepth, " deep"));
  }

  // Reads the text up to the next action (trimmed as the markers ask) into
  // `text`, then that action.
  base::Result<Action> Next(std::string_view& text) {
    const size_t n = src_.size();
    // Looks for opening delimiters only, so a "}}" outside an action is plain text.
    const size_t open = pos_ < n ? src_.find("{{", pos_) : std::string_view::npos;
    if (open == std::string_view::npos) {
      text = pos_ < n ? src_.substr(pos_) : std::string_view();
      if (trim_next_) text = TrimLeftSpace(text);
      pos_ = n;
      return Action{Action::kEOF, n, {}};
    }
    text = src_.substr(pos_, open - pos_);
    if (trim_next_) text = TrimLeftSpace(text);
    // Cleared once used; Comment or Lex sets it again if this action ends with a trim marker.
    trim_next_ = false;
    size_t p = open + 2;
    // The "-" is a trim marker only with white space after it. In "{{-3}}" it is left for Lex,
    // which reports it as the start of a number.
    if (p + 1 < n && src_[p] == '-' && IsSpace(src_[p + 1])) {
      text = TrimRightSpace(text);
      p += 2;
    }
    if (src_.substr(p).starts_with("/*")) return Comment(open, p);
    std::vector<Token> tokens;
    ORVEL_RETURN_IF_ERROR(Lex(open, p, tokens));
    return Interpret(open, std::move(tokens));
  }

  // A comment runs from "/*" right after the opening delimiter (and its trim
  // marker) to "*/" right before the closing one.
  base::Result<Action> Comment(size_t open, size_t p) {
    const size_t close = src_.find("*/", p + 2);
    if (close == std::string_view::npos) return Fail(open, "unclosed comment");
    const size_t q = close + 2;
    const std::string_view rest = src_.substr(q);
    if (rest.starts_with("}}")) {
      pos_ = q + 2;
    } else if (rest.size() >= 4 && IsSpace(rest[0]) && rest.substr(1).starts_with("-}}")) {
      pos_ = q + 4;
      trim_next_ = true;
    } else {
      return Fail(close, "comment ends before closing delimiter");
    }
    return Action{Action::kComment, open, {}};
  }

  // Splits the action that starts at `open` into tokens, from p up to and
  // including its closing delimiter.
  base::Status Lex(size_t open, size_t p, std::vector<Token>& tokens) {
    const size_t n = src_.size();
    for (;;) {
      if (p >= n) return Fail(open, "unclosed action");
      const std::string_view rest = src_.substr(p);
      // Delimiters are looked for only between tokens, so "}}" inside a quoted string doesn't end
      // the action.
      if (rest.starts_with("}}")) {
        pos_ = p + 2;
        return base::OkStatus();
      }
      const char c = src_[p];
      if (IsSpace(c)) {
        // The closing marker needs white space before it: ".A -}}" trims, while ".A-}}" is a bad
        // character.
        if (rest.size() >= 4 && rest.substr(1).starts_with("-}}")) {
          pos_ = p + 4;
          trim_next_ = true;
          return base::OkStatus();
        }
        ++p;
        continue;
      }
      Token t{Token::kDot, p, {}, {}, {}};
      size_t end = p;
      if (c == '.' && p + 1 < n && IsIdentStart(src_[p + 1])) {
        t.type = Token::kField;
        // Takes one ".name" per turn, so ".A.B" gives the fields "A" and "B". In ".A." the last
        // dot is left over, and the separator test below reports it.
        while (end + 1 < n && src_[end] == '.' && IsIdentStart(src_[end + 1])) {
          size_t q = end + 1;
          while (q < n && IsIdentChar(src_[q])) ++q;
          t.fields.emplace_back(src_.substr(end + 1, q - end - 1));
          end = q;
        }
      } else if (c == '.') {
        end = p + 1;
      } else if (c == '"') {
        t.type = Token::kString;
        ORVEL_ASSIGN_OR_RETURN(end, LexQuoted(p, t.str));
      } else if (c == '`') {
        t.type = Token::kString;
        const size_t close = src_.find('`', p + 1);
        if (close == std::string_view::npos) return Fail(p, "unterminated raw quoted string");
        // Backslashes and newlines are kept as they are. Carriage returns are dropped, so a
        // template with CRLF line ends gives the same string as one with LF.
        for (char r : src_.substr(p + 1, close - p - 1)) {
          if (r != '\r') t.str.push_back(r);
        }
        end = close + 1;
      } else if (IsIdentStart(c)) {
        t.type = Token::kIdent;
        while (end < n && IsIdentChar(src_[end])) ++end;
      } else {
        return BadCharacter(p);
      }
      t.source = src_.substr(p, end - p);
      tokens.push_back(std::move(t));
      // Operands are separated by white space.
      if (end < n && !IsSpace(src_[end]) && !src_.substr(end).starts_with("}}")) {
        // This refuses .A"x", where two operands touch. An operand may still touch the closing
        // delimiter.
        return BadCharacter(end);
      }
      p = end;
    }
  }

  // The double-quoted string at p, unquoted into out; returns the offset
  // after its closing quote.
  base::Result<size_t> LexQuoted(size_t p, std::string& out) {
    const size_t n = src_.size();
    size_t q = p + 1;
    for (;;) {
      // A quoted string can't run over a line end, so a forgotten quote is reported at its own
      // start and doesn't swallow the text below.
      if (q >= n || src_[q] == '\n') return Fail(p, "unterminated quoted string");
      const char c = src_[q];
      if (c == '"') return q + 1;
      if (c != '\\') {
        out.push_back(c);
        ++q;
        continue;
      }
      if (q + 1 >= n || src_[q + 1] == '\n') return Fail(p, "unterminated quoted string");
      // Kept for errors, which point at the backslash while q moves on through the digits.
      const size_t esc = q;
      const char e = src_[q + 1];
      q += 2;
      switch (e) {
        case 'a':
          out.push_back('\a');
          continue;
        case 'b':
          out.push_back('\b');
          continue;
        case 'f':
          out.push_back('\f');
          continue;
        case 'n':
          out.push_back('\n');
          continue;
        case 'r':
          out.push_back('\r');
          continue;
        case 't':
          out.push_back('\t');
          continue;
        case 'v':
          out.push_back('\v');
          continue;
        case '\\':
          out.push_back('\\');
          continue;
        case '"':
          out.push_back('"');
          continue;
        default:
          break;
      }
      int digits = 0;
      int base = 16;
      // Octal escapes have exactly three digits, so "\101" is 65, the letter "A". The hex forms
      // have a fixed count too: 2, 4 or 8.
      if (e >= '0' && e <= '7') {
        digits = 3;
        base = 8;
        q -= 1;  // the first digit is part of the value
      } else if (e == 'x') {
        digits = 2;
      } else if (e == 'u') {
        digits = 4;
      } else if (e == 'U') {
        digits = 8;
      } else {
        return Fail(esc, "invalid escape in quoted string");
      }
      uint32_t v = 0;
      for (int i = 0; i < digits; ++i, ++q) {
        const int d = q < n ? HexValue(src_[q]) : -1;
        if (d < 0 || d >= base) return Fail(esc, "invalid escape in quoted string");
        // Eight hex digits are 32 bits, so v can't overflow even in the longest form.
        v = v * static_cast<uint32_t>(base) + static_cast<uint32_t>(d);
      }
      if (e == 'u' || e == 'U') {
        // Surrogates and values past the end of Unicode are no characters and have no valid UTF-8
        // form.
        if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) {
          return Fail(esc, "invalid escape in quoted string");
        }
        base::AppendRune(out, static_cast<char32_t>(v));
      } else {
        // Only octal can get this far over: "\377" is 255 and fits, "\400" is 256. Such an escape
        // adds one raw byte, so "\xe9" gives one byte and not the UTF-8 form of U+00E9.
        if (v > 255) return Fail(esc, "invalid escape in quoted string");
        out.push_back(static_cast<char>(v));
      }
    }
  }

  // The offset must lie inside the text. Characters that would start a feature of the wider
  // language get a message of their own instead of a code point.
  base::Error BadCharacter(size_t p) {
    const char c = src_[p];
    if (c == '|') return Fail(p, "pipelines are not supported");
    if (c == '$') return Fail(p, "variables are not supported");
    if (c == '(' || c == ')') return Fail(p, "parentheses are not supported");
    if (IsDigit(c) || c == '-' || c == '+' || c == '\'') {
      return Fail(p, "number and character constants are not supported");
    }
    // Decodes a whole character, so that a letter of several bytes is named by its code point and
    // not by its first byte.
    const base::DecodedRune r = base::DecodeRune(src_.substr(p));
    std::string msg = absl::StrFormat("bad character U+%04X", static_cast<uint32_t>(r.rune));
    if (base::IsPrint(r.rune) && r.size > 0 && r.rune != base::kRuneError) {
      absl::StrAppend(&msg, " '", Sv(src_.substr(p, static_cast<size_t>(r.size))), "'");
    }
    return Fail(p, msg);
  }

  base::Result<Action> Interpret(size_t open, std::vector<Token> tokens) {
    if (tokens.empty()) return Fail(open, "missing value for command");
    // This reference stays good because tokens is never resized. MakeCommand moves the strings out
    // of the tokens but leaves type, offset and source.
    const Token& first = tokens[0];
    Action a;
    // For a printed value this is the offset of its first operand.
    a.offset = first.offset;
    if (first.type != Token::kIdent) {
      a.kind = Action::kPrint;
      ORVEL_ASSIGN_OR_RETURN(a.cmd, MakeCommand(tokens, 0));
      return a;
    }
    const std::string_view word = first.source;
    if (word == "if" || word == "range") {
      a.kind = word == "if" ? Action::kIf : Action::kRange;
      if (tokens.size() == 1)
        return Fail(first.offset, absl::StrCat("missing value for ", Sv(word)));
      ORVEL_ASSIGN_OR_RETURN(a.cmd, MakeCommand(tokens, 1));
      return a;
    }
    if (word == "else") {
      // A lone else stops here; otherwise the second token has to be the word "if", as "else if"
      // arrives as two tokens.
      if (tokens.size() == 1) {
        a.kind = Action::kElse;
        return a;
      }
      if (tokens[1].type != Token::kIdent || tokens[1].source != "if") {
        return Fail(tokens[1].offset,
                    absl::StrCat("unexpected ", base::Quote(tokens[1].source), " in else"));
      }
      if (tokens.size() == 2) return Fail(tokens[1].offset, "missing value for if");
      a.kind = Action::kElseIf;
      ORVEL_ASSIGN_OR_RETURN(a.cmd, MakeCommand(tokens, 2));
      return a;
    }
    if (word == "end") {
      if (tokens.size() > 1) {
        return Fail(tokens[1].offset,
                    absl::StrCat("unexpected ", base::Quote(tokens[1].source), " in end"));
      }
      a.kind = Action::kEnd;
      return a;
    }
    return UnknownWord(first);
  }

  // Tells a known but unsupported word such as "with" from a name that means nothing here, which
  // is taken for a function call.
  base::Error UnknownWord(const Token& t) {
    if (IsUnsupportedKeyword(t.source)) {
      return Fail(t.offset, absl::StrCat(base::Quote(t.source), " is not supported"));
    }
    return Fail(t.offset, absl::StrCat("function ", base::Quote(t.source), " not defined"));
  }

  // The command made of tokens[from:]: an operand and, after a field chain,
  // its arguments. Precondition: from < tokens.size().
  base::Result<Command> MakeCommand(std::vector<Token>& tokens, size_t from) {
    Command cmd;
    for (size_t i = from; i < tokens.size(); ++i) {
      Token& t = tokens[i];
      if (t.type == Token::kIdent) {
        // Catches words that are valid only at the start of an action, as in "{{.A if}}". The
        // other words go to UnknownWord.
        if (IsKeyword(t.source) && !IsUnsupportedKeyword(t.source)) {
          return Fail(t.offset, absl::StrCat("unexpected ", base::Quote(t.source), " in operand"));
        }
        return UnknownWord(t);
      }
      Operand op;
      op.type = t.type == Token::kDot     ? Operand::kDot
                : t.type == Token::kField ? Operand::kField
                                          : Operand::kString;
      op.fields = std::move(t.fields);
      op.str = std::move(t.str);
      op.source = std::string(t.source);
      // The place is worked out now because errors at render and check time need it, long after
      // the token offsets are gone.
      op.pos = Locate(t.offset);
      if (i == from) {
        cmd.head = std::move(op);
      } else {
        cmd.args.push_back(std::move(op));
      }
    }
    // Whether the field can take arguments isn't known yet; that is settled when the template is
    // checked or rendered. A string or a lone dot never can, and the error points at the first
    // argument.
    if (!cmd.args.empty() && cmd.head.type != Operand::kField) {
      return Fail(tokens[from + 1].offset,
                  absl::StrCat("can't give argument to non-function ", cmd.head.source));
    }
    return cmd;
  }

  // Line and column of a byte offset. Offsets mostly grow as the parser
  // moves on, so the walk resumes from the last one asked for.
  Pos Locate(size_t offset) {
    // The walk can't go backwards, so an earlier offset, such as that of an unclosed {{if}},
    // starts again from the top.
    if (offset < loc_offset_) {
      loc_offset_ = 0;
      loc_ = Pos{};
    }
    for (; loc_offset_ < offset && loc_offset_ < src_.size(); ++loc_offset_) {
      const auto c = static_cast<unsigned char>(src_[loc_offset_]);
      if (c == '\n') {
        ++loc_.line;
        loc_.col = 1;
      } else if ((c & 0xC0) != 0x80) {
        ++loc_.col;
      }
    }
    return loc_;
  }

  base::Error Fail(size_t offset, std::string_view msg) {
    const Pos p = Locate(offset);
    return base::Error(
        absl::StrCat("template: ", tree_.name, ":", p.line, ":", p.col, ": ", Sv(msg)));
  }

  Tree& tree_;
  std::string_view src_;
  size_t pos_ = 0;          // where the next text starts
  bool trim_next_ = false;  // the last action ended with " -}}"
  // loc_ is the line and column of this offset; the two must change together.
  size_t loc_offset_ = 0;
  Pos loc_;
};

}  // namespace

base::Result<Template> Parse(std::string_view name, std::string_view text) {
  auto tree = std::make_shared<Tree>();
  // The name and text have to be in place before the Parser is made: it keeps a view of tree->text
  // and puts the name into its errors.
  tree->name = std::string(name);
  tree->text = std::string(text);
  ORVEL_RETURN_IF_ERROR(Parser(*tree).Run());
  return Template(std::move(tree));
}

const std::string& Template::name() const { return tree_->name; }

}  // namespace orvel::tmpl
