#pragma once
// Loading CUE files from disk and from memory into packages, ready to be
// built (platform/cue/value.h).
//
//   cue::LoadConfig cfg;
//   cfg.overlay["/etc/orvel/orvel-embedded-schema.cue"] = kSchema;
//   std::vector<cue::Instance> pkgs =
//       cue::Load({"/etc/orvel/orvel-embedded-schema.cue", "hosts.cue"}, cfg);
//   if (pkgs.size() != 1) ...
//   cue::Context ctx;
//   ORVEL_ASSIGN_OR_RETURN(cue::Value v, cue::Build(ctx, std::move(pkgs[0])));
//
// The files named one by one form one package. Each directory named forms
// packages of its own: one per package clause found among its .cue files,
// with the files without a clause joining the one named package (they form
// a package alone when the directory holds none or several).
//
// Within a package, a file without a package clause and files declaring
// the same package load together. Top-level names of files with a clause
// are seen in every file of the package; those of a file without one only
// in that file (its fields still join the package value).

#include <map>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"
#include "platform/cue/ast.h"
#include "platform/cue/problem.h"
#include "platform/cue/value.h"

namespace orvel::cue {

struct LoadConfig {
  // Relative arguments are taken from here; the working directory when
  // empty.
  std::string dir;
  // In-memory files by absolute file name. One shadows a real file of the
  // same name, and one in a directory named as an argument is part of it.
  std::map<std::string, std::string> overlay;
};

// One package as loaded.
struct Instance {
  std::string package;  // the name in its clauses; "" when no file has one
  std::string dir;      // the absolute directory of the first file
  // The files that could be read and parsed, in load order; positions name
  // each file as the argument gave it (joined to the directory it was
  // found in).
  std::vector<File> files;
  // Unreadable files, syntax errors and conflicting package clauses, in
  // the order the files were loaded.
  ProblemList problems;
};

// The packages of the arguments (file and directory names) in the order
// they first appear.
std::vector<Instance> Load(std::span<const std::string> args, const LoadConfig& cfg = {});

// The value of a loaded package, built in ctx. Fails with the instance's
// load problems (a ProblemList error) when it has any, else as
// Context::BuildPackage does.
base::Result<Value> Build(Context& ctx, Instance inst);

}  // namespace orvel::cue
