// The desktop application: assembles the window, the server child and the
// updater, offers the page its commands and runs the event loop.
#pragma once

namespace pelmora::desktop {

// Runs the application; ends the process when the window closes (the
// server child is ended first) or when an update hands over to its installer.
[[noreturn]] void RunApp(int argc, char** argv);

}  // namespace pelmora::desktop
