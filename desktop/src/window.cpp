#include "window.h"

#include <gdk/gdkx.h>
#include <glib/gstdio.h>
#include <gtk/gtk.h>
#include <sodium.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <deque>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>

#include "assets.h"
#include "lines.h"
#include "policy.h"

namespace pelmora::desktop {

namespace {

constexpr const char* kHandlerName = "pelmora";

// The page-side bridge. Placed into the top frame only, before any page
// script; every message carries this launch's secret, which no other frame
// can read, and the shell also checks that the main frame shows the app.
constexpr const char* kBridgeScript = R"JS((function () {
  "use strict";
  if (window.top !== window) return;
  var mh = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.pelmora;
  if (!mh) return;
  var TOKEN = "@TOKEN@";
  var post = mh.postMessage.bind(mh);
  var listeners = new Map();
  function invoke(command, args) {
    var msg;
    try {
      msg = { t: TOKEN, c: String(command), a: args === undefined || args === null ? {} : JSON.parse(JSON.stringify(args)) };
    } catch (e) {
      return Promise.reject("arguments of " + command + " are not JSON");
    }
    return post(msg).then(function (raw) {
      var r = typeof raw === "string" ? JSON.parse(raw) : null;
      if (r && r.ok === true) return r.value === undefined ? null : r.value;
      throw (r && typeof r.error === "string") ? r.error : "no answer";
    });
  }
  function listen(event, handler) {
    var set = listeners.get(event);
    if (!set) listeners.set(event, (set = new Set()));
    var entry = function (payload) { handler(payload); };
    set.add(entry);
    return function () { set.delete(entry); };
  }
  Object.defineProperty(window, "__pelmoraEmit_" + TOKEN, {
    value: function (batch) {
      batch.forEach(function (ev) {
        var set = listeners.get(ev[0]);
        if (!set) return;
        Array.from(set).forEach(function (fn) {
          try { fn(ev[1]); } catch (e) { setTimeout(function () { throw e; }); }
        });
      });
    }
  });
  // Files dragged in from other programs. The engine gives a page none of
  // the files of an outside drop, so the shell reads them and hands them
  // here; the page gets dragenter, dragover, dragleave and drop as in a
  // browser: while dragging, the dataTransfer lists "Files" (and holds none,
  // as there), and the drop's holds the files themselves.
  var dragTarget = null;
  function draggingTransfer() {
    var dt = new DataTransfer();
    Object.defineProperty(dt, "types", { value: Object.freeze(["Files"]) });
    return dt;
  }
  function dragEvent(type, el, x, y, dt) {
    return el.dispatchEvent(new DragEvent(type, { bubbles: true, cancelable: type !== "dragleave", composed: true,
      clientX: x, clientY: y, dataTransfer: dt }));
  }
  function bytesOf(b64) {
    if (Uint8Array.fromBase64) return Uint8Array.fromBase64(b64);
    var bin = atob(b64), out = new Uint8Array(bin.length);
    for (var i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i);
    return out;
  }
  Object.defineProperty(window, "__pelmoraDrop_" + TOKEN, {
    value: function (kind, x, y, files, data) {
      var el = kind === "leave" ? null : (document.elementFromPoint(x, y) || document.documentElement);
      if (dragTarget && dragTarget !== el) dragEvent("dragleave", dragTarget, x, y, draggingTransfer());
      if (!el) { dragTarget = null; return; }
      if (el !== dragTarget) dragEvent("dragenter", el, x, y, draggingTransfer());
      dragTarget = el;
      if (kind === "over") { dragEvent("dragover", el, x, y, draggingTransfer()); return; }
      dragTarget = null;
      var dt = new DataTransfer();
      files.forEach(function (f, i) {
        dt.items.add(new File([bytesOf(data["f" + i] || "")], f.name, { type: f.type, lastModified: f.modified }));
      });
      dragEvent("drop", el, x, y, dt);
    }
  });
  // A drop the page leaves alone would load what was dropped (a link from
  // another program) in place of the app. Outside text fields, where the
  // engine inserts the dropped text, the page takes it and nothing happens.
  function takesText(el) {
    if (!el || el.nodeType !== 1) return false;
    if (el.isContentEditable) return true;
    var tag = el.tagName.toUpperCase();
    return (tag === "TEXTAREA" || tag === "INPUT") && !el.readOnly && !el.disabled;
  }
  ["dragover", "drop"].forEach(function (type) {
    window.addEventListener(type, function (e) {
      if (!e.isTrusted || e.defaultPrevented || takesText(e.target)) return;
      e.preventDefault();
      if (e.dataTransfer) e.dataTransfer.dropEffect = "none";
    });
  });
  Object.defineProperty(window, "pelmoraDesktop", {
    value: Object.freeze({ invoke: invoke, listen: listen }),
    writable: false, configurable: false, enumerable: true
  });
  // Links to other origins open in the system browser instead of navigating:
  // a plain main-button click (not handled by the page, no Meta or Alt), and
  // any link clicked with Ctrl or Shift held.
  document.addEventListener("click", function (e) {
    if (e.defaultPrevented || e.button !== 0 || e.metaKey || e.altKey) return;
    var a = null;
    var path = e.composedPath ? e.composedPath() : [];
    for (var i = 0; i < path.length; i++) {
      if (path[i].tagName && path[i].tagName.toUpperCase() === "A" && path[i].href) { a = path[i]; break; }
    }
    if (!a) return;
    var url;
    try { url = new URL(a.href, document.baseURI); } catch (err) { return; }
    if (!/^(https?|mailto|tel):$/.test(url.protocol)) return;
    var base = document.querySelector("base[target]");
    var target = a.getAttribute("target") || (base ? base.getAttribute("target") : "");
    if (target === "_blank" || e.ctrlKey || e.shiftKey || url.origin !== location.origin) {
      e.preventDefault();
      invoke("desktop:open_url", { url: url.href }).catch(function () {});
    }
  });
  // The app's document is never replaced: a navigation of it to anywhere
  // but its own origin (a script, a link, a form) is cancelled before it
  // starts; http, https, mailto and tel addresses go to the system opener.
  var ownScheme = location.protocol, ownHost = location.host;
  if (window.navigation && window.navigation.addEventListener) {
    window.navigation.addEventListener("navigate", function (e) {
      if (!e.cancelable || e.navigationType === "traverse" || e.navigationType === "reload") return;
      var url = null;
      try { url = new URL(e.destination.url); } catch (err) {}
      if (url && url.protocol === ownScheme && url.host === ownHost) return;
      e.preventDefault();
      if (url && /^(https?|mailto|tel):$/.test(url.protocol))
        invoke("desktop:open_url", { url: url.href }).catch(function () {});
    });
  }
  // Frames may not navigate the app either: every frame is sandboxed
  // without top navigation (its other powers unchanged).
  var FRAME_SANDBOX = "allow-scripts allow-same-origin allow-forms allow-popups " +
    "allow-popups-to-escape-sandbox allow-modals allow-downloads allow-pointer-lock allow-presentation";
  function confine(el) {
    if (!el.tagName || (el.tagName.toUpperCase() !== "IFRAME" && el.tagName.toUpperCase() !== "FRAME")) return;
    var s = el.getAttribute("sandbox");
    if (s === null) { el.setAttribute("sandbox", FRAME_SANDBOX); return; }
    var kept = s.split(/\s+/).filter(function (t) { return t && !/^allow-top-navigation/i.test(t); }).join(" ");
    if (kept !== s.trim()) el.setAttribute("sandbox", kept);
  }
  function confineAll(node) {
    confine(node);
    if (node.querySelectorAll) Array.prototype.forEach.call(node.querySelectorAll("iframe,frame"), confine);
  }
  new MutationObserver(function (records) {
    records.forEach(function (r) {
      if (r.type === "attributes") confine(r.target);
      else Array.prototype.forEach.call(r.addedNodes, confineAll);
    });
  }).observe(document, { subtree: true, childList: true, attributes: true, attributeFilter: ["sandbox"] });
})();)JS";

// In every frame but the top one, in a world of its own the frame's scripts
// cannot reach: a click on a link that targets the app's document (_top, or
// _parent from a frame of the app) hands the address to the system opener
// instead, as the frame may not navigate the app.
constexpr const char* kFrameLinkScript = R"JS((function () {
  "use strict";
  if (window.top === window) return;
  var mh = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.pelmoraLink;
  if (!mh) return;
  document.addEventListener("click", function (e) {
    if (!e.isTrusted || e.defaultPrevented || e.button !== 0) return;
    var path = e.composedPath ? e.composedPath() : [];
    var a = null;
    for (var i = 0; i < path.length; i++) {
      if (path[i].tagName && path[i].tagName.toUpperCase() === "A" && path[i].href) { a = path[i]; break; }
    }
    if (!a) return;
    var base = document.querySelector("base[target]");
    var target = (a.getAttribute("target") || (base ? base.getAttribute("target") : "") || "").toLowerCase();
    if (target !== "_top" && !(target === "_parent" && window.parent === window.top)) return;
    e.preventDefault();
    mh.postMessage(String(a.href));
  }, true);
})();)JS";
constexpr const char* kFrameWorld = "pelmora-frames";

std::string randomToken() {
  unsigned char b[16];
  randombytes_buf(b, sizeof b);
  static const char* hex = "0123456789abcdef";
  std::string s;
  for (unsigned char c : b) s += hex[c >> 4], s += hex[c & 15];
  return s;
}

std::string encode(const base::Json& j) { return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

// The queue of work posted to the GUI thread, drained by one idle callback.
struct GuiQueue {
  std::mutex mu;
  std::deque<std::function<void()>> q;
  bool scheduled = false;
};
GuiQueue& guiQueue() {
  static GuiQueue* g = new GuiQueue;  // never destroyed: threads may post at exit
  return *g;
}
gboolean drainGui(gpointer) {
  std::deque<std::function<void()>> work;
  {
    std::lock_guard lk(guiQueue().mu);
    work.swap(guiQueue().q);
    guiQueue().scheduled = false;
  }
  for (auto& fn : work) fn();
  return G_SOURCE_REMOVE;
}

// An event waiting for the next call into the page: its payload as JSON
// text, or (text) a string that is the payload itself.
struct PendingEvent {
  std::string event;
  std::string payload;
  bool text = false;
};

// A string value over the text's own bytes (UTF-8, no NUL inside; the
// string's terminating NUL ends it), which it keeps until it is freed.
GVariant* textVariant(std::string text) {
  auto* held = new std::string(std::move(text));
  return g_variant_new_from_data(
      G_VARIANT_TYPE_STRING, held->c_str(), held->size() + 1, TRUE,
      [](gpointer p) { delete static_cast<std::string*>(p); }, held);
}

}  // namespace

struct WebWindow::Impl {
  WindowConfig cfg;
  GtkWidget* window = nullptr;
  // The window is mapped from the start shaped down to one pixel: nothing
  // of it can be seen or clicked, yet the view in it counts as visible, so
  // the page gets animation frames and paints. Showing the window drops the
  // shape once the view has drawn the page's frame: the first frame anyone
  // sees is the painted page.
  bool shaped = false;
  // A press on the title bar arms a move; the move starts only when the
  // pointer travels past the drag threshold with the button still held.
  bool dragArmed = false;
  double dragX = 0, dragY = 0;  // root position of the press
  bool shown = false;           // the page has asked for the window (and it is unshaped or about to be)
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* ucm = nullptr;
  std::string token = randomToken();
  std::map<std::string, Command> commands;
  bool lastMaximized = false;
  int lastW = 0, lastH = 0;

  // A drag from another program over the view (see onDropMotion).
  struct OutsideDrag {
    GdkDragContext* ctx = nullptr;  // held while the drag lasts
    bool asked = false;             // its list of addresses is on its way
    bool passed = false;            // it carries no local files: WebKit's own
    bool dropped = false;
    int x = 0, y = 0;  // where the pointer is, in the view
    guint time = 0;
    unsigned serial = 0;  // counts drags
    std::vector<std::string> paths;
  } drag;

  std::mutex emitMu;
  std::vector<PendingEvent> pending;
  bool emitScheduled = false;

  std::mutex artifactMu;
  std::map<std::string, std::string> artifacts;
  std::deque<std::string> artifactOrder;

  // Garbage collections of the page (CollectGarbageSoon): one is asked for
  // or running, and the earliest time (monotonic, microseconds) the next
  // may start.
  bool collecting = false;
  gint64 collectNotBefore = 0;
  void collectSoon();

  void queueEvent(PendingEvent ev) {
    std::lock_guard lk(emitMu);
    pending.push_back(std::move(ev));
    if (!emitScheduled) {
      emitScheduled = true;
      WebWindow::Post([this] { flushEvents(); });
    }
  }

  // The events go to the page in the order they were sent, in calls of an
  // async function in the page's own world, where the bridge is. Text
  // payloads travel as the call's arguments (a0, a1, ...): WebKit turns
  // each into the page's string straight from its buffer, with no JSON
  // escaping and nothing for the page's script parser to read. Each text
  // is an argument of its own (WebKit reads any container argument as a
  // dictionary); a call carries at most kTextsPerCall of them. The small
  // JSON payloads are written into the call's body, and so is a text the
  // arguments cannot carry (a NUL character would end it there), as a
  // JSON string.
  static constexpr size_t kTextsPerCall = 256;

  void flushEvents() {
    std::vector<PendingEvent> batch;
    {
      std::lock_guard lk(emitMu);
      batch.swap(pending);
      emitScheduled = false;
    }
    if (!view) return;
    for (size_t next = 0; next < batch.size();) next = callEmit(batch, next);
  }

  // One call with the events from `first` on; the index of the first event left.
  size_t callEmit(std::vector<PendingEvent>& batch, size_t first) {
    std::string body = "(window.__pelmoraEmit_" + token + "||function(){})([";
    GVariantBuilder args;
    g_variant_builder_init(&args, G_VARIANT_TYPE_VARDICT);
    size_t carried = 0, i = first;
    for (; i < batch.size() && carried < kTextsPerCall; i++) {
      PendingEvent& ev = batch[i];
      if (i > first) body += ',';
      body += '[' + encode(ev.event) + ',';
      if (!ev.text) {
        body += ev.payload;
      } else if (ev.payload.find('\0') != std::string::npos) {
        body += encode(ev.payload);
      } else {
        std::string name = "a" + std::to_string(carried++);
        body += name;
        g_variant_builder_add(&args, "{sv}", name.c_str(), textVariant(std::move(ev.payload)));
      }
      body += ']';
    }
    body += "]);";
    GVariant* values = g_variant_ref_sink(g_variant_builder_end(&args));
    webkit_web_view_call_async_javascript_function(view, body.c_str(), static_cast<gssize>(body.size()), values,
                                                   nullptr, nullptr, nullptr, nullptr, nullptr);
    g_variant_unref(values);
    return i;
  }

  void openExternally(const std::string& url) {
    if (!IsExternalURL(url)) return;
    if (cfg.openURL) cfg.openURL(url);
  }

  void followPageMode(std::function<void()> then);

  void loadStart() {
    if (!view) return;
    std::string start = cfg.devFrontend ? std::string(kDevOrigin) + "/" : std::string(kAppOrigin) + "/" + cfg.startPage;
    webkit_web_view_load_uri(view, start.c_str());
  }

  void endDrag() {
    if (drag.ctx) g_object_unref(drag.ctx);
    unsigned serial = drag.serial;
    drag = OutsideDrag{};
    drag.serial = serial + 1;
  }

  // Hands the page one step of an outside drag of files ("over", "leave"
  // or "drop"); with "drop", the files themselves, read now.
  void pageDrag(const char* kind);

  // Logs "pelmora: refused <what> <address>": what ends with the word
  // that leads to the address ("to", "from", ...).
  void refuse(const char* what, const std::string& uri) {
    std::cerr << "pelmora: refused " << what << " " << uri.substr(0, 200) << "\n";
  }
};

namespace {

class ScriptReply : public Reply {
 public:
  ScriptReply(WebKitScriptMessageReply* r, JSCContext* ctx)
      : reply_(webkit_script_message_reply_ref(r)), ctx_(JSC_CONTEXT(g_object_ref(ctx))) {}
  ~ScriptReply() override {
    // An unanswered command still settles its promise.
    if (reply_) finish(false, "the command ended without an answer");
  }
  void Resolve(const base::Json& value) override { send(true, value); }
  void Reject(const std::string& failure) override { send(false, failure); }

 private:
  void send(bool ok, const base::Json& v) {
    base::Json r = base::Json::object();
    r["ok"] = ok;
    r[ok ? "value" : "error"] = v;
    std::string text = encode(r);
    std::lock_guard lk(mu_);
    if (done_) return;
    done_ = true;
    auto* reply = reply_;
    auto* ctx = ctx_;
    reply_ = nullptr;
    ctx_ = nullptr;
    // Sent as JSON text, parsed by the bridge: the reply's own conversion
    // would not keep the order of an object's keys.
    WebWindow::Post([reply, ctx, text] {
      JSCValue* value = jsc_value_new_string(ctx, text.c_str());
      webkit_script_message_reply_return_value(reply, value);
      g_object_unref(value);
      webkit_script_message_reply_unref(reply);
      g_object_unref(ctx);
    });
  }
  void finish(bool ok, const std::string& s) { send(ok, s); }
  std::mutex mu_;
  bool done_ = false;
  WebKitScriptMessageReply* reply_;
  JSCContext* ctx_;
};

gboolean onScriptMessage(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
  auto* w = static_cast<WebWindow::Impl*>(data);
  auto answer = std::make_shared<ScriptReply>(reply, jsc_value_get_context(value));
  const char* uri = webkit_web_view_get_uri(w->view);
  if (!uri || !IsAppURI(uri, w->cfg.devFrontend)) {
    w->refuse("a bridge message from", uri ? uri : "");
    answer->Reject("not allowed");
    return TRUE;
  }
  char* json = jsc_value_to_json(value, 0);
  auto msg = base::Parse(json ? json : "");
  g_free(json);
  const base::Json* t = msg.ok() && msg.value.is_object() ? base::Member(msg.value, "t") : nullptr;
  if (!t || !t->is_string() || t->get<std::string>().size() != w->token.size() ||
      sodium_memcmp(t->get<std::string>().data(), w->token.data(), w->token.size()) != 0) {
    w->refuse("a bridge message without the page's key in", uri);
    answer->Reject("not allowed");
    return TRUE;
  }
  const base::Json* c = base::Member(msg.value, "c");
  const base::Json* a = base::Member(msg.value, "a");
  std::string name = c && c->is_string() ? c->get<std::string>() : "";
  auto it = w->commands.find(name);
  if (it == w->commands.end()) {
    answer->Reject("command " + name + " not found");
    return TRUE;
  }
  base::Json args = a && a->is_object() ? *a : base::Json::object();
  it->second(args, answer);
  return TRUE;
}

void onAppScheme(WebKitURISchemeRequest* req, gpointer data) {
  auto* w = static_cast<WebWindow::Impl*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(req);
  const char* path = webkit_uri_scheme_request_get_path(req);
  if (w->cfg.onServed) w->cfg.onServed(path ? path : "");
  const EmbeddedFile* f = IsAppURI(uri ? uri : "") ? FindAsset(EmbeddedFiles(), path ? path : "") : nullptr;
  std::optional<std::string> body;
  if (f) body = Decompress(*f);
  int status = body ? 200 : 404;
  std::string type = body ? std::string(ContentTypeFor(f->path)) : "text/plain";
  if (!body) body = "not found";
  auto* holder = new std::string(std::move(*body));
  GBytes* bytes = g_bytes_new_with_free_func(
      holder->data(), holder->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, holder);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* res = webkit_uri_scheme_response_new(stream, static_cast<gint64>(holder->size()));
  webkit_uri_scheme_response_set_status(res, status, nullptr);
  webkit_uri_scheme_response_set_content_type(res, type.c_str());
  SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // With headers given, the type must be among them too.
  soup_message_headers_append(h, "Content-Type", type.c_str());
  soup_message_headers_append(h, "Content-Security-Policy", ContentSecurityPolicy().c_str());
  soup_message_headers_append(h, "X-Content-Type-Options", "nosniff");
  webkit_uri_scheme_response_set_http_headers(res, h);  // takes ownership
  webkit_uri_scheme_request_finish_with_response(req, res);
  g_object_unref(res);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

void onArtifactScheme(WebKitURISchemeRequest* req, gpointer data) {
  auto* w = static_cast<WebWindow::Impl*>(data);
  std::string id = ArtifactId(webkit_uri_scheme_request_get_uri(req)).value_or("");
  std::string* holder = nullptr;
  {
    std::lock_guard lk(w->artifactMu);
    auto it = w->artifacts.find(id);
    if (it != w->artifacts.end()) holder = new std::string(it->second);
  }
  if (!holder) {
    GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no such artifact");
    webkit_uri_scheme_request_finish_error(req, err);
    g_error_free(err);
    return;
  }
  GBytes* bytes = g_bytes_new_with_free_func(
      holder->data(), holder->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, holder);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* res = webkit_uri_scheme_response_new(stream, static_cast<gint64>(holder->size()));
  webkit_uri_scheme_response_set_content_type(res, "text/html");
  SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(h, "Content-Type", "text/html; charset=utf-8");
  soup_message_headers_append(h, "Content-Security-Policy", ArtifactContentSecurityPolicy().c_str());
  webkit_uri_scheme_response_set_http_headers(res, h);
  webkit_uri_scheme_request_finish_with_response(req, res);
  g_object_unref(res);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType type, gpointer data) {
  auto* w = static_cast<WebWindow::Impl*>(data);
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(d));
      std::string uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      // A link clicked to go elsewhere (middle button, a modifier held)
      // never navigates a frame of the window away from the app.
      constexpr unsigned kElsewhere =
          GDK_MOD1_MASK | GDK_CONTROL_MASK | GDK_SHIFT_MASK | GDK_META_MASK | GDK_SUPER_MASK;
      if (webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED &&
          (webkit_navigation_action_get_mouse_button(action) == 2 ||
           (webkit_navigation_action_get_modifiers(action) & kElsewhere)) &&
          !IsAppURI(uri, w->cfg.devFrontend)) {
        if (IsExternalURL(uri))
          w->openExternally(uri);
        else
          w->refuse("a link opened elsewhere to", uri);
        webkit_policy_decision_ignore(d);
        return TRUE;
      }
      // An artifact address only for an artifact the window holds: an
      // unknown one would end in an error page.
      if (auto id = ArtifactId(uri)) {
        bool known;
        {
          std::lock_guard lk(w->artifactMu);
          known = w->artifacts.count(*id) > 0;
        }
        if (!known) {
          w->refuse("an unknown artifact at", uri);
          webkit_policy_decision_ignore(d);
          return TRUE;
        }
      }
      switch (ClassifyNavigation(uri, w->cfg.devFrontend)) {
        case Navigation::Allow: webkit_policy_decision_use(d); break;
        case Navigation::OpenExternally:
          w->openExternally(uri);
          webkit_policy_decision_ignore(d);
          break;
        case Navigation::Refuse:
          w->refuse("a navigation to", uri);
          webkit_policy_decision_ignore(d);
          break;
      }
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION: {
      // No second window, ever; outside addresses go to the system browser.
      auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(d));
      std::string uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      if (IsExternalURL(uri))
        w->openExternally(uri);
      else
        w->refuse("a new window for", uri);
      webkit_policy_decision_ignore(d);
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
      auto* r = WEBKIT_RESPONSE_POLICY_DECISION(d);
      if (!webkit_response_policy_decision_is_main_frame_main_resource(r)) return FALSE;
      std::string uri = webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(r));
      switch (ClassifyMainFrame(uri, w->cfg.devFrontend)) {
        case Navigation::Allow: return FALSE;
        case Navigation::OpenExternally: w->openExternally(uri); break;
        case Navigation::Refuse: w->refuse("a main frame document from", uri); break;
      }
      webkit_policy_decision_ignore(d);
      return TRUE;
    }
    default: return FALSE;
  }
}

GtkWidget* onCreate(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

// An armed title-bar move starts once the pointer has moved far enough with
// the button held. The page first gets the release of its press (the window
// manager takes the pointer from here on, and the page would otherwise wait
// for that release forever and drop the next press).
gboolean onDragMotion(GtkWidget* view, GdkEventMotion* ev, gpointer data) {
  auto* w = static_cast<WebWindow::Impl*>(data);
  if (!w->dragArmed) return FALSE;
  if (!(ev->state & GDK_BUTTON1_MASK)) {
    w->dragArmed = false;
    return FALSE;
  }
  int threshold = 8;
  g_object_get(gtk_widget_get_settings(view), "gtk-dnd-drag-threshold", &threshold, nullptr);
  double dx = ev->x_root - w->dragX, dy = ev->y_root - w->dragY;
  if (dx * dx + dy * dy < static_cast<double>(threshold) * threshold) return FALSE;
  w->dragArmed = false;
  GdkEvent* up = gdk_event_new(GDK_BUTTON_RELEASE);
  up->button.window = GDK_WINDOW(g_object_ref(ev->window));
  up->button.send_event = TRUE;
  up->button.time = ev->time;
  up->button.x = ev->x, up->button.y = ev->y;
  up->button.x_root = ev->x_root, up->button.y_root = ev->y_root;
  up->button.state = static_cast<GdkModifierType>(ev->state);
  up->button.button = 1;
  gdk_event_set_device(up, gdk_event_get_device(reinterpret_cast<GdkEvent*>(ev)));
  gdk_event_set_source_device(up, gdk_event_get_source_device(reinterpret_cast<GdkEvent*>(ev)));
  gtk_widget_event(view, up);
  gdk_event_free(up);
  gtk_window_begin_move_drag(GTK_WINDOW(w->window), 1, static_cast<int>(w->dragX), static_cast<int>(w->dragY),
                             ev->time);
  return TRUE;
}

// Drags from other programs. WebKit gives a page none of the files of a
// drop from outside (its dataTransfer.files stays empty and a text box gets
// the file:// address as text), so the shell takes a drag from another
// program that carries local files: it asks for its addresses first, hands
// the page the drag's steps and, on the drop, the files it has read (see
// the bridge's __pelmoraDrop). A drag with no local files is given back to
// WebKit from where it is; one the page started itself is WebKit's all along.
// Handlers connected before WebKit's (which come after): returning TRUE or
// stopping the emission keeps a step from WebKit.
GdkAtom uriListAtom() { return gdk_atom_intern_static_string("text/uri-list"); }

bool offersURIs(GdkDragContext* ctx) {
  for (GList* l = gdk_drag_context_list_targets(ctx); l; l = l->next)
    if (GDK_POINTER_TO_ATOM(l->data) == uriListAtom()) return true;
  return false;
}

// The local files among the addresses (folders and anything else left out).
std::vector<std::string> localFiles(gchar** uris) {
  std::vector<std::string> out;
  for (gchar** u = uris; u && *u; u++) {
    gchar* path = g_filename_from_uri(*u, nullptr, nullptr);
    if (path && g_file_test(path, G_FILE_TEST_IS_REGULAR)) out.push_back(path);
    g_free(path);
  }
  return out;
}

gboolean onDropMotion(GtkWidget* view, GdkDragContext* ctx, gint x, gint y, guint time, gpointer data) {
  auto* w = static_cast<WebWindow::Impl*>(data);
  auto& d = w->drag;
  if (d.ctx != ctx) {
    w->endDrag();
    if (gtk_drag_get_source_widget(ctx) || !offersURIs(ctx)) {
      d.passed = true;
      d.ctx = GDK_DRAG_CONTEXT(g_object_ref(ctx));
      return FALSE;
    }
    d.ctx = GDK_DRAG_CONTEXT(g_object_ref(ctx));
    d.asked = true;
    gtk_drag_get_data(view, ctx, uriListAtom(), time);
  }
  if (d.passed) return FALSE;
  d.x = x, d.y = y, d.time = time;
  if (d.asked) return TRUE;  // answered once the addresses have come
  w->pageDrag("over");
  gdk_drag_status(ctx, GDK_ACTION_COPY, time);
  return TRUE;
}

void onDropData(GtkWidget* view, GdkDragContext* ctx, gint, gint, GtkSelectionData* sel, guint, guint time,
                gpointer data) {
  auto* w = static_cast<WebWindow::Impl*>(data);
  auto& d = w->drag;
  if (ctx != d.ctx || !d.asked || gtk_selection_data_get_target(sel) != uriListAtom()) return;
  g_signal_stop_emission_by_name(view, "drag-data-received");
  d.asked = false;
  gchar** uris = gtk_selection_data_get_uris(sel);
  d.paths = localFiles(uris);
  g_strfreev(uris);
  if (d.paths.empty()) {
    d.passed = true;
    if (d.dropped) {
      gtk_drag_finish(ctx, FALSE, FALSE, time);
      w->endDrag();
      return;
    }
    // WebKit takes the drag on from here.
    gboolean handled = FALSE;
    g_signal_emit_by_name(view, "drag-motion", ctx, d.x, d.y, d.time, &handled);
    return;
  }
  if (d.dropped) {
    w->pageDrag("drop");
    gtk_drag_finish(ctx, TRUE, FALSE, time);
    w->endDrag();
    return;
  }
  w->pageDrag("over");
  gdk_drag_status(ctx, GDK_ACTION_COPY, d.time);
}

// GTK sends the leave of a drop just before the drop itself: the page hears
// of a leave only when no drop has followed it.
void onDropLeave(GtkWidget* view, GdkDragContext* ctx, guint, gpointer data) {
  auto* w = static_cast<WebWindow::Impl*>(data);
  auto& d = w->drag;
  if (ctx != d.ctx) return;
  if (!d.passed) g_signal_stop_emission_by_name(view, "drag-leave");
  struct Left {
    WebWindow::Impl* w;
    unsigned serial;
  };
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      +[](gpointer p) -> gboolean {
        auto* left = static_cast<Left*>(p);
        auto& d = left->w->drag;
        if (d.serial == left->serial && !d.dropped) {
          if (!d.passed) left->w->pageDrag("leave");
          left->w->endDrag();
        }
        return G_SOURCE_REMOVE;
      },
      new Left{w, d.serial}, [](gpointer p) { delete static_cast<Left*>(p); });
}

gboolean onDropDrop(GtkWidget*, GdkDragContext* ctx, gint x, gint y, guint time, gpointer data) {
  auto* w = static_cast<WebWindow::Impl*>(data);
  auto& d = w->drag;
  if (ctx != d.ctx || d.passed) return FALSE;
  d.dropped = true;
  d.x = x, d.y = y, d.time = time;
  if (d.asked) return TRUE;  // dropped once the addresses have come
  w->pageDrag("drop");
  gtk_drag_finish(ctx, TRUE, FALSE, time);
  w->endDrag();
  return TRUE;
}

// The frameless window's resize border, in pixels, and how far from a corner
// along an edge the border resizes from that corner.
constexpr int kResizeBorder = 4;
constexpr int kResizeCorner = 16;

// The edge of the resize border at x, y (window coordinates), if any.
std::optional<GdkWindowEdge> resizeEdge(int x, int y, int width, int height) {
  if (x >= kResizeBorder && y >= kResizeBorder && x < width - kResizeBorder && y < height - kResizeBorder)
    return std::nullopt;
  bool west = x < kResizeCorner, east = x >= width - kResizeCorner;
  bool north = y < kResizeCorner, south = y >= height - kResizeCorner;
  if (north && west) return GDK_WINDOW_EDGE_NORTH_WEST;
  if (north && east) return GDK_WINDOW_EDGE_NORTH_EAST;
  if (south && west) return GDK_WINDOW_EDGE_SOUTH_WEST;
  if (south && east) return GDK_WINDOW_EDGE_SOUTH_EAST;
  if (y < kResizeBorder) return GDK_WINDOW_EDGE_NORTH;
  if (y >= height - kResizeBorder) return GDK_WINDOW_EDGE_SOUTH;
  if (x < kResizeBorder) return GDK_WINDOW_EDGE_WEST;
  return GDK_WINDOW_EDGE_EAST;
}

const char* edgeCursor(GdkWindowEdge edge) {
  switch (edge) {
    case GDK_WINDOW_EDGE_NORTH_WEST: return "nw-resize";
    case GDK_WINDOW_EDGE_NORTH: return "n-resize";
    case GDK_WINDOW_EDGE_NORTH_EAST: return "ne-resize";
    case GDK_WINDOW_EDGE_WEST: return "w-resize";
    case GDK_WINDOW_EDGE_EAST: return "e-resize";
    case GDK_WINDOW_EDGE_SOUTH_WEST: return "sw-resize";
    case GDK_WINDOW_EDGE_SOUTH: return "s-resize";
    case GDK_WINDOW_EDGE_SOUTH_EAST: return "se-resize";
  }
  return "default";
}

// The border is the window's own, around the view: the view's pointer
// events and cursors stay the page's. A maximised or full-screen window has
// no border.
void updateResizeBorder(WebWindow::Impl* w) {
  if (!w->window) return;
  GdkWindow* gw = gtk_widget_get_window(w->window);
  bool fixed = gw && (gdk_window_get_state(gw) &
                      (GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN | GDK_WINDOW_STATE_TILED));
  int border = fixed ? 0 : kResizeBorder;
  if (static_cast<int>(gtk_container_get_border_width(GTK_CONTAINER(w->window))) != border)
    gtk_container_set_border_width(GTK_CONTAINER(w->window), border);
}

// The cursor of the border at x, y; none (the view's own, inherited by
// nothing) elsewhere.
void borderCursor(GdkWindow* gw, std::optional<double> x, std::optional<double> y) {
  std::optional<GdkWindowEdge> edge;
  if (x && y)
    edge = resizeEdge(static_cast<int>(*x), static_cast<int>(*y), gdk_window_get_width(gw), gdk_window_get_height(gw));
  GdkCursor* cursor = edge ? gdk_cursor_new_from_name(gdk_window_get_display(gw), edgeCursor(*edge)) : nullptr;
  gdk_window_set_cursor(gw, cursor);
  if (cursor) g_object_unref(cursor);
}

gboolean onBorderMotion(GtkWidget* widget, GdkEventMotion* ev, gpointer) {
  GdkWindow* gw = gtk_widget_get_window(widget);
  if (ev->window == gw) borderCursor(gw, ev->x, ev->y);
  return FALSE;
}

// Entering the border sets its cursor; leaving it, for the view or beyond,
// drops it (the view would inherit it otherwise).
gboolean onBorderCrossing(GtkWidget* widget, GdkEventCrossing* ev, gpointer) {
  GdkWindow* gw = gtk_widget_get_window(widget);
  if (ev->window != gw) return FALSE;
  if (ev->type == GDK_ENTER_NOTIFY)
    borderCursor(gw, ev->x, ev->y);
  else
    borderCursor(gw, std::nullopt, std::nullopt);
  return FALSE;
}

gboolean onBorderPress(GtkWidget* widget, GdkEventButton* ev, gpointer) {
  GdkWindow* gw = gtk_widget_get_window(widget);
  if (ev->window != gw || ev->button != 1 || ev->type != GDK_BUTTON_PRESS) return FALSE;
  auto edge =
      resizeEdge(static_cast<int>(ev->x), static_cast<int>(ev->y), gdk_window_get_width(gw), gdk_window_get_height(gw));
  if (!edge) return FALSE;
  gtk_window_begin_resize_drag(GTK_WINDOW(widget), *edge, 1, static_cast<int>(ev->x_root), static_cast<int>(ev->y_root),
                               ev->time);
  return TRUE;
}

// The smallest size the window takes, never more than the work area of its
// monitor (a scaled-up screen may be smaller than the usual minimum), and a
// default size that fits it too.
void fitToWorkArea(WebWindow::Impl* w) {
  GtkWindow* win = GTK_WINDOW(w->window);
  GdkDisplay* display = gtk_widget_get_display(w->window);
  GdkWindow* gw = gtk_widget_get_window(w->window);
  GdkMonitor* monitor = gw ? gdk_display_get_monitor_at_window(display, gw) : nullptr;
  if (!monitor) monitor = gdk_display_get_primary_monitor(display);
  if (!monitor && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
  GdkGeometry geo{};
  geo.min_width = w->cfg.minWidth;
  geo.min_height = w->cfg.minHeight;
  if (monitor) {
    GdkRectangle area{};
    gdk_monitor_get_workarea(monitor, &area);
    if (area.width > 0) geo.min_width = std::min(geo.min_width, area.width);
    if (area.height > 0) geo.min_height = std::min(geo.min_height, area.height);
    int width = w->cfg.width, height = w->cfg.height;
    if (area.width > 0) width = std::min(width, area.width);
    if (area.height > 0) height = std::min(height, area.height);
    gtk_window_set_default_size(win, width, height);
  }
  gtk_window_set_geometry_hints(win, nullptr, &geo, GDK_HINT_MIN_SIZE);
}

void notifyResized(WebWindow::Impl* w, bool force) {
  if (!w->window) return;
  int width = 0, height = 0;
  gtk_window_get_size(GTK_WINDOW(w->window), &width, &height);
  bool maximized = gtk_window_is_maximized(GTK_WINDOW(w->window));
  if (!force && width == w->lastW && height == w->lastH && maximized == w->lastMaximized) return;
  w->lastW = width, w->lastH = height, w->lastMaximized = maximized;
  base::Json p = base::Json::object();
  p["maximized"] = maximized;
  w->queueEvent({"window-resized", encode(p)});
}

void loadIcons(GtkWindow* win) {
  GList* list = nullptr;
  for (const auto& f : EmbeddedIcons()) {
    auto png = Decompress(f);
    if (!png) continue;
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png->data()), png->size(), nullptr) &&
        gdk_pixbuf_loader_close(loader, nullptr)) {
      if (GdkPixbuf* pb = gdk_pixbuf_loader_get_pixbuf(loader)) list = g_list_append(list, g_object_ref(pb));
    }
    g_object_unref(loader);
  }
  if (list) gtk_window_set_icon_list(win, list);
  g_list_free_full(list, g_object_unref);
}

}  // namespace

// A dropped file is read up to this size; a larger one is left out.
constexpr gsize kDroppedFileLimit = 64u << 20;

void WebWindow::Impl::pageDrag(const char* kind) {
  if (!view) return;
  double zoom = webkit_web_view_get_zoom_level(view);
  if (zoom <= 0) zoom = 1;
  base::Json files = base::Json::array();
  GVariantBuilder args;
  g_variant_builder_init(&args, G_VARIANT_TYPE_VARDICT);
  std::string data = "{";
  if (std::string_view(kind) == "drop") {
    for (const auto& path : drag.paths) {
      gchar* bytes = nullptr;
      gsize size = 0;
      GStatBuf st{};
      if (g_stat(path.c_str(), &st) != 0 || static_cast<guint64>(st.st_size) > kDroppedFileLimit ||
          !g_file_get_contents(path.c_str(), &bytes, &size, nullptr) || size > kDroppedFileLimit) {
        std::cerr << "pelmora: a dropped file was left out (unreadable or over 64 MiB): " << path.substr(0, 200)
                  << "\n";
        g_free(bytes);
        continue;
      }
      gboolean uncertain = FALSE;
      gchar* guessed = g_content_type_guess(path.c_str(), reinterpret_cast<const guchar*>(bytes), size, &uncertain);
      gchar* mime = guessed ? g_content_type_get_mime_type(guessed) : nullptr;
      gchar* name = g_path_get_basename(path.c_str());
      std::string arg = "f" + std::to_string(files.size());
      files.push_back({{"name", name},
                       {"type", mime && !uncertain ? mime : ""},
                       {"modified", static_cast<double>(st.st_mtime) * 1000}});
      gchar* b64 = g_base64_encode(reinterpret_cast<const guchar*>(bytes), size);
      g_variant_builder_add(&args, "{sv}", arg.c_str(), textVariant(std::string(b64)));
      if (data.size() > 1) data += ',';
      data += arg + ':' + arg;
      g_free(b64);
      g_free(name);
      g_free(mime);
      g_free(guessed);
      g_free(bytes);
    }
  }
  data += '}';
  std::string body = "(window.__pelmoraDrop_" + token + "||function(){})(" + encode(std::string(kind)) + "," +
                     std::to_string(drag.x / zoom) + "," + std::to_string(drag.y / zoom) + "," + encode(files) + "," +
                     data + ");";
  GVariant* values = g_variant_ref_sink(g_variant_builder_end(&args));
  webkit_web_view_call_async_javascript_function(view, body.c_str(), static_cast<gssize>(body.size()), values, nullptr,
                                                 nullptr, nullptr, nullptr, nullptr);
  g_variant_unref(values);
}

namespace {

using Impl = WebWindow::Impl;

// The top-level window: frameless, sized to fit the work area, centred.
void buildWindow(Impl* w) {
  w->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* win = GTK_WINDOW(w->window);
  gtk_window_set_title(win, w->cfg.title.c_str());
  gtk_window_set_default_size(win, w->cfg.width, w->cfg.height);
  fitToWorkArea(w);
  gtk_window_set_position(win, GTK_WIN_POS_CENTER);
  gtk_window_set_resizable(win, TRUE);
  // Frameless: the page draws its own title bar. The frame's border colour
  // call of other platforms has no counterpart on X11.
  gtk_window_set_decorated(win, FALSE);
  GtkCssProvider* css = gtk_css_provider_new();
  gtk_css_provider_load_from_data(css, "window { background-color: #0a0a0a; }", -1, nullptr);
  gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(css),
                                            GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);
}

// The web context: its data folders, and the app's and artifacts' schemes.
WebKitWebContext* newWebContext(Impl* w) {
  // The web view's data and caches live under the app's identifier.
  std::string dataDir = std::string(g_get_user_data_dir()) + "/" + kAppId;
  std::string cacheDir = std::string(g_get_user_cache_dir()) + "/" + kAppId;
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new("base-data-directory", dataDir.c_str(),
                                                                   "base-cache-directory", cacheDir.c_str(), nullptr);
  WebKitWebContext* ctx = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  // A memory cache, small as browsers go: the page preloads its first
  // chunks beside its entry and imports them afterwards, and without a
  // cache each of them would be read, decompressed and sent twice. Nothing
  // it keeps goes stale: the app's files never change under their names,
  // and each artifact has an address of its own.
  webkit_web_context_set_cache_model(ctx, WEBKIT_CACHE_MODEL_DOCUMENT_BROWSER);
  if (!w->cfg.webExtensionDir.empty())
    webkit_web_context_set_web_extensions_directory(ctx, w->cfg.webExtensionDir.c_str());
  webkit_web_context_register_uri_scheme(ctx, kAppScheme, onAppScheme, w, nullptr);
  webkit_web_context_register_uri_scheme(ctx, kArtifactScheme, onArtifactScheme, w, nullptr);
  WebKitSecurityManager* sm = webkit_web_context_get_security_manager(ctx);
  webkit_security_manager_register_uri_scheme_as_secure(sm, kAppScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(sm, kAppScheme);
  webkit_security_manager_register_uri_scheme_as_secure(sm, kArtifactScheme);
  return ctx;
}

// The bridge: the page's script, the frames' link script and the message handlers.
void buildBridge(Impl* w) {
  w->ucm = webkit_user_content_manager_new();
  std::string script = kBridgeScript;
  script.replace(script.find("@TOKEN@"), 7, w->token);
  WebKitUserScript* us = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(w->ucm, us);
  webkit_user_script_unref(us);
  WebKitUserScript* links =
      webkit_user_script_new_for_world(kFrameLinkScript, WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                       WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kFrameWorld, nullptr, nullptr);
  webkit_user_content_manager_add_script(w->ucm, links);
  webkit_user_script_unref(links);
  g_signal_connect(w->ucm, "script-message-received::pelmoraLink",
                   G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
                     auto* w = static_cast<Impl*>(data);
                     JSCValue* value = webkit_javascript_result_get_js_value(result);
                     if (!value || !jsc_value_is_string(value)) return;
                     char* url = jsc_value_to_string(value);
                     std::string u = url ? url : "";
                     g_free(url);
                     if (IsExternalURL(u))
                       w->openExternally(u);
                     else
                       w->refuse("a frame's link for the app's window to", u);
                   }),
                   w);
  webkit_user_content_manager_register_script_message_handler_in_world(w->ucm, "pelmoraLink", kFrameWorld);
  g_signal_connect(w->ucm, "script-message-with-reply-received::pelmora", G_CALLBACK(onScriptMessage), w);
  webkit_user_content_manager_register_script_message_handler_with_reply(w->ucm, kHandlerName, nullptr);
}

// The view's settings and background.
void configureView(WebKitWebView* view) {
  WebKitSettings* st = webkit_web_view_get_settings(view);
  // The page's Edit menu pastes through the clipboard API.
  webkit_settings_set_javascript_can_access_clipboard(st, TRUE);
  webkit_settings_set_javascript_can_open_windows_automatically(st, FALSE);
  webkit_settings_set_enable_developer_extras(st, FALSE);
  // What the app never uses stays off.
  webkit_settings_set_enable_webgl(st, FALSE);
  webkit_settings_set_enable_webaudio(st, FALSE);
  webkit_settings_set_enable_media_stream(st, FALSE);
  webkit_settings_set_enable_page_cache(st, FALSE);
  // The page is painted on the CPU: a GL driver in the web process (on
  // machines without a GPU, a software one and its compiler) costs about
  // 100 MiB and slows the first frames more than it speeds anything up for
  // one page of text and controls.
  webkit_settings_set_hardware_acceleration_policy(st, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  WebKitFeatureList* features = webkit_settings_get_all_features();
  for (gsize i = 0; i < webkit_feature_list_get_length(features); i++) {
    WebKitFeature* f = webkit_feature_list_get(features, i);
    std::string_view id = webkit_feature_get_identifier(f);
    // The bridge cancels navigations of the app's document through the
    // page's navigation events.
    if (id == "NavigationAPI") webkit_settings_set_feature_enabled(st, f, TRUE);
    // A view transition switches the web process to GPU compositing even
    // with CPU painting: the view then shows nothing from that frame on
    // (without the DMA-BUF renderer the shell ends at once). Without the
    // API the page applies its changes at once.
    if (id == "ViewTransitions" || id == "CrossDocumentViewTransitions")
      webkit_settings_set_feature_enabled(st, f, FALSE);
  }
  webkit_feature_list_unref(features);
  // WebKitGTK has no zoom hot keys of its own; the page implements zoom.
  GdkRGBA bg{0x0a / 255.0, 0x0a / 255.0, 0x0a / 255.0, 1.0};
  webkit_web_view_set_background_color(view, &bg);
}

// Navigation policy, new windows, the page's drag of the window and drops.
void connectViewSignals(Impl* w) {
  g_signal_connect(w->view, "decide-policy", G_CALLBACK(onDecidePolicy), w);
  g_signal_connect(w->view, "motion-notify-event", G_CALLBACK(onDragMotion), w);
  g_signal_connect(w->view, "button-release-event",
                   G_CALLBACK(+[](GtkWidget*, GdkEventButton* ev, gpointer data) -> gboolean {
                     if (ev->button == 1) static_cast<Impl*>(data)->dragArmed = false;
                     return FALSE;
                   }),
                   w);
  g_signal_connect(w->view, "create", G_CALLBACK(onCreate), w);
  g_signal_connect(w->view, "drag-motion", G_CALLBACK(onDropMotion), w);
  g_signal_connect(w->view, "drag-data-received", G_CALLBACK(onDropData), w);
  g_signal_connect(w->view, "drag-leave", G_CALLBACK(onDropLeave), w);
  g_signal_connect(w->view, "drag-drop", G_CALLBACK(onDropDrop), w);
}

// Loads that commit, fail, or lose their web process.
void connectLoadSignals(Impl* w) {
  g_signal_connect(w->view, "load-changed", G_CALLBACK(+[](WebKitWebView* v, WebKitLoadEvent ev, gpointer data) {
                     auto* w = static_cast<Impl*>(data);
                     const char* uri = webkit_web_view_get_uri(v);
                     if (ev == WEBKIT_LOAD_COMMITTED && (!uri || !IsAppURI(uri, w->cfg.devFrontend))) {
                       w->refuse("a document in the window from", uri ? uri : "");
                       w->loadStart();
                       return;
                     }
                     if (ev == WEBKIT_LOAD_FINISHED && w->cfg.onLoaded) w->cfg.onLoaded(uri ? uri : "");
                   }),
                   w);
  // The app's page stays whatever happens to a navigation: a failed one
  // shows no error page in its place, and should anything else ever commit
  // in the main frame, the app's page is loaded again. So is it after the
  // web process has died (the server and its conversations live on).
  g_signal_connect(w->view, "load-failed",
                   G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* err, gpointer data) -> gboolean {
                     auto* w = static_cast<Impl*>(data);
                     if (uri && IsAppURI(uri, w->cfg.devFrontend)) return FALSE;
                     std::cerr << "pelmora: a navigation to " << std::string(uri ? uri : "").substr(0, 200)
                               << " failed: " << (err ? err->message : "") << "\n";
                     return TRUE;
                   }),
                   w);
  g_signal_connect(w->view, "web-process-terminated",
                   G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
                     auto* w = static_cast<Impl*>(data);
                     std::cerr << "pelmora: the web view's process ended ("
                               << (reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed" : "other")
                               << "); loading the app again\n";
                     // A collection asked of the old process is over.
                     w->collecting = false;
                     // At the address it had (the open conversation is in it).
                     const char* uri = webkit_web_view_get_uri(w->view);
                     if (uri && IsAppURI(uri, w->cfg.devFrontend))
                       webkit_web_view_load_uri(w->view, uri);
                     else
                       w->loadStart();
                   }),
                   w);
}

// The view inside the window's resize border.
void placeView(Impl* w) {
  gtk_container_add(GTK_CONTAINER(w->window), GTK_WIDGET(w->view));
  gtk_container_set_border_width(GTK_CONTAINER(w->window), kResizeBorder);
  gtk_widget_add_events(
      w->window, GDK_POINTER_MOTION_MASK | GDK_BUTTON_PRESS_MASK | GDK_ENTER_NOTIFY_MASK | GDK_LEAVE_NOTIFY_MASK);
  g_signal_connect(w->window, "motion-notify-event", G_CALLBACK(onBorderMotion), w);
  g_signal_connect(w->window, "enter-notify-event", G_CALLBACK(onBorderCrossing), w);
  g_signal_connect(w->window, "leave-notify-event", G_CALLBACK(onBorderCrossing), w);
  g_signal_connect(w->window, "button-press-event", G_CALLBACK(onBorderPress), w);
  gtk_widget_show(GTK_WIDGET(w->view));
}

// Geometry changes and the window's end.
void connectWindowSignals(Impl* w) {
  g_signal_connect(w->window, "configure-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                     notifyResized(static_cast<Impl*>(data), false);
                     return FALSE;
                   }),
                   w);
  g_signal_connect(w->window, "window-state-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                     updateResizeBorder(static_cast<Impl*>(data));
                     notifyResized(static_cast<Impl*>(data), false);
                     return FALSE;
                   }),
                   w);
  g_signal_connect(w->window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                     auto* w = static_cast<Impl*>(data);
                     w->window = nullptr;
                     w->view = nullptr;
                     gtk_main_quit();
                   }),
                   w);
}

}  // namespace

WebWindow::WebWindow(WindowConfig cfg) : impl_(std::make_unique<Impl>()) {
  Impl* w = impl_.get();
  w->cfg = std::move(cfg);
  if (sodium_init() < 0) std::abort();

  buildWindow(w);
  WebKitWebContext* ctx = newWebContext(w);
  buildBridge(w);
  w->view =
      WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", w->ucm, "web-context", ctx, nullptr));
  configureView(w->view);
  connectViewSignals(w);
  connectLoadSignals(w);
  placeView(w);
  connectWindowSignals(w);
}

WebWindow::~WebWindow() {
  if (impl_->window) gtk_widget_destroy(impl_->window);
  if (impl_->ucm) g_object_unref(impl_->ucm);
}

void WebWindow::AddCommand(const std::string& name, Command cmd) { impl_->commands[name] = std::move(cmd); }

void WebWindow::Load() {
  Impl* w = impl_.get();
  // The page's load first: the web process starts with it, and the window
  // is readied (its icons, its shape) while that process comes up.
  w->loadStart();
  loadIcons(GTK_WINDOW(w->window));
  gtk_widget_realize(w->window);
  fitToWorkArea(w);
  if (GdkWindow* gw = gtk_widget_get_window(w->window)) {
    // One pixel stays: a window with nothing left to show is never painted,
    // and the web view, whose frames wait for the window to draw them,
    // would stop after its first. Nothing takes input.
    cairo_rectangle_int_t corner{0, 0, 1, 1};
    cairo_region_t* pixel = cairo_region_create_rectangle(&corner);
    cairo_region_t* none = cairo_region_create();
    gdk_window_shape_combine_region(gw, pixel, 0, 0);
    gdk_window_input_shape_combine_region(gw, none, 0, 0);
    cairo_region_destroy(pixel);
    cairo_region_destroy(none);
    w->shaped = true;
  }
  // Until the page asks to be shown the window is nobody's: it takes no
  // focus (keys typed meanwhile stay with the window that has it) and no
  // task bar or pager lists it.
  GtkWindow* win = GTK_WINDOW(w->window);
  gtk_window_set_accept_focus(win, FALSE);
  gtk_window_set_focus_on_map(win, FALSE);
  gtk_window_set_skip_taskbar_hint(win, TRUE);
  gtk_window_set_skip_pager_hint(win, TRUE);
  gtk_widget_show(w->window);
}

void WebWindow::Emit(const std::string& event, const base::Json& payload) {
  impl_->queueEvent({event, encode(payload)});
}

void WebWindow::EmitText(const std::string& event, std::string text) {
  if (!IsValidUTF8(text)) text = DecodeLossy(text);
  impl_->queueEvent({event, std::move(text), true});
}

void WebWindow::Post(std::function<void()> fn) {
  auto& g = guiQueue();
  std::lock_guard lk(g.mu);
  g.q.push_back(std::move(fn));
  if (!g.scheduled) {
    g.scheduled = true;
    g_idle_add_full(G_PRIORITY_DEFAULT, drainGui, nullptr, nullptr);
  }
}

void WebWindow::CollectGarbageSoon() {
  Impl* w = impl_.get();
  Post([w] { w->collectSoon(); });
}

namespace {

// A turn's end is followed by the page's last renders of it; the collection
// comes after them.
constexpr gint64 kCollectDelayUs = 300'000;

// The module's answer: the collection's time in milliseconds. The next may
// start after ten times that.
void onCollected(GObject* view, GAsyncResult* res, gpointer data) {
  auto* w = static_cast<WebWindow::Impl*>(data);
  GError* err = nullptr;
  WebKitUserMessage* reply = webkit_web_view_send_message_to_page_finish(WEBKIT_WEB_VIEW(view), res, &err);
  double ms = -1;
  if (GVariant* v = reply ? webkit_user_message_get_parameters(reply) : nullptr;
      v && g_variant_is_of_type(v, G_VARIANT_TYPE_DOUBLE))
    ms = g_variant_get_double(v);
  if (reply) g_object_unref(reply);
  w->collecting = false;
  w->collectNotBefore = g_get_monotonic_time() + gint64(std::max(0.0, ms) * 10'000);
  if (err)
    g_error_free(err);  // no module in the page's process (a new process loads it again), or the view is gone
  else if (w->cfg.onCollected)
    w->cfg.onCollected(ms);
}

gboolean askToCollect(gpointer data) {
  auto* w = static_cast<WebWindow::Impl*>(data);
  if (w->view)
    webkit_web_view_send_message_to_page(w->view, webkit_user_message_new("collect", nullptr), nullptr, onCollected, w);
  else
    w->collecting = false;
  return G_SOURCE_REMOVE;
}

}  // namespace

void WebWindow::Impl::collectSoon() {
  if (collecting || !view || cfg.webExtensionDir.empty()) return;
  collecting = true;
  gint64 wait = std::max(kCollectDelayUs, collectNotBefore - g_get_monotonic_time());
  g_timeout_add(guint(wait / 1000), askToCollect, this);
}

namespace {

// True once the view draws more than its background colour: the web
// process has handed over a frame of the page.
bool viewHasFrame(WebWindow::Impl* w) {
  GtkWidget* view = GTK_WIDGET(w->view);
  int width = gtk_widget_get_allocated_width(view), height = gtk_widget_get_allocated_height(view);
  if (width <= 0 || height <= 0) return false;
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height);
  cairo_t* cr = cairo_create(surface);
  cairo_set_source_rgb(cr, 0x0a / 255.0, 0x0a / 255.0, 0x0a / 255.0);
  cairo_paint(cr);
  gtk_widget_draw(view, cr);
  cairo_destroy(cr);
  cairo_surface_flush(surface);
  const unsigned char* px = cairo_image_surface_get_data(surface);
  int stride = cairo_image_surface_get_stride(surface);
  bool drawn = false;
  for (int y = 0; y < height && !drawn; y += 2) {
    const uint32_t* row = reinterpret_cast<const uint32_t*>(px + static_cast<size_t>(y) * stride);
    for (int x = 0; x < width; x += 2)
      if ((row[x] & 0xffffff) != 0x0a0a0a) {
        drawn = true;
        break;
      }
  }
  cairo_surface_destroy(surface);
  return drawn;
}

void unshape(WebWindow::Impl* w) {
  if (!w->window || !w->shaped) return;
  w->shaped = false;
  if (GdkWindow* gw = gtk_widget_get_window(w->window)) {
    gdk_window_shape_combine_region(gw, nullptr, 0, 0);
    gdk_window_input_shape_combine_region(gw, nullptr, 0, 0);
    // The X server keeps nothing of a window it did not show: paint the
    // view's frame straight into it now rather than after the exposure
    // round trip and the next frame of the clock.
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    cairo_t* cr = gdk_cairo_create(gw);
    G_GNUC_END_IGNORE_DEPRECATIONS
    gtk_widget_draw(w->window, cr);
    cairo_destroy(cr);
    gdk_display_sync(gdk_window_get_display(gw));
  }
  GtkWindow* win = GTK_WINDOW(w->window);
  gtk_window_set_skip_taskbar_hint(win, FALSE);
  gtk_window_set_skip_pager_hint(win, FALSE);
  gtk_window_set_focus_on_map(win, TRUE);
  gtk_window_set_accept_focus(win, TRUE);
  gtk_window_present(win);
  if (w->cfg.onShown) w->cfg.onShown();
}

}  // namespace

void WebWindow::Show() {
  Impl* w = impl_.get();
  if (!w->window) return;
  if (w->shown) {
    gtk_window_present(GTK_WINDOW(w->window));
    return;
  }
  w->shown = true;
  if (!w->shaped) {
    gtk_widget_show(w->window);
    gtk_window_present(GTK_WINDOW(w->window));
    if (w->cfg.onShown) w->cfg.onShown();
    return;
  }
  // The page asks after its first animation frame, before that frame is
  // painted: wait two more frames in the page, then until the view has the
  // page's frame to draw (it draws only the background colour before the
  // web process has handed one over).
  EvalAsync("await new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r))); return 1;",
            [w](bool, std::string) {
              if (!w->shaped || !w->view) return;
              if (viewHasFrame(w)) {  // most often the frame is there already
                unshape(w);
                return;
              }
              g_timeout_add(
                  16,
                  +[](gpointer d) -> gboolean {
                    auto* w = static_cast<Impl*>(d);
                    if (!w->shaped || !w->view) return G_SOURCE_REMOVE;
                    if (!viewHasFrame(w)) return G_SOURCE_CONTINUE;
                    unshape(w);
                    return G_SOURCE_REMOVE;
                  },
                  w);
            });
  // A page that stopped answering is shown all the same.
  g_timeout_add(
      3000,
      +[](gpointer d) -> gboolean {
        unshape(static_cast<Impl*>(d));
        return G_SOURCE_REMOVE;
      },
      w);
}

void WebWindow::Minimize() {
  if (impl_->window) gtk_window_iconify(GTK_WINDOW(impl_->window));
}
void WebWindow::ToggleMaximize() {
  if (!impl_->window) return;
  if (gtk_window_is_maximized(GTK_WINDOW(impl_->window)))
    gtk_window_unmaximize(GTK_WINDOW(impl_->window));
  else
    gtk_window_maximize(GTK_WINDOW(impl_->window));
}
void WebWindow::Close() {
  // Destroyed directly: a window that was never shown gets no delete event.
  if (impl_->window) gtk_widget_destroy(impl_->window);
}
void WebWindow::StartDrag() {
  Impl* w = impl_.get();
  if (!w->window || !w->view) return;
  GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(w->window));
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w->view));
  if (!pointer || !gw) return;
  GdkModifierType mask{};
  gdk_window_get_device_position(gw, pointer, nullptr, nullptr, &mask);
  if (!(mask & GDK_BUTTON1_MASK)) return;  // released already: a click, not a drag
  int x = 0, y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  w->dragArmed = true;
  w->dragX = x, w->dragY = y;
}
bool WebWindow::IsMaximized() const { return impl_->window && gtk_window_is_maximized(GTK_WINDOW(impl_->window)); }
void WebWindow::SetZoom(double factor) {
  if (impl_->view) webkit_web_view_set_zoom_level(impl_->view, factor);
}

// Native dialogs take the app's look: dark over a dark page, light over a
// light one (the page's own mode when it names one, else how it is drawn).
void WebWindow::Impl::followPageMode(std::function<void()> then) {
  auto* held = new std::function<void()>(std::move(then));
  const char* body =
      "const m = document.documentElement.getAttribute('data-mode');"
      "if (m === 'dark' || m === 'light') return m === 'dark';"
      "const c = getComputedStyle(document.body || document.documentElement).backgroundColor.match(/[0-9.]+/g);"
      "if (!c || (c.length > 3 && Number(c[3]) === 0)) return null;"
      "return (0.2126 * c[0] + 0.7152 * c[1] + 0.0722 * c[2]) < 128;";
  webkit_web_view_call_async_javascript_function(
      view, body, -1, nullptr, nullptr, nullptr, nullptr,
      +[](GObject* src, GAsyncResult* res, gpointer data) {
        auto* fn = static_cast<std::function<void()>*>(data);
        JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(src), res, nullptr);
        if (v && jsc_value_is_boolean(v))
          g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", jsc_value_to_boolean(v),
                       nullptr);
        if (v) g_object_unref(v);
        (*fn)();
        delete fn;
      },
      held);
}

void WebWindow::PickFolder(ReplyPtr reply) {
  Impl* w = impl_.get();
  w->followPageMode([w, reply = std::move(reply)]() mutable {
    GtkFileChooserNative* dlg = gtk_file_chooser_native_new(w->cfg.title.c_str(), GTK_WINDOW(w->window),
                                                            GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr);
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dlg), FALSE);
    // The home folder, not the empty "Recent" view the chooser starts on.
    gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dlg), g_get_home_dir());
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dlg), TRUE);
    auto* held = new ReplyPtr(std::move(reply));
    g_signal_connect(dlg, "response", G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer data) {
                       auto* r = static_cast<ReplyPtr*>(data);
                       base::Json result = nullptr;
                       if (response == GTK_RESPONSE_ACCEPT) {
                         if (char* path = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d))) {
                           result = std::string(path);
                           g_free(path);
                         }
                       }
                       (*r)->Resolve(result);
                       delete r;
                       g_object_unref(d);
                     }),
                     held);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dlg));
  });
}

void WebWindow::Confirm(const std::string& message, ReplyPtr reply) {
  Impl* w = impl_.get();
  w->followPageMode([w, message, reply = std::move(reply)]() mutable {
    GtkWidget* dlg = gtk_message_dialog_new(GTK_WINDOW(w->window), GTK_DIALOG_MODAL, GTK_MESSAGE_QUESTION,
                                            GTK_BUTTONS_OK_CANCEL, "%s", message.c_str());
    gtk_window_set_title(GTK_WINDOW(dlg), w->cfg.title.c_str());
    auto* held = new ReplyPtr(std::move(reply));
    g_signal_connect(dlg, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
                       auto* r = static_cast<ReplyPtr*>(data);
                       (*r)->Resolve(response == GTK_RESPONSE_OK);
                       delete r;
                       gtk_widget_destroy(GTK_WIDGET(d));
                     }),
                     held);
    gtk_widget_show(dlg);
  });
}

std::string WebWindow::AddArtifact(std::string html) {
  std::string id = randomToken();
  std::lock_guard lk(impl_->artifactMu);
  impl_->artifacts[id] = std::move(html);
  impl_->artifactOrder.push_back(id);
  while (impl_->artifactOrder.size() > 32) {
    impl_->artifacts.erase(impl_->artifactOrder.front());
    impl_->artifactOrder.pop_front();
  }
  return std::string(kArtifactScheme) + "://" + id + "/";
}

void WebWindow::EvalAsync(const std::string& body, std::function<void(bool, std::string)> done) {
  if (!impl_->view) return done(false, "no view");
  auto* held = new std::function<void(bool, std::string)>(std::move(done));
  webkit_web_view_call_async_javascript_function(
      impl_->view, body.c_str(), static_cast<gssize>(body.size()), nullptr, nullptr, nullptr, nullptr,
      +[](GObject* src, GAsyncResult* res, gpointer data) {
        auto* fn = static_cast<std::function<void(bool, std::string)>*>(data);
        GError* err = nullptr;
        JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(src), res, &err);
        if (!v) {
          (*fn)(false, err ? err->message : "failed");
          if (err) g_error_free(err);
        } else {
          char* json = jsc_value_is_undefined(v) ? nullptr : jsc_value_to_json(v, 0);
          (*fn)(true, json ? json : "null");
          g_free(json);
          g_object_unref(v);
        }
        delete fn;
      },
      held);
}

unsigned long WebWindow::NativeId() const {
  if (!impl_->window) return 0;
  GdkWindow* gw = gtk_widget_get_window(impl_->window);
  if (!gw || !GDK_IS_X11_WINDOW(gw)) return 0;
  return gdk_x11_window_get_xid(gw);
}

bool WebWindow::Visible() const { return impl_->window && impl_->shown && !impl_->shaped; }

}  // namespace pelmora::desktop
