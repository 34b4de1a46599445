// The toolkit's floor for desktop_bench: the smallest GTK 3 + WebKitGTK
// window showing a static page, with nothing else of the shell.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(win), 1280, 820);
  gtk_window_set_position(GTK_WINDOW(win), GTK_WIN_POS_CENTER);
  gtk_window_set_decorated(GTK_WINDOW(win), FALSE);
  GtkWidget* view = webkit_web_view_new();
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
