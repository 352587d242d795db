#include "platform/gtk/startup_error.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>

#include <cstdio>
#include <string>
#include <vector>

#include "common/glib_ptr.hpp"

namespace rilo::platform::gtk {

void report_startup_failure(std::string_view reason) {
  const std::string text(reason);
  std::fprintf(stderr, "Rilo could not start: %s\n", text.c_str());
  std::fflush(stderr);
  if (!gdk_display_get_default()) return;

  // Each window is kept alive until all are destroyed: destroying one may
  // destroy others of the list.
  std::vector<GObjectPtr<GtkWidget>> windows;
  GList* list = gtk_window_list_toplevels();
  for (GList* w = list; w; w = w->next) windows.push_back(ref_object(GTK_WIDGET(w->data)));
  g_list_free(list);
  for (auto& window : windows) gtk_widget_destroy(window.get());

  GtkWidget* dialog =
      gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_CLOSE, "Rilo could not start");
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), "Rilo");
  gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
  // Ending the program (SIGTERM, SIGINT) closes the dialog as its button does.
  auto close = +[](gpointer d) -> gboolean {
    gtk_dialog_response(GTK_DIALOG(d), GTK_RESPONSE_CLOSE);
    return G_SOURCE_CONTINUE;
  };
  guint on_term = g_unix_signal_add(SIGTERM, close, dialog);
  guint on_int = g_unix_signal_add(SIGINT, close, dialog);
  gtk_dialog_run(GTK_DIALOG(dialog));
  g_source_remove(on_term);
  g_source_remove(on_int);
  gtk_widget_destroy(dialog);
  // Let the display see the dialog go before the process ends.
  for (int i = 0; i < 100 && gtk_events_pending(); ++i) gtk_main_iteration();
}

}  // namespace rilo::platform::gtk
