#pragma once
// Start-up failures a person can see. When the program cannot start before
// the web client could show anything (no display, a failing setup step), the
// reason goes to standard error and, when a display is open, to a native
// error dialog, so that a start from the applications menu does not end in
// silence.

#include <gtk/gtk.h>

#include <string_view>

namespace rilo::platform::gtk {

// Writes "Rilo could not start: <reason>" to standard error. When GTK has a
// display open, also shows a modal error dialog with the reason (over parent,
// when given) and returns once the user has closed it. Main thread only.
void report_startup_failure(std::string_view reason, GtkWindow* parent = nullptr);

}  // namespace rilo::platform::gtk
