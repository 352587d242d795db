#pragma once
// Start-up failures a person can see. When the program cannot start before
// the web client could be used (no display, a failing setup step), the reason
// goes to standard error and, when a display is open, to a native error
// dialog, so that a start from the applications menu does not end in silence.

#include <string_view>

namespace rilo::platform::gtk {

// Writes "Rilo could not start: <reason>" to standard error. When GTK has a
// display open, first destroys every window the program has (no page of it
// may run while the reason is shown; the caller has stopped reacting to
// their destruction), then shows a modal error dialog with the reason and
// returns once the user has closed it, or SIGTERM or SIGINT came. Main thread.
void report_startup_failure(std::string_view reason);

}  // namespace rilo::platform::gtk
