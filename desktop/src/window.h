// The shell's own thin web-view layer over GTK 3 and WebKitGTK: one
// frameless window, the app scheme answering the page's origin from the
// embedded files, the script bridge (invoke/listen, top frame of the app
// origin only), event emission to the page, the navigation policy and the
// native services the page uses.
//
// Everything here runs on the GUI thread except Emit, Post and
// CollectGarbageSoon, which any thread may call.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/json.h"

namespace pelmora::desktop {

// The app's identifier: its data folders and its name towards the desktop.
inline constexpr const char* kAppId = "com.pelmora.desktop";

struct WindowConfig {
  std::string title = "Pelmora";
  int width = 1280, height = 820;
  int minWidth = 800, minHeight = 560;
  bool devFrontend = false;              // load the development address instead of the embedded files
  std::string startPage = "index.html";  // within the embedded files
  // Opens an http, https, mailto or tel address outside the window.
  std::function<void(const std::string& url)> openURL;
  // Called when the window has been shown (mapped) the first time.
  std::function<void()> onShown;
  // Called when the main frame has finished loading a page.
  std::function<void(const std::string& uri)> onLoaded;
  // Called for each request the app's files answer, with its path.
  std::function<void(const std::string& path)> onServed;
  // The folder of the shell's module for the web process (empty: none, and
  // CollectGarbageSoon does nothing).
  std::string webExtensionDir;
  // Called when a garbage collection of the page has ended, with the time
  // it took in milliseconds (-1: the engine was only asked to collect soon).
  std::function<void(double ms)> onCollected;
};

// Answers one command: resolve with a JSON value, or reject with a text.
class Reply {
 public:
  virtual ~Reply() = default;
  virtual void Resolve(const base::Json& value) = 0;
  virtual void Reject(const std::string& failure) = 0;
};
using ReplyPtr = std::shared_ptr<Reply>;  // may be answered from any thread, once
using Command = std::function<void(const base::Json& args, ReplyPtr reply)>;

class WebWindow {
 public:
  explicit WebWindow(WindowConfig cfg);
  ~WebWindow();
  WebWindow(const WebWindow&) = delete;
  WebWindow& operator=(const WebWindow&) = delete;

  // Adds a command to the table the bridge dispatches on (exact names).
  void AddCommand(const std::string& name, Command cmd);
  // Loads the start page (the window stays hidden until the page shows it).
  void Load();
  // Sends an event with a JSON payload to the page.
  void Emit(const std::string& event, const base::Json& payload);
  // Sends an event whose payload is the text itself, a string (UTF-8;
  // invalid bytes read as U+FFFD). The text is not copied on its way: it
  // goes from this buffer into the page's string.
  void EmitText(const std::string& event, std::string text);
  // Runs fn on the GUI thread.
  static void Post(std::function<void()> fn);
  // Has the page's engine collect its garbage a moment from now: a turn has
  // ended, and what its streaming dropped is garbage that the engine's own
  // full collections come too rarely for. Requests in the meantime join
  // it; collections are spaced to take at most a tenth of the page's time.
  // Any thread.
  void CollectGarbageSoon();

  // Window services.
  void Show();
  void Minimize();
  void ToggleMaximize();
  void Close();
  void StartDrag();
  bool IsMaximized() const;
  void SetZoom(double factor);
  void PickFolder(ReplyPtr reply);
  void Confirm(const std::string& message, ReplyPtr reply);
  // Keeps an HTML artifact and returns its address on the artifact scheme.
  std::string AddArtifact(std::string html);

  // Runs the body of an async JavaScript function in the page and hands the
  // result as JSON text (or a failure) to done. Used by the test control channel.
  void EvalAsync(const std::string& body, std::function<void(bool ok, std::string result)> done);
  // X11 window id (0 when not realised) for screenshots.
  unsigned long NativeId() const;
  bool Visible() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace pelmora::desktop
