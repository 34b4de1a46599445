/*
 * Builds the system prompt for remote mode by putting a fixed sandbox note after the prompt that
 * agent::DefaultSystem builds for the thread. The note is one array in an anonymous namespace.
 * kSandboxNote points at that same array, and RemoteSystem copies it into each prompt it returns.
 * A static_assert fixes the note's byte count, so any change to the text must also change that
 * number.
 */
#include "cmd/vusk/remote.h"

#include "agent/titles.h"

namespace pelmora::vusk {

namespace {
// The text names the tools shell, edit_file, write_file, read_file, preview and show_file, and the
// /workspace folder. remote_test looks for its first sentence right after a blank line in the
// system message.
constexpr char kNote[] =
    "You have your own persistent Linux sandbox (Ubuntu 24.04) and work in it as root, with internet "
    "access. Node 22, pnpm, bun, python3, uv, git and the usual build tools are preinstalled; install "
    "anything else with apt-get, pnpm or pip.\n"
    "\n"
    "Work like a senior engineer: inspect the project, make the change, run it and verify it. Do routine "
    "work without asking for permission, and always pass non-interactive flags (-y, --yes, CI=1) so that "
    "no command waits for input.\n"
    "\n"
    "Rules:\n"
    "- The project lives in /workspace. It persists across turns, and is shared with your sub-agents; "
    "relative paths resolve against it.\n"
    "- shell runs bash. Long-running processes (dev servers, watchers) need background=true; read their "
    "log file afterwards to check on them.\n"
    "- Prefer edit_file for targeted changes and write_file for new files. Always read_file before you "
    "edit a file.\n"
    "- To show a web app, start it in the background bound to 0.0.0.0, for example `pnpm dev --host "
    "0.0.0.0 --port 3000`, `npx vite --host 0.0.0.0 --port 5173` or `python3 -m http.server 8000 --bind "
    "0.0.0.0`, then call preview with the port. Never retype the preview address: the user already has a "
    "preview card and panel.\n"
    "- A standalone result (a page, demo, chart, report, image, video or Markdown document) is written "
    "as a file and shown with show_file: call it first with prepare=true, then write the file, then call "
    "show_file again with the same path.\n"
    "- When scaffolding, use the generator flags that skip prompts, for example `pnpm create vite@latest "
    "app --template react-ts` or `npx create-next-app@latest app --yes`.\n"
    "- Verify with real commands (build, tests, curl) before you claim success. Headless Chromium and "
    "Playwright are preinstalled for checking pages.";
// sizeof counts the closing NUL, so one is taken off. If the text is edited and the count is not,
// the build fails.
static_assert(sizeof(kNote) - 1 == 1715, "the sandbox note is a fixed text of 1715 bytes");
}  // namespace

// The pointer refers to kNote's static array, so it stays valid for the whole program.
const char* const kSandboxNote = kNote;

// The order is fixed: default prompt, "\n\n", then the note. The remote test relies on this when
// it searches for "\n\nYou have your own persistent Linux sandbox".
std::string RemoteSystem(const agent::Thread& thread) { return agent::DefaultSystem(thread) + "\n\n" + kNote; }

}  // namespace pelmora::vusk
