/*
 * Computes paths as text, with CleanPath as the common normal form. JoinPath, DirPath and AbsPath
 * build a string and pass it through CleanPath, and RelPath cleans both inputs so that it can
 * compare them element by element. Only AbsPath asks the system for anything, namely the working
 * directory.
 */
#include "base/filepath.h"

#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/file.h"

namespace orvel::base {

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  const size_t n = path.size();
  std::string out;
  out.reserve(n);
  size_t r = 0;
  // out[0, dotdot) cannot be backtracked over: the root, or leading ".."s.
  size_t dotdot = 0;
  if (rooted) {
    out.push_back('/');
    r = dotdot = 1;
  }
  while (r < n) {
    if (path[r] == '/') {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
      // A dot ending the path was taken by the branch before, so looking at path[r + 1] stayed in
      // range.
      r += 2;
      if (out.size() > dotdot) {
        size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') --w;
        // Cuts the last element with its slash: "a/b" becomes "a". In "/a" the scan stops at
        // dotdot, which keeps the root.
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out.push_back('/');
        out.append("..");
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back('/');
      for (; r < n && path[r] != '/'; ++r) out.push_back(path[r]);
    }
  }
  if (out.empty()) return ".";
  return out;
}

std::string JoinPath(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) return "";
  // Joining an empty a would put a slash in front and make a relative b absolute.
  if (a.empty()) return CleanPath(b);
  if (b.empty()) return CleanPath(a);
  std::string joined(a);
  joined.push_back('/');
  joined.append(b);
  return CleanPath(joined);
}

std::string DirPath(std::string_view path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // Keeps the slash so that "/b" gives "/"; an empty string would clean to ".".
  return CleanPath(path.substr(0, slash + 1));
}

Result<std::string> AbsPath(std::string_view path) {
  if (!path.empty() && path[0] == '/') return CleanPath(path);
  std::string buf(256, '\0');
  while (getcwd(buf.data(), buf.size()) == nullptr) {
    if (errno != ERANGE) return Error("getwd: " + ErrnoText(errno));
    buf.resize(buf.size() * 2);
  }
  // Cuts the buffer at the terminator that getcwd wrote, dropping the unused zero bytes.
  buf.resize(buf.find('\0'));
  return JoinPath(buf, path);
}

std::optional<std::string> RelPath(std::string_view base_path, std::string_view target_path) {
  const std::string base = CleanPath(base_path);
  const std::string targ = CleanPath(target_path);
  if (base == targ) return ".";
  // A base of "." has no element to climb out of, so it is treated as empty.
  std::string_view b = base == "." ? std::string_view() : std::string_view(base);
  std::string_view t = targ;
  const bool base_rooted = !b.empty() && b[0] == '/';
  const bool targ_rooted = !t.empty() && t[0] == '/';
  if (base_rooted != targ_rooted) return std::nullopt;
  // Step b[b0, bi) and t[t0, ti) to the first elements that differ.
  const size_t bl = b.size(), tl = t.size();
  size_t b0 = 0, bi = 0, t0 = 0, ti = 0;
  for (;;) {
    while (bi < bl && b[bi] != '/') ++bi;
    while (ti < tl && t[ti] != '/') ++ti;
    // The cleaned paths differ, so this break is reached even when one is a prefix of the other.
    if (t.substr(t0, ti - t0) != b.substr(b0, bi - b0)) break;
    if (bi < bl) ++bi;
    if (ti < tl) ++ti;
    b0 = bi;
    t0 = ti;
  }
  // Climbing out of ".." would need the name of a folder that the text does not give.
  if (b.substr(b0, bi - b0) == "..") return std::nullopt;
  if (b0 == bl) return std::string(t.substr(t0));
  // Base elements are left: climb out of each before going down.
  std::string out = "..";
  // One ".." is already there, and each slash left in base adds another: from "/a/b/c" to "/x"
  // gives "../../../x".
  for (size_t i = b0; i < bl; ++i) {
    if (b[i] == '/') out.append("/..");
  }
  if (t0 != tl) {
    out.push_back('/');
    out.append(t.substr(t0));
  }
  return out;
}

}  // namespace orvel::base
