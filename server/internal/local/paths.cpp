#include "local/paths.h"

#include <sys/stat.h>
#include <unistd.h>
#include <climits>
#include <cstdlib>

#include <vector>

#include "base/text.h"

namespace pelmora::local {

const base::Error ErrOutsideFolder = base::CodeError("outside_folder");

std::string Clean(const std::string& path) {
  if (path.empty()) return ".";
  bool rooted = path[0] == '/';
  std::vector<std::string> parts;
  for (auto& el : base::Split(path, "/")) {
    if (el.empty() || el == ".") continue;
    if (el == "..") {
      if (!parts.empty() && parts.back() != "..")
        parts.pop_back();
      else if (!rooted)
        parts.push_back("..");
      continue;
    }
    parts.push_back(el);
  }
  std::string out = rooted ? "/" : "";
  out += base::JoinStrings(parts, "/");
  return out.empty() ? "." : out;
}

bool within(const std::string& root, const std::string& path) {
  std::string r = Clean(root), p = Clean(path);
  if (r.empty() || p.empty() || r[0] != '/' || p[0] != '/') return false;
  if (r == p || r == "/") return true;
  return p.size() > r.size() && p.starts_with(r) && p[r.size()] == '/';
}

std::string Relative(const std::string& root, const std::string& path) {
  std::string r = Clean(root), p = Clean(path);
  if (r == p) return ".";
  if (r == "/") return p.substr(1);
  if (within(r, p)) return p.substr(r.size() + 1);
  return p;
}

namespace {

std::string dirOf(const std::string& p) {
  auto k = p.rfind('/');
  if (k == std::string::npos) return ".";
  if (k == 0) return "/";
  return p.substr(0, k);
}

std::string join(const std::string& a, const std::string& b) {
  if (b.empty()) return a;
  return Clean(a + "/" + b);
}

// The path with every symbolic link resolved; parts that do not exist yet are
// appended unchanged. A dangling link is followed to its target, so that a
// file created through it is judged by where it would land. Empty when the
// links cannot be followed (a loop, or too deep).
std::string resolveLinks(const std::string& path, int depth = 0) {
  if (depth > 40) return "";
  std::string q = path, rest;
  struct stat st;
  while (lstat(q.c_str(), &st) != 0) {
    if (q == "/" || q == ".") return path;  // nothing exists: the path as it is
    auto k = q.rfind('/');
    std::string name = q.substr(k + 1);
    rest = rest.empty() ? name : name + "/" + rest;
    q = dirOf(q);
  }
  char buf[PATH_MAX];
  if (realpath(q.c_str(), buf)) return join(buf, rest);
  if (S_ISLNK(st.st_mode)) {
    ssize_t n = readlink(q.c_str(), buf, sizeof buf - 1);
    if (n < 0) return "";
    std::string target(buf, static_cast<size_t>(n));
    if (target.empty()) return "";
    if (target[0] != '/') target = dirOf(q) + "/" + target;
    return resolveLinks(join(Clean(target), rest), depth + 1);
  }
  return "";
}

}  // namespace

std::string RealPath(const std::string& path) { return resolveLinks(Clean(path)); }

base::Result<std::string> Resolve(const std::string& root, const std::string& path) {
  // The system calls would end the path at the NUL and act on another file.
  if (path.find('\0') != std::string::npos) return base::NewError("invalid path: it contains a NUL byte");
  std::string p = base::TrimSpace(path);
  if (p.empty() || p == "/workspace") return root;
  std::string joined;
  if (p.starts_with("/workspace/"))
    joined = root + "/" + p.substr(11);
  else if (p[0] != '/')
    joined = root + "/" + p;
  else
    joined = p;
  std::string cleaned = Clean(joined);
  if (!within(root, cleaned)) return ErrOutsideFolder;
  std::string realPath = resolveLinks(cleaned);
  if (realPath.empty()) return ErrOutsideFolder;
  std::string realRoot = resolveLinks(Clean(root));
  if (realRoot.empty()) realRoot = root;
  if (!within(realRoot, realPath)) return ErrOutsideFolder;
  return cleaned;
}

}  // namespace pelmora::local
