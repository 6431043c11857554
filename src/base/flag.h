#pragma once
// Command-line flags. A FlagSet holds named flags, each bound to a variable
// of the caller, and reads an argument list into them:
//
//   base::flag::FlagSet fs("orvel");
//   int workers = 0;
//   fs.Int(&workers, "workers", 4, "delivery shards");
//   ORVEL_RETURN_IF_ERROR(fs.Parse(args));
//
// Syntax: a flag is "-name" or "--name"; its value is "-name=value" or the
// next argument ("-name value"); a boolean flag alone means true and takes a
// value only after "=". A flag given twice keeps its last value. Reading
// stops at the first argument that is not a flag (also "-" alone) or right
// after "--"; the arguments from there on are Args().
//
// The bound variables must outlive the set. A set is used by one thread.

#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "absl/time/time.h"
#include "base/error.h"
#include "base/result.h"

namespace orvel::base::flag {

// What Parse gives when the arguments ask for help (-h, -help, --h or
// --help, none of them registered).
inline const Error kErrHelp("flag: help requested");
// The reasons a value's text is refused: it does not read as the flag's
// type, or it reads as a number the flag cannot hold.
inline const Error kErrParse("parse error");
inline const Error kErrRange("value out of range");

// A flag's value. Set converts a text and stores it, or returns a reason
// (kErrParse, kErrRange) and leaves the value unchanged.
class Value {
 public:
  virtual ~Value() = default;
  virtual Status Set(std::string_view text) = 0;
  // The value as text, in a form Set reads back.
  virtual std::string String() const = 0;
  // A boolean flag needs no argument.
  virtual bool IsBool() const { return false; }
};

struct Flag {
  std::string name;
  std::string usage;
  // The value's text when the flag was registered.
  std::string default_text;
  std::unique_ptr<Value> value;
};

class FlagSet {
 public:
  // name is what the set is called in usage texts.
  explicit FlagSet(std::string name) : name_(std::move(name)) {}
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  const std::string& name() const { return name_; }

  // Registers a flag bound to *target and stores def there. A name may be
  // registered once. Integers are decimal with an optional sign ("010" is
  // ten; base prefixes are refused); booleans are true, false, 1 or 0;
  // durations are read by base::ParseDuration ("1h30m", "0").
  void String(std::string* target, std::string_view name, std::string_view def,
              std::string_view usage);
  void Int(int* target, std::string_view name, int def, std::string_view usage);
  void Bool(bool* target, std::string_view name, bool def, std::string_view usage);
  void Duration(absl::Duration* target, std::string_view name, absl::Duration def,
                std::string_view usage);
  void Var(std::unique_ptr<Value> value, std::string_view name, std::string_view usage);

  // Sets one flag from a text, as if it were given on the command line.
  // Errors: "no such flag -x", or the value's reason (kErrParse, kErrRange)
  // unchanged.
  Status Set(std::string_view name, std::string_view text);

  // Reads args (the arguments after the program's name) over the current
  // values. Stops at the first failure, with one of
  //   flag provided but not defined: -x
  //   flag needs an argument: -x
  //   invalid value "abc" for flag -n: parse error
  //   invalid boolean value "yes" for -b: parse error
  //   bad flag syntax: -=x
  // or kErrHelp. Values set before the failure stay set.
  Status Parse(std::span<const std::string> args);

  // The arguments left after Parse.
  const std::vector<std::string>& Args() const { return rest_; }

  // The flag of that name, or null.
  const Flag* Lookup(std::string_view name) const;
  // Every flag, in ascending order of its name.
  std::vector<const Flag*> Sorted() const;

 private:
  void Add(std::unique_ptr<Value> value, std::string_view name, std::string_view usage);
  // One argument (and its value); false when reading ends.
  Result<bool> ParseOne(std::span<const std::string>& args);

  std::string name_;
  std::map<std::string, Flag, std::less<>> flags_;
  std::vector<std::string> rest_;
};

}  // namespace orvel::base::flag
