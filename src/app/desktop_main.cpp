#include "app/desktop_main.hpp"

#include <cstdio>
#include <cstdlib>

#include "main/assembly.hpp"
#include "platform/assets.hpp"

namespace rilo::app {

void run_desktop(int argc, char** argv, platform::gtk::GtkHostOptions options, std::function<void(core::Config&)> adjust) {
  auto config = main::build_context_on_thread([&] {
    core::Config c = core::Config::from_build_settings();
    c.assets = &platform::embedded_asset_table();
    if (adjust) adjust(c);
    return c;
  });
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
