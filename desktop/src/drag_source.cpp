// A stand-in for a file manager in the window tests: a small window in the
// top left corner of the display from which a drag offers the addresses
// given as arguments, as a file manager offers files (text/uri-list, and
// the same addresses as text). Prints "ready <window id>" once shown, and
// "dropped" when a drag has ended.
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

std::vector<std::string> uris;

enum Target : guint { kURIs, kText };

void onDataGet(GtkWidget*, GdkDragContext*, GtkSelectionData* sel, guint info, guint, gpointer) {
  if (info == kURIs) {
    std::vector<gchar*> list;
    for (auto& u : uris) list.push_back(u.data());
    list.push_back(nullptr);
    gtk_selection_data_set_uris(sel, list.data());
    return;
  }
  std::string text;
  for (auto& u : uris) text += u + "\n";
  gtk_selection_data_set_text(sel, text.c_str(), -1);
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  for (int i = 1; i < argc; i++) uris.emplace_back(argv[i]);
  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_decorated(GTK_WINDOW(win), FALSE);
  gtk_window_set_default_size(GTK_WINDOW(win), 100, 100);
  gtk_window_move(GTK_WINDOW(win), 0, 0);
  GtkWidget* box = gtk_event_box_new();
  gtk_container_add(GTK_CONTAINER(win), box);
  GtkTargetList* targets = gtk_target_list_new(nullptr, 0);
  gtk_target_list_add_uri_targets(targets, kURIs);
  gtk_target_list_add_text_targets(targets, kText);
  gtk_drag_source_set(box, GDK_BUTTON1_MASK, nullptr, 0,
                      static_cast<GdkDragAction>(GDK_ACTION_COPY | GDK_ACTION_MOVE | GDK_ACTION_LINK));
  gtk_drag_source_set_target_list(box, targets);
  gtk_target_list_unref(targets);
  g_signal_connect(box, "drag-data-get", G_CALLBACK(onDataGet), nullptr);
  g_signal_connect(box, "drag-end", G_CALLBACK(+[](GtkWidget*, GdkDragContext*, gpointer) {
                     std::printf("dropped\n");
                     std::fflush(stdout);
                   }),
                   nullptr);
  g_signal_connect(win, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(win);
  std::printf("ready %lu\n", gdk_x11_window_get_xid(gtk_widget_get_window(win)));
  std::fflush(stdout);
  gtk_main();
  return 0;
}
