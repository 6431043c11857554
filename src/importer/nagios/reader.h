#pragma once
// Reading a Nagios configuration: the main file (nagios.cfg), the object
// files and folders its cfg_file and cfg_dir lines name, and its resource
// files, into one Tree of raw settings, resource values and object
// definitions, each with the file and line it came from. Only syntax is
// read here; templates and inheritance are resolve.h's.
//
// Parse never stops at a problem: it records it and reads on, so the caller
// always gets everything that could be read together with the joined errors.
//
//   nagios::ParseOutcome read = nagios::Parse("/etc/nagios4/nagios.cfg");
//   for (const nagios::Object& obj : read.tree.objects) ...
//   if (!read.err.ok()) ...  // one member per problem, in reading order

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "importer/importer.h"

namespace orvel::importer::nagios {

// Limits on what is read as configuration text. A line (its line feed
// included) longer than kMaxLineBytes, or a NUL byte, ends the reading of
// its file; a larger file, and anything but a regular file, is not opened;
// a cfg_dir folder deeper than kMaxDirDepth below the named one is not
// listed.
inline constexpr size_t kInitialLineBuffer = 64 << 10;
inline constexpr size_t kMaxLineBytes = 1 << 20;
inline constexpr int64_t kMaxFileBytes = int64_t{256} << 20;
inline constexpr int kMaxDirDepth = 32;

// A place in the input: a file as it was opened (absolute) and the number,
// from 1, of the first physical line of a logical line; line 0 names a
// folder entry rather than a line. Every position of one file made by one
// Parse shares a single copy of the file name.
class Position final : public importer::Position {
 public:
  Position() = default;
  Position(std::string file, int line);
  Position(std::shared_ptr<const std::string> file, int line);

  const std::string& File() const;
  int Line() const { return line_; }

  // "<file>:<line>", such as "/etc/nagios/objects/hosts.cfg:12".
  std::string String() const override;
  // The position with File made relative to base lexically (with ".."
  // steps); unchanged when there is no lexical relative path, such as a
  // relative File under an absolute base. Line is kept. A nagios::Position.
  std::shared_ptr<const importer::Position> Relative(std::string_view base) const override;

  // Same file text and line.
  friend bool operator==(const Position& a, const Position& b);

 private:
  std::shared_ptr<const std::string> file_;
  int line_ = 0;
};

// One "key value" line of an object definition.
struct Directive {
  std::string key;
  std::string value;  // white space around it removed; may be empty
  Position pos;
};

// One "define <type> { ... }" block.
struct Object {
  std::string type;                   // as written ("host", "Host", "hots")
  std::vector<Directive> directives;  // in file order; a key given twice is listed twice
  Position pos;                       // of the "define" line
};

using TextMap = std::map<std::string, std::string, std::less<>>;

struct Tree {
  // Every "key=value" line of the main file but the cfg_file, cfg_dir and
  // resource_file lines; the last line of a key wins.
  TextMap main;
  // Resource macro names without their dollar signs ("USER1") to values;
  // a later line, or a later resource file, wins.
  TextMap resources;
  // Where each resource's winning line stands.
  std::map<std::string, Position, std::less<>> resource_positions;
  // In the order of the main file's include lines; within a cfg_dir in walk
  // order (names in byte order, folders where they stand); within a file in
  // the order the blocks close. A file named twice is read twice.
  std::vector<Object> objects;
  // Symbolic links inside cfg_dir folders that lead to a folder, which are
  // not followed (line 0).
  std::vector<Position> skipped_dir_symlinks;
};

struct ParseOutcome {
  Tree tree;         // whatever could be read, also when err is set
  base::Status err;  // every problem joined in reading order; ok when none
};

// Reads the main file at path (made absolute against the working directory)
// and everything it includes. An unreadable main file gives an empty tree
// and that error alone.
ParseOutcome Parse(std::string_view path);

}  // namespace orvel::importer::nagios
