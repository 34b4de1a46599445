// The shell's module in the web process: runs a full garbage collection of
// the page's JavaScript heap when the shell asks for one (a "collect" message
// to the page), and answers with the time it took in milliseconds.
//
// The engine collects its young objects often, but an object that lived
// through one such collection is freed only by a full one, which comes
// rarely: in a chat, what a turn's streaming made and then dropped piles up
// as garbage until then, and the web process grows by a few hundred KiB a
// turn. The shell asks for a full collection after each turn instead.
//
// The engine's synchronous full collection is looked up when the module
// loads; an engine without it gets its public hint to collect soon, which
// answers -1.
#include <JavaScriptCore/JavaScript.h>
#include <dlfcn.h>
#include <webkit2/webkit-web-extension.h>

namespace {

using Collect = void (*)(JSContextRef);
Collect fullCollection = nullptr;

gboolean onPageMessage(WebKitWebPage* page, WebKitUserMessage* message, gpointer) {
  if (g_strcmp0(webkit_user_message_get_name(message), "collect") != 0) return FALSE;
  double ms = -1;
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  // The main frame's context only names the page's virtual machine, which
  // both calls collect as a whole.
  JSGlobalContextRef ctx = webkit_frame_get_javascript_global_context(webkit_web_page_get_main_frame(page));
  G_GNUC_END_IGNORE_DEPRECATIONS
  if (ctx && fullCollection) {
    gint64 start = g_get_monotonic_time();
    fullCollection(ctx);
    ms = double(g_get_monotonic_time() - start) / 1000;
  } else if (ctx) {
    JSGarbageCollect(ctx);
  }
  webkit_user_message_send_reply(message, webkit_user_message_new("collected", g_variant_new_double(ms)));
  return TRUE;
}

void onPageCreated(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
  g_signal_connect(page, "user-message-received", G_CALLBACK(onPageMessage), nullptr);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension* extension) {
  fullCollection = reinterpret_cast<Collect>(dlsym(RTLD_DEFAULT, "JSSynchronousGarbageCollectForDebugging"));
  g_signal_connect(extension, "page-created", G_CALLBACK(onPageCreated), nullptr);
}
