/*
 * Turns file and directory arguments into package instances, taking text from the overlay before
 * the disk. Load makes each argument absolute, gathers the files named singly into one Instance
 * through AddFile, and hands directories to LoadDir, which parses each file on its own and groups
 * them by package clause afterwards. Problems are collected in the instances rather than stopping
 * the load, and Build refuses an instance that has some.
 */
#include "platform/cue/loader.h"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <system_error>

#include "base/file.h"
#include "platform/cue/parser.h"

namespace orvel::cue {
namespace {

namespace fs = std::filesystem;

struct Source {
  std::string name;  // as positions will name it
  std::string abs;   // for the overlay
};

// Normalizing by text alone lets "./a.cue" and "a.cue" find the same overlay entry; symbolic links
// are not resolved.
std::string Absolute(const std::string& name, const LoadConfig& cfg) {
  fs::path p(name);
  if (p.is_relative()) {
    std::error_code ec;
    const fs::path base = cfg.dir.empty() ? fs::current_path(ec) : fs::path(cfg.dir);
    p = base / p;
  }
  return p.lexically_normal().string();
}

bool IsCueFile(const std::string& name) { return name.ends_with(".cue"); }

// Adds one file to the package being loaded: its problem when it cannot be
// read or parsed, or when its clause names another package than earlier
// files did.
void AddFile(Instance& inst, const Source& src, const LoadConfig& cfg,
             std::optional<Position>* first_clause) {
  // Each failure below returns before the file is added, so inst.files holds only parsed files
  // whose clause agrees with the package.
  std::string text;
  if (auto it = cfg.overlay.find(src.abs); it != cfg.overlay.end()) {
    text = it->second;
  } else {
    base::Result<std::string> r = base::ReadFile(src.abs);
    if (!r.ok()) {
      inst.problems.Add(
          Problem::At(Position{src.name, 0, 0, 0}, "cannot read the file: %s", {r.error().Text()}));
      return;
    }
    text = std::move(*r);
  }
  base::Result<File> f = ParseFile(src.name, text);
  if (!f.ok()) {
    // A parser's list is appended problem by problem to keep their own positions; another error
    // gets only the file's name.
    if (const auto* list = base::As<ProblemList>(f.error())) {
      inst.problems.Append(*list);
    } else {
      inst.problems.Add(Problem::At(Position{src.name, 0, 0, 0}, "%s", {f.error().Text()}));
    }
    return;
  }
  if (inst.dir.empty()) inst.dir = fs::path(src.abs).parent_path().string();
  if (const Package* p = f->package()) {
    const std::string name(p->name->name);
    // The first clause seen names the package. If a later file says y after x, the problem is
    // placed at y's clause and carries x's position as an input; a file without a clause is never
    // in conflict.
    if (inst.package.empty()) {
      inst.package = name;
      *first_clause = f->PositionOf(p->pos);
    } else if (name != inst.package) {
      Problem pr =
          Problem::At(f->PositionOf(p->pos), "found packages %s and %s", {inst.package, name});
      if (first_clause->has_value()) pr.inputs.push_back(**first_clause);
      inst.problems.Add(std::move(pr));
      return;
    }
  }
  inst.files.push_back(std::move(*f));
}

// The packages of one directory argument.
void LoadDir(const std::string& arg, const std::string& abs, const LoadConfig& cfg,
             std::vector<Instance>& out) {
  std::vector<std::string> names;  // file names within the directory
  std::error_code ec;
  for (fs::directory_iterator it(abs, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string n = it->path().filename().string();
    if (IsCueFile(n) && it->is_regular_file(ec)) names.push_back(n);
  }
  for (const auto& [path, text] : cfg.overlay) {
    const fs::path p(path);
    if (p.parent_path().string() == abs && IsCueFile(p.filename().string())) {
      names.push_back(p.filename().string());
    }
  }
  // Sorting makes the load order independent of how the directory is enumerated, and puts a name
  // found both on disk and in the overlay side by side so that it is loaded once.
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  if (names.empty()) {
    // An instance is returned even here, so that the problem reaches the caller.
    Instance inst;
    inst.dir = abs;
    inst.problems.Add(Problem::At(Position{arg, 0, 0, 0}, "no CUE files in the directory", {}));
    out.push_back(std::move(inst));
    return;
  }

  // One package per clause; the files without one join the only clause.
  struct Loaded {
    std::optional<File> file;
    std::string package;
    ProblemList problems;
  };
  std::vector<Loaded> loaded;
  std::vector<std::string> packages;
  for (const std::string& n : names) {
    const Source src{(fs::path(arg) / n).string(), (fs::path(abs) / n).string()};
    // A fresh Instance for each file keeps AddFile from seeing a conflict: several packages in one
    // directory are allowed.
    Instance one;
    std::optional<Position> clause;
    AddFile(one, src, cfg, &clause);
    Loaded l{std::nullopt, one.package, std::move(one.problems)};
    if (!one.files.empty()) l.file = std::move(one.files[0]);
    if (!l.package.empty() &&
        std::find(packages.begin(), packages.end(), l.package) == packages.end()) {
      packages.push_back(l.package);
    }
    loaded.push_back(std::move(l));
  }
  const bool joined = packages.size() == 1;
  // One package needs one slot, which files without a clause share; none needs one slot for those
  // files; two need three, the last being theirs.
  std::vector<Instance> insts(packages.size() + (joined ? 0 : 1));
  for (Loaded& l : loaded) {
    // A file that failed to parse has no package either, so its problems land with the files
    // without a clause.
    size_t i = packages.size();  // the files without a clause, when not joined
    if (!l.package.empty()) {
      i = static_cast<size_t>(std::find(packages.begin(), packages.end(), l.package) -
                              packages.begin());
    } else if (joined) {
      i = 0;
    }
    Instance& inst = insts[i];
    inst.dir = abs;
    if (i < packages.size()) inst.package = packages[i];
    inst.problems.Append(l.problems);
    if (l.file) inst.files.push_back(std::move(*l.file));
  }
  for (Instance& inst : insts) {
    // Only the slot for files without a clause can be empty, as each package name came from a
    // parsed file.
    if (!inst.files.empty() || !inst.problems.empty()) out.push_back(std::move(inst));
  }
}

}  // namespace

std::vector<Instance> Load(std::span<const std::string> args, const LoadConfig& cfg) {
  std::vector<Instance> out;
  // The files named one by one, as one package at the place of the first.
  std::optional<size_t> files_at;
  Instance files;
  std::optional<Position> clause;
  std::string first_file;
  for (const std::string& arg : args) {
    const std::string abs = Absolute(arg, cfg);
    std::error_code ec;
    // An overlay entry is taken as a file even where the disk has a directory of that name. A path
    // that is neither goes on to AddFile, which reports it as unreadable.
    if (!cfg.overlay.contains(abs) && fs::is_directory(abs, ec)) {
      LoadDir(arg, abs, cfg, out);
      continue;
    }
    if (!files_at) {
      // Keeps the place by index, since out may reallocate as it grows. For a.cue, a directory and
      // b.cue, slot 0 is for both files and the directory's packages follow from 1.
      files_at = out.size();
      out.emplace_back();
      first_file = abs;
    }
    AddFile(files, Source{arg, abs}, cfg, &clause);
  }
  if (files_at) {
    // No file was parsed, so the directory comes from the first one named.
    if (files.dir.empty()) files.dir = fs::path(first_file).parent_path().string();
    out[*files_at] = std::move(files);
  }
  return out;
}

base::Result<Value> Build(Context& ctx, Instance inst) {
  // One problem blocks the build even when other files of the package parsed, so a partial package
  // is never evaluated.
  if (!inst.problems.empty()) return inst.problems.ToError();
  return ctx.BuildPackage(std::move(inst.files));
}

}  // namespace orvel::cue
