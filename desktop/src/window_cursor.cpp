/*
 * Opens its own connection to the display on each call, asks XFixes for the current cursor image,
 * and returns that image's name.
 */
#include "window_cursor.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>

namespace pelmora::desktop::harness {

std::string CursorName(const std::string& display) {
  Display* dpy = XOpenDisplay(display.c_str());
  if (!dpy) return "";
  std::string out;
  if (XFixesCursorImage* c = XFixesGetCursorImage(dpy)) {
    // A cursor without a name leaves the result empty.
    if (c->name) out = c->name;
    XFree(c);
  }
  XCloseDisplay(dpy);
  return out;
}

}  // namespace pelmora::desktop::harness
