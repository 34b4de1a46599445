/*
 * Builds the agent's local tool environment and describes its shell. NewEnv fills a
 * sandbox::LocalEnv with a new Backend, the folder resolver, a preview probe and the shell name;
 * RegisterTools hands that environment to sandbox::Register and returns it. ProbePreview is the
 * default probe.
 */
#include "local/env.h"

#include "base/httpclient.h"
#include "local/process.h"

namespace pelmora::local {

// Any shell path other than /bin/bash is reported as "sh".
std::string ShellName() { return ShellPath() == "/bin/bash" ? "bash" : "sh"; }

std::string ShellNote() {
  if (ShellName() == "bash")
    return "GNU bash on Linux: use POSIX shell syntax (ls, grep -rn, test -e), chain with '&&', and check tools with "
           "'command -v' before relying on them";
  return "POSIX sh on Linux (no bash): use plain POSIX shell syntax (ls, grep -rn, test -e), chain with '&&', and "
         "check tools with 'command -v' before relying on them";
}

std::shared_ptr<sandbox::LocalEnv> NewEnv(FolderResolver resolve, PreviewFn preview) {
  auto env = std::make_shared<sandbox::LocalEnv>();
  env->client = std::make_shared<Backend>();
  env->resolve = std::move(resolve);
  // An empty preview falls back to ProbePreview, so env->preview is always set.
  env->preview = preview ? std::move(preview) : PreviewFn(ProbePreview);
  env->shell = ShellName();
  return env;
}

std::shared_ptr<sandbox::LocalEnv> RegisterTools(agent::Tools& tools, FolderResolver resolve, PreviewFn preview) {
  auto env = NewEnv(std::move(resolve), std::move(preview));
  sandbox::Register(tools, env);
  return env;
}

sandbox::PreviewProbe ProbePreview(const base::Ctx& ctx, int port) {
  static base::HttpClient* client = new base::HttpClient();  // shared; outlives every caller
  sandbox::PreviewProbe p{"http://localhost:" + std::to_string(port), 0};
  auto [c, cancel] = base::WithTimeout(ctx, std::chrono::seconds(15));
  base::HttpRequest req;
  req.url = p.url;
  // The body callback drops each chunk and reports no error; only the status is kept.
  auto r = client->Do(c, req, nullptr, [](std::string_view) -> base::Error { return nullptr; });
  cancel();
  // On any request error, the timeout included, status stays 0.
  if (!r.err) p.status = r.value.status;
  return p;
}

}  // namespace pelmora::local
