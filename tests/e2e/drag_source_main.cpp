// rilo-e2e-drag-source <file or address>: a small window from which the
// end-to-end tests drag a file or a link (as a file manager or a browser
// does: its address as text/uri-list) with real pointer input. Prints the window's X11 id once it is on screen
// and runs until killed.

#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <cstdio>

namespace {

char* file_uri = nullptr;

void give_file(GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint, gpointer) {
  gchar* uris[] = {file_uri, nullptr};
  gtk_selection_data_set_uris(data, uris);
}

gboolean announce(GtkWidget* window, GdkEvent*, gpointer) {
  std::printf("%lu\n", static_cast<unsigned long>(gdk_x11_window_get_xid(gtk_widget_get_window(window))));
  std::fflush(stdout);
  return FALSE;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: rilo-e2e-drag-source <file or address>\n");
    return 2;
  }
  gtk_init(nullptr, nullptr);
  if (g_strstr_len(argv[1], -1, "://")) {
    file_uri = g_strdup(argv[1]);
  } else {
    GFile* file = g_file_new_for_path(argv[1]);
    file_uri = g_file_get_uri(file);
    g_object_unref(file);
  }

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "drag source");
  gtk_window_set_default_size(GTK_WINDOW(window), 160, 120);
  gtk_window_set_keep_above(GTK_WINDOW(window), TRUE);
  GtkWidget* box = gtk_event_box_new();
  gtk_container_add(GTK_CONTAINER(box), gtk_label_new("file"));
  gtk_container_add(GTK_CONTAINER(window), box);
  GtkTargetEntry targets[] = {{const_cast<gchar*>("text/uri-list"), 0, 0}};
  gtk_drag_source_set(box, GDK_BUTTON1_MASK, targets, 1, GDK_ACTION_COPY);
  g_signal_connect(box, "drag-data-get", G_CALLBACK(give_file), nullptr);
  g_signal_connect(window, "map-event", G_CALLBACK(announce), nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
