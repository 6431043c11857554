/*
 * Turns a main configuration file and what its include lines name into one Tree and an ordered
 * list of problems. Parse reads the main file to its end, keeping the include lines aside, then
 * takes them in order: links are followed first, and the target goes to the object-file, folder or
 * resource-file reader. Text passes from LineSource, which cuts bytes into physical lines, through
 * LogicalLineReader, which joins continued ones, to a callback that stores settings or feeds a
 * BlockParser. The stages share the error list owned by Reader, so the order of the calls decides
 * the order of the messages.
 */
#include "importer/nagios/reader.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "base/file.h"
#include "base/filepath.h"
#include "base/strings.h"

namespace orvel::importer::nagios {

Position::Position(std::string file, int line)
    : file_(std::make_shared<const std::string>(std::move(file))), line_(line) {}

Position::Position(std::shared_ptr<const std::string> file, int line)
    : file_(std::move(file)), line_(line) {}

// A default-made Position has no file; the static empty string gives it a name to return by
// reference without dereferencing null.
const std::string& Position::File() const {
  static const std::string kNone;
  return file_ ? *file_ : kNone;
}

std::string Position::String() const { return absl::StrCat(File(), ":", line_); }

std::shared_ptr<const importer::Position> Position::Relative(std::string_view base) const {
  std::optional<std::string> rel = base::RelPath(base, File());
  // A copy, so the result is never null and does not depend on how long this object lives.
  if (!rel) return std::make_shared<const Position>(*this);
  return std::make_shared<const Position>(std::move(*rel), line_);
}

bool operator==(const Position& a, const Position& b) {
  // Compares the text and not the pointers, so positions made by two separate Parse calls can be
  // equal, and a null file equals an empty name.
  return a.line_ == b.line_ && a.File() == b.File();
}

namespace {

using FileName = std::shared_ptr<const std::string>;
using Errors = std::vector<base::Status>;

// Only ENOENT carries a cause, which lets a caller find kErrNotExist with base::Is through later
// wrapping and joining; other codes give text alone.
base::Error ErrnoError(int err) {
  std::string text = base::ErrnoText(err);
  if (err == ENOENT) return base::Error::Wrapping(std::move(text), {base::kErrNotExist});
  return base::Error(std::move(text));
}

base::Error At(std::string_view file, int line, std::string_view what) {
  return base::Error(absl::StrCat(base::ToAbsl(file), ":", line, ": ", base::ToAbsl(what)));
}

// Narrower than base::TrimSpace, which also strips Unicode blanks: only a space or a tab separates
// a key from its value or follows "define".
bool IsBlankByte(char c) { return c == ' ' || c == '\t'; }

std::string_view TrimLeadingBlanks(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && IsBlankByte(s[i])) ++i;
  return s.substr(i);
}

// The file descriptor of an input file, closed when it goes out of scope
// unless Close was called to see the error.
class InputFile {
 public:
  explicit InputFile(int fd) : fd_(fd) {}
  // Leaves -1 in the source, so that only one of the two objects closes the descriptor.
  InputFile(InputFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  InputFile& operator=(InputFile&&) = delete;
  ~InputFile() {
    if (fd_ >= 0) close(fd_);
  }
  int fd() const { return fd_; }
  // The errno of a failed close, or 0.
  int Close() {
    // fd_ becomes -1 before close runs, so the destructor cannot close the same number again after
    // it has gone to another file. EINTR counts as closed, since Linux has released the descriptor
    // by then and a retry could hit a stranger's.
    const int rc = close(std::exchange(fd_, -1));
    return rc == 0 || errno == EINTR ? 0 : errno;
  }

 private:
  int fd_ = -1;
};

// Called with the result of stat and again with that of fstat, so both checks give the same
// messages. A file of exactly 256 MiB passes.
base::Status CheckInput(const std::string& path, const struct stat& st) {
  if (!S_ISREG(st.st_mode)) {
    return base::Error(absl::StrCat("nagios: open ", path, ": not a regular file"));
  }
  if (st.st_size > kMaxFileBytes) {
    return base::Error(absl::StrCat("nagios: open ", path, ": file of ", st.st_size,
                                    " bytes is over the 256 MiB limit"));
  }
  return base::OkStatus();
}

// Opens a configuration file for reading. Anything but a regular file is
// refused before it is opened: opening a FIFO would block and opening a
// device may act on it. The check is repeated on the open descriptor, which
// O_NONBLOCK keeps from blocking when the path changed in between.
base::Result<InputFile> OpenInput(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    return base::Wrap(ErrnoError(errno), absl::StrCat("nagios: open ", path));
  }
  ORVEL_RETURN_IF_ERROR(CheckInput(path, st));
  int fd;
  do {
    // O_NOCTTY keeps a terminal that took the path's place from becoming the controlling one, and
    // O_CLOEXEC keeps the descriptor out of programs started meanwhile.
    fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return base::Wrap(ErrnoError(errno), absl::StrCat("nagios: open ", path));
  // Owns the descriptor from here on, so the error returns below close it.
  InputFile file(fd);
  if (fstat(fd, &st) != 0) {
    return base::Wrap(ErrnoError(errno), absl::StrCat("nagios: open ", path));
  }
  ORVEL_RETURN_IF_ERROR(CheckInput(path, st));
  return file;
}

// The physical lines of one open file, without their line feed (and a
// carriage return before it). Invalid UTF-8 is replaced with U+FFFD as the
// lines are read, reported once per file at its first bad line. A read
// failure, an over-long line or a NUL byte ends the lines; failure() then
// holds the error, which the caller reports after the file's line errors.
class LineSource {
 public:
  LineSource(int fd, const std::string& path, Errors& errs)
      : fd_(fd), path_(path), errs_(errs), buf_(kInitialLineBuffer, '\0') {}

  // The unread bytes are buf_[start_, end_). Each round looks for a line feed there and, finding
  // none, makes room and reads more; scanned marks what was already searched, so a long line is
  // not searched from its start after every read.
  bool Next(std::string& line) {
    if (done_) return false;
    size_t scanned = start_;
    for (;;) {
      const void* nl = std::memchr(buf_.data() + scanned, '\n', end_ - scanned);
      if (nl != nullptr) {
        const size_t at = static_cast<const char*>(nl) - buf_.data();
        return Emit(at, at + 1, line);
      }
      scanned = end_;
      if (eof_) {
        // Bytes left at the end of the file form a last line without a line feed, but nothing left
        // means no extra empty line: "a\n" is one line, not two.
        if (start_ == end_) return Stop();
        return Emit(end_, end_, line);
      }
      // Space used by lines already handed out is reclaimed first, so the buffer grows only when a
      // single line fills it.
      if (start_ > 0) {
        std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
        end_ -= start_;
        scanned -= start_;
        start_ = 0;
      }
      if (end_ == buf_.size()) {
        // Four doublings take the buffer from 64 KiB to 1 MiB. If it is full then and holds no
        // line feed, the line is over the limit; 1048575 bytes and their line feed still fit. The
        // line is not counted yet, hence count_ + 1.
        if (buf_.size() >= kMaxLineBytes) {
          return Fail(absl::StrCat("line ", count_ + 1, " longer than ", kMaxLineBytes, " bytes"));
        }
        buf_.resize(std::min(buf_.size() * 2, kMaxLineBytes));
      }
      ssize_t n;
      do {
        // The steps above leave free room in the buffer, so a result of 0 can only mean the end of
        // the file.
        n = read(fd_, buf_.data() + end_, buf_.size() - end_);
      } while (n < 0 && errno == EINTR);
      if (n < 0) return Fail(base::ErrnoText(errno));
      if (n == 0) {
        eof_ = true;
      } else {
        end_ += static_cast<size_t>(n);
      }
    }
  }

  // Physical lines read so far.
  int count() const { return count_; }
  const std::optional<base::Error>& failure() const { return failure_; }

 private:
  bool Emit(size_t stop, size_t next, std::string& line) {
    // Points into buf_, which the next read may shift or reallocate, so the text has to be copied
    // to line before returning.
    std::string_view text(buf_.data() + start_, stop - start_);
    start_ = next;
    // Counted before the checks below, so that their messages carry this line's own number.
    ++count_;
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    if (std::memchr(text.data(), '\0', text.size()) != nullptr) {
      return Fail(absl::StrCat("binary content at line ", count_));
    }
    if (base::ValidUTF8(text)) {
      line.assign(text);
      return true;
    }
    line = base::ToValidUTF8(text);
    if (!utf8_reported_) {
      utf8_reported_ = true;
      errs_.push_back(
          At(path_, count_, "invalid UTF-8 replaced with U+FFFD; convert the file to UTF-8"));
    }
    return true;
  }

  bool Fail(std::string_view why) {
    failure_ = base::Error(absl::StrCat("nagios: read ", path_, ": ", base::ToAbsl(why)));
    return Stop();
  }

  bool Stop() {
    // Must hold for later calls too: after a backslash on the last line, LogicalLineReader hands
    // out what it has and then asks once more.
    done_ = true;
    return false;
  }

  int fd_;
  // This and errs_ are references; the string and the list must outlive the source.
  const std::string& path_;
  Errors& errs_;
  std::string buf_;
  size_t start_ = 0;  // first byte not yet handed out
  size_t end_ = 0;    // end of the bytes read
  bool eof_ = false;
  bool done_ = false;
  bool utf8_reported_ = false;
  int count_ = 0;
  std::optional<base::Error> failure_;
};

// Physical lines joined at a trailing backslash.
class LogicalLineReader {
 public:
  explicit LogicalLineReader(LineSource& src) : src_(src) {}

  // The next logical line, valid until the next call, and the number of
  // its first physical line; false at the end.
  bool Next(std::string_view& line, int& number) {
    if (!src_.Next(line_)) return false;
    number = src_.count();
    // Decided on the raw line: a comment does not stop a continuation.
    while (EndsInOneBackslash(line_)) {
      // Only the backslash and the next line's leading blanks go: "web\" followed by "   01" gives
      // "web01", while blanks before the backslash stay.
      line_.pop_back();
      // With no further line to join, the text gathered so far is still handed out as a line.
      if (!src_.Next(more_)) break;
      line_.append(TrimLeadingBlanks(more_));
    }
    line = line_;
    return true;
  }

 private:
  // A line ending in two backslashes is complete and keeps both. Only the last two characters are
  // looked at, so three at the end do not continue the line either.
  static bool EndsInOneBackslash(std::string_view s) {
    return !s.empty() && s.back() == '\\' && !(s.size() >= 2 && s[s.size() - 2] == '\\');
  }

  LineSource& src_;
  std::string line_;
  std::string more_;
};

// The line up to its first ";" that is not escaped as "\;"; "\;" becomes ";".
void StripSemicolonComment(std::string_view line, std::string& out) {
  out.clear();
  for (size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    // Other backslashes are copied as they are, so "a\b" is unchanged, while "x \; y ; z" comes
    // out as "x ; y ". The bound on i covers a line that ends in a backslash.
    if (c == '\\' && i + 1 < line.size() && line[i + 1] == ';') {
      out.push_back(';');
      ++i;
    } else if (c == ';') {
      return;
    } else {
      out.push_back(c);
    }
  }
}

// Both views point into the line given to ParseBlockStart and are valid only as long as its text.
struct BlockStart {
  std::string_view type;
  std::string_view rest;  // after the "{"
};

// A blank must follow "define", so "define{" and "definehost {" give nothing. The type is all the
// text up to the first "{", trimmed and otherwise unchecked: "define host x {" has the type "host
// x".
std::optional<BlockStart> ParseBlockStart(std::string_view line) {
  constexpr std::string_view kDefine = "define";
  if (line.size() <= kDefine.size() || line.substr(0, kDefine.size()) != kDefine ||
      !IsBlankByte(line[kDefine.size()])) {
    return std::nullopt;
  }
  const std::string_view rest = TrimLeadingBlanks(line.substr(kDefine.size()));
  const size_t brace = rest.find('{');
  if (brace == std::string_view::npos) return std::nullopt;
  const std::string_view type = base::TrimSpace(rest.substr(0, brace));
  if (type.empty()) return std::nullopt;
  return BlockStart{type, rest.substr(brace + 1)};
}

// The text between the dollar signs of "$NAME$".
std::optional<std::string_view> StripMacroDelimiters(std::string_view key) {
  // Three characters are the least that leave a name between the signs: "$USER1$" gives "USER1",
  // "$$" gives nothing.
  if (key.size() < 3 || key.front() != '$' || key.back() != '$') return std::nullopt;
  return key.substr(1, key.size() - 2);
}

// The object blocks of one file. Blocks do not nest: a "define" line inside
// a block is a directive.
class BlockParser {
 public:
  BlockParser(FileName file, std::vector<Object>& out, Errors& errs)
      : file_(std::move(file)), out_(out), errs_(errs) {}

  void Feed(std::string_view raw, int number) {
    // The views used below point into stripped_, so it must not change until FeedBody has copied
    // what it needs.
    StripSemicolonComment(raw, stripped_);
    const std::string_view line = base::TrimSpace(stripped_);
    // A "#" starts a comment only as the first character; further along it is part of the value.
    if (line.empty() || line[0] == '#') return;
    if (open_) {
      FeedBody(line, number);
      return;
    }
    const std::optional<BlockStart> start = ParseBlockStart(line);
    if (!start) {
      errs_.push_back(
          At(*file_, number, absl::StrCat("expected 'define <type> {', got ", base::Quote(line))));
      return;
    }
    open_ = true;
    block_ = Object{std::string(start->type), {}, Position(file_, number)};
    const std::string_view rest = base::TrimSpace(start->rest);
    // Text after the "{" is already body, which is how "define host { host_name a }" opens and
    // closes on one line.
    if (!rest.empty()) FeedBody(rest, number);
  }

  // Call once after the last line. It drops the half-built object; those already closed are in
  // out_ and stay.
  void Finish() {
    if (!open_) return;
    errs_.push_back(At(*file_, block_.pos.Line(), "unterminated define block"));
    open_ = false;
    block_ = Object{};
  }

 private:
  void FeedBody(std::string_view line, int number) {
    // Only a "}" at the end of the line closes the block, so "notes a}b" is a directive. Both
    // callers pass a non-empty line, which back() needs.
    if (line.back() != '}') {
      AddDirective(line, number);
      return;
    }
    const std::string_view before = base::TrimSpace(line.substr(0, line.size() - 1));
    // Has to come before the move below: in "host_name a }" the directive still belongs to this
    // block.
    if (!before.empty()) AddDirective(before, number);
    out_.push_back(std::move(block_));
    block_ = Object{};
    open_ = false;
  }

  void AddDirective(std::string_view line, int number) {
    // Cuts at the first blank alone, so "alias My  Host" keeps both inner blanks in its value, and
    // a lone word gets an empty value.
    const size_t cut = line.find_first_of(" \t");
    Directive d;
    if (cut == std::string_view::npos) {
      d.key = std::string(line);
    } else {
      d.key = std::string(line.substr(0, cut));
      d.value = std::string(base::TrimSpace(line.substr(cut + 1)));
    }
    d.pos = Position(file_, number);
    block_.directives.push_back(std::move(d));
  }

  FileName file_;
  std::vector<Object>& out_;
  Errors& errs_;
  bool open_ = false;
  Object block_;
  std::string stripped_;
};

enum class IncludeKind { kCfgFile, kCfgDir, kResourceFile };

struct IncludeEntry {
  IncludeKind kind;
  std::string path;
  Position pos;
};

// The path's last component is not a link itself; links among its parent folders stay as written.
struct ChainEnd {
  std::string path;
  bool is_dir;
};

// One call of Parse: the tree being filled, the errors in the order they
// arose and one shared copy of each file name.
class Reader {
 public:
  Tree tree;
  Errors errs;

  FileName Name(const std::string& path) {
    auto [it, inserted] = names_.try_emplace(path);
    if (inserted) it->second = std::make_shared<const std::string>(path);
    return it->second;
  }

  // Hands the includes back instead of reading them, so the main file's own errors all come before
  // those of the files it names.
  std::vector<IncludeEntry> ParseMainFile(const std::string& path) {
    std::vector<IncludeEntry> includes;
    const FileName name = Name(path);
    const std::string dir = base::DirPath(path);
    ReadLines(path, [&](std::string_view raw, int number) {
      const std::string_view line = base::TrimSpace(raw);
      // Comments count only at the start of a line here, so "interval_length=60 ; seconds" keeps
      // "60 ; seconds" as its value.
      if (line.empty() || line[0] == '#' || line[0] == ';') return;
      // The first "=" splits the line and later ones belong to the value; "=x" is stored under the
      // empty key.
      const size_t eq = line.find('=');
      if (eq == std::string_view::npos) {
        errs.push_back(
            At(path, number, absl::StrCat("expected key=value, got ", base::Quote(line))));
        return;
      }
      const std::string_view key = base::TrimSpace(line.substr(0, eq));
      const std::string_view value = base::TrimSpace(line.substr(eq + 1));
      std::optional<IncludeKind> kind;
      if (key == "cfg_file") kind = IncludeKind::kCfgFile;
      if (key == "cfg_dir") kind = IncludeKind::kCfgDir;
      if (key == "resource_file") kind = IncludeKind::kResourceFile;
      if (kind) {
        includes.push_back({*kind, ResolvePath(dir, value), Position(name, number)});
      } else {
        tree.main.insert_or_assign(std::string(key), std::string(value));
      }
    });
    return includes;
  }

  void ParseObjectFile(const std::string& path) {
    BlockParser parser(Name(path), tree.objects, errs);
    // Finish goes in as on_end, which places an open block's error after the file's read failure.
    ReadLines(
        path, [&](std::string_view raw, int number) { parser.Feed(raw, number); },
        [&] { parser.Finish(); });
  }

  void ParseResourceFile(const std::string& path) {
    ReadLines(path, [&](std::string_view raw, int number) {
      const std::string_view line = base::TrimSpace(raw);
      if (line.empty() || line[0] == '#' || line[0] == ';') return;
      const size_t eq = line.find('=');
      std::optional<std::string_view> name;
      if (eq != std::string_view::npos)
        name = StripMacroDelimiters(base::TrimSpace(line.substr(0, eq)));
      // Reached without a name both when there is no "=" and when the left side lacks its dollar
      // signs; one message serves both.
      if (!name) {
        errs.push_back(
            At(path, number, absl::StrCat("expected $USERn$=value, got ", base::Quote(line))));
        return;
      }
      tree.resources.insert_or_assign(std::string(*name),
                                      std::string(base::TrimSpace(line.substr(eq + 1))));
      // Set together with the value above, so the position is that of the line whose value won.
      tree.resource_positions.insert_or_assign(std::string(*name), Position(Name(path), number));
    });
  }

  // Follows links one hop at a time, which makes it possible to name each step of a cycle. Only
  // the last component is examined; the system resolves links in the folders above it.
  base::Result<ChainEnd> ResolveSymlinkChain(std::string_view path) {
    base::Result<std::string> abs = base::AbsPath(path);
    if (!abs.ok())
      return base::Wrap(abs.error(), absl::StrCat("nagios: resolve ", base::ToAbsl(path)));
    std::string current = std::move(*abs);
    std::vector<std::string> visited;
    absl::flat_hash_set<std::string> seen;
    for (;;) {
      // Added before the check, so the repeated path closes the message: "l1 -> l2 -> l1".
      visited.push_back(current);
      if (!seen.insert(current).second) {
        return base::Error(absl::StrCat("nagios: include cycle: ", absl::StrJoin(visited, " -> ")));
      }
      struct stat st;
      if (lstat(current.c_str(), &st) != 0) {
        return base::Wrap(ErrnoError(errno), absl::StrCat("nagios: resolve ", current));
      }
      if (!S_ISLNK(st.st_mode)) return ChainEnd{std::move(current), S_ISDIR(st.st_mode)};
      base::Result<std::string> target = ReadLink(current);
      if (!target.ok()) {
        return base::Wrap(target.error(), absl::StrCat("nagios: resolve symlink ", current));
      }
      // A relative target counts from the folder of the link, not from the working directory.
      if (target->empty() || (*target)[0] != '/') {
        current = base::JoinPath(base::DirPath(current), *target);
      } else {
        current = std::move(*target);
      }
    }
  }

  void WalkCfgDir(const std::string& dir, int depth) {
    // The folder named by cfg_dir has depth 0, so depths 0 to 32 are listed and the first folder
    // at 33 is reported and left.
    if (depth > kMaxDirDepth) {
      errs.push_back(base::Error(absl::StrCat("nagios: read dir ", dir, ": nested more than ",
                                              kMaxDirDepth, " directories deep")));
      return;
    }
    base::Result<std::vector<std::string>> names = ListDir(dir);
    if (!names.ok()) {
      errs.push_back(base::Wrap(names.error(), absl::StrCat("nagios: read dir ", dir)));
      return;
    }
    // readdir promises no order; sorting makes the order of objects and errors repeatable, with
    // "B.cfg" before "a.cfg".
    std::sort(names->begin(), names->end());
    for (const std::string& name : *names) {
      if (name[0] == '.') continue;
      const std::string path = base::JoinPath(dir, name);
      const bool cfg = name.ends_with(".cfg");
      struct stat st;
      if (lstat(path.c_str(), &st) != 0) {
        errs.push_back(base::Wrap(ErrnoError(errno), absl::StrCat("nagios: resolve ", path)));
        continue;
      }
      if (S_ISLNK(st.st_mode)) {
        // Resolved whatever the name ends in, so a broken link is reported and a link to a folder
        // recorded even without ".cfg".
        base::Result<ChainEnd> end = ResolveSymlinkChain(path);
        if (!end.ok()) {
          errs.push_back(end.error());
        } else if (end->is_dir) {
          tree.skipped_dir_symlinks.push_back(Position(Name(path), 0));
        } else if (cfg) {
          // The test is on the link's own name, but the target's path is parsed and ends up in the
          // positions.
          ParseObjectFile(end->path);
        }
      } else if (S_ISDIR(st.st_mode)) {
        WalkCfgDir(path, depth + 1);
      } else if (cfg) {
        ParseObjectFile(path);
      }
    }
  }

 private:
  // A value that begins with "/" is used as written; any other is taken
  // from the main file's folder.
  static std::string ResolvePath(const std::string& dir, std::string_view value) {
    if (!value.empty() && value[0] == '/') return std::string(value);
    return base::JoinPath(dir, value);
  }

  static base::Result<std::string> ReadLink(const std::string& path) {
    std::string buf(256, '\0');
    for (;;) {
      const ssize_t n = readlink(path.c_str(), buf.data(), buf.size());
      if (n < 0) return ErrnoError(errno);
      // readlink cuts a long target without saying so, so a completely filled buffer may be short.
      // Only a result with room to spare is taken; otherwise the buffer doubles, 256 to 512, and
      // the call is repeated.
      if (static_cast<size_t>(n) < buf.size()) {
        buf.resize(static_cast<size_t>(n));
        return buf;
      }
      buf.resize(buf.size() * 2);
    }
  }

  static base::Result<std::vector<std::string>> ListDir(const std::string& dir) {
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return ErrnoError(errno);
    std::vector<std::string> names;
    for (;;) {
      // readdir returns null both at the end and on failure, and only errno tells them apart, so
      // it is cleared before each call.
      errno = 0;
      const dirent* e = readdir(d);
      if (e == nullptr) break;
      const std::string_view name = e->d_name;
      if (name != "." && name != "..") names.emplace_back(name);
    }
    // Saved first, because closedir may change errno.
    const int err = errno;
    closedir(d);
    if (err != 0) return ErrnoError(err);
    return names;
  }

  // Feeds every logical line of the file at path to on_line, then calls
  // on_end; the read failure, on_end's errors and the close failure follow
  // the line errors in that order. A file that cannot be opened gives that
  // error alone.
  void ReadLines(const std::string& path, const std::function<void(std::string_view, int)>& on_line,
                 const std::function<void()>& on_end = {}) {
    base::Result<InputFile> file = OpenInput(path);
    if (!file.ok()) {
      errs.push_back(file.error());
      return;
    }
    LineSource src(file->fd(), path, errs);
    LogicalLineReader lines(src);
    std::string_view line;
    int number = 0;
    while (lines.Next(line, number)) on_line(line, number);
    if (src.failure()) errs.push_back(*src.failure());
    if (on_end) on_end();
    if (const int err = file->Close(); err != 0) {
      errs.push_back(base::Wrap(ErrnoError(err), absl::StrCat("nagios: close ", path)));
    }
  }

  absl::flat_hash_map<std::string, FileName> names_;
};

}  // namespace

ParseOutcome Parse(std::string_view path) {
  base::Result<std::string> main_path = base::AbsPath(path);
  if (!main_path.ok()) {
    return ParseOutcome{Tree{}, base::Wrap(main_path.error(), "nagios: resolve main config path")};
  }
  Reader r;
  const std::vector<IncludeEntry> includes = r.ParseMainFile(*main_path);
  for (const IncludeEntry& inc : includes) {
    // Resolved before the kind is looked at, so the checks below judge the final target and not a
    // link to it.
    base::Result<ChainEnd> end = r.ResolveSymlinkChain(inc.path);
    if (!end.ok()) {
      r.errs.push_back(end.error());
      // A failed include costs only itself; the ones after it are still read.
      continue;
    }
    switch (inc.kind) {
      case IncludeKind::kCfgFile:
        if (end->is_dir) {
          r.errs.push_back(At(*main_path, inc.pos.Line(),
                              absl::StrCat("cfg_file ", inc.path, " resolves to a directory")));
        } else {
          r.ParseObjectFile(end->path);
        }
        break;
      case IncludeKind::kCfgDir:
        if (!end->is_dir) {
          r.errs.push_back(At(*main_path, inc.pos.Line(),
                              absl::StrCat("cfg_dir ", inc.path, " resolves to a file")));
        } else {
          r.WalkCfgDir(end->path, 0);
        }
        break;
      case IncludeKind::kResourceFile:
        if (end->is_dir) {
          r.errs.push_back(
              At(*main_path, inc.pos.Line(),
                 absl::StrCat("resource_file ", inc.path, " resolves to a directory")));
        } else {
          r.ParseResourceFile(end->path);
        }
        break;
    }
  }
  return ParseOutcome{std::move(r.tree), base::Join(r.errs)};
}

}  // namespace orvel::importer::nagios
