/*
 * Builds one text of a repository's state by running a shell pipeline through popen and returning
 * all of its output.
 */
#include "testing/repo_state.h"

#include <cstdio>

namespace pelmora::testing {

std::string RepoState(const std::string& dir) {
  // Section markers separate the outputs. The git variables keep outside configuration out and
  // stop git from taking optional locks. sort -z gives a stable file order, and 2>&1 puts errors
  // into the text.
  const std::string cmd =
      "cd '" + dir +
      "' && export GIT_CONFIG_NOSYSTEM=1 GIT_CONFIG_GLOBAL=/dev/null GIT_OPTIONAL_LOCKS=0; { "
      "echo HEAD; git rev-parse -q --verify HEAD; git symbolic-ref -q HEAD; echo refs; "
      "git for-each-ref --format='%(refname) %(objectname)' | grep -v '^refs/pelmora/'; echo index; "
      "sha1sum .git/index 2>/dev/null; echo git; ls -a .git | grep -vx pelmora; echo logs; "
      "find .git/logs -path .git/logs/refs/pelmora -prune -o -type f -print0 2>/dev/null | sort -z | "
      "xargs -0 -r sha1sum; echo hooks; cat .git/hooks-ran 2>/dev/null; echo files; "
      "find . -path ./.git -prune -o -type f -print0 | sort -z | xargs -0 -r sha1sum; } 2>&1";
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return "popen failed";
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

}  // namespace pelmora::testing
