// The toolkit's floor for desktop_bench: the smallest GTK 3 + WebKitGTK
// window showing a static page, with nothing else of the shell. The window
// and the view are filled with the page's background colour before the page
// has drawn, as the shell's are: the bench's probe, which takes that colour
// for "nothing yet", then sees the page's own frame, not an empty window.
// The page is painted on the CPU, as the shell paints its own: a floor with
// GPU compositing (a GL driver in its web process) is no floor for it.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(win), 1280, 820);
  gtk_window_set_position(GTK_WINDOW(win), GTK_WIN_POS_CENTER);
  gtk_window_set_decorated(GTK_WINDOW(win), FALSE);
  GtkCssProvider* css = gtk_css_provider_new();
  gtk_css_provider_load_from_data(css, "window { background-color: #0a0a0a; }", -1, nullptr);
  gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(css),
                                            GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);
  GtkWidget* view = webkit_web_view_new();
  webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view)),
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  GdkRGBA bg{0x0a / 255.0, 0x0a / 255.0, 0x0a / 255.0, 1.0};
  webkit_web_view_set_background_color(WEBKIT_WEB_VIEW(view), &bg);
  gtk_container_add(GTK_CONTAINER(win), view);
  webkit_web_view_load_html(
      WEBKIT_WEB_VIEW(view),
      "<!doctype html><body style='margin:0;background:#0a0a0a;color:#e8e8e8;font:15px sans-serif'>"
      "<div style='height:40px;background:#161616'></div><h1 style='margin:32px'>Static page</h1>"
      "<p style='margin:32px'>The floor of a GTK 3 and WebKitGTK window.</p></body>",
      "about:blank");
  g_signal_connect(win, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(win);
  gtk_main();
  return 0;
}
