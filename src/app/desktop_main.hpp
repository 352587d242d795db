#pragma once
// rilo-desktop: assembles the application on the GTK desktop host and runs
// it. Test builds pass their own host options and adjust the configuration
// before it is frozen.

#include <functional>

#include "core/config.hpp"
#include "platform/gtk/gtk_host.hpp"

namespace rilo::app {

// Never returns: the process ends with the application's exit code.
[[noreturn]] void run_desktop(int argc, char** argv, platform::gtk::GtkHostOptions options = {},
                              std::function<void(core::Config&)> adjust = {});

}  // namespace rilo::app
