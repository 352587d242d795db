#include "app/desktop_main.hpp"

#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>

#include "main/assembly.hpp"
#include "platform/assets.hpp"
#include "platform/gtk/startup_error.hpp"

namespace rilo::app {

void run_desktop(int argc, char** argv, platform::gtk::GtkHostOptions options,
                 std::function<void(core::Config&)> adjust) {
  auto config = main::build_context_on_thread([&] {
    core::Config c = core::Config::from_build_settings();
    c.assets = &platform::embedded_asset_table();
    if (adjust) adjust(c);
    return c;
  });

  // The application identifier names the program everywhere the desktop
  // looks: the windows' class (WM_CLASS, matched against the desktop entry's
  // StartupWMClass), the program name and the GTK application id.
  // GTK sets the class from the program name when it starts, so the class is
  // set after.
  g_set_prgname(config->identifier().c_str());
  g_set_application_name(config->setting("PRODUCT_NAME").c_str());
  if (!gtk_init_check(nullptr, nullptr)) {
    platform::gtk::report_startup_failure(
        "it cannot open a display. Start it from a desktop session (DISPLAY or WAYLAND_DISPLAY must name a "
        "running display).");
    std::_Exit(1);
  }
  gdk_set_program_class(config->identifier().c_str());
  // The windows' icon: the one the desktop entry names, from the icon theme
  // (installed beside the entry).
  gtk_window_set_default_icon_name(config->identifier().c_str());

#ifdef RILO_DEVELOPER_BUILD
  options.developer_tools = true;
#endif
#ifdef RILO_DEV_SERVER_ORIGIN
  options.development_server = RILO_DEV_SERVER_ORIGIN;
#endif
  platform::gtk::GtkHost host(main::assemble_application(config), std::move(options));
  int code = host.run(argc, argv);
  // Only the program's own streams: flushing every stream would wait for a
  // thread that holds one while blocked reading it.
  std::fflush(stdout);
  std::fflush(stderr);
  // Tasks may still wait for dialogs or the main thread that will never
  // answer now; the process ends here without joining them.
  std::_Exit(code);
}

}  // namespace rilo::app
