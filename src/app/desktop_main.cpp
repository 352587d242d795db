#include "app/desktop_main.hpp"

#include <cstdio>
#include <cstdlib>

#include "main/assembly.hpp"
#include "main/assets.hpp"

namespace rilo {

void run_desktop(int argc, char** argv, platform::gtk::GtkHostOptions options, std::function<void(Config&)> adjust) {
  auto config = build_context_on_thread([&] {
    Config c = Config::from_build_settings();
    c.assets = &embedded_asset_table();
    if (adjust) adjust(c);
    return c;
  });
  platform::gtk::GtkHost host(assemble_application(config), std::move(options));
  int code = host.run(argc, argv);
  // Only the program's own streams: flushing every stream would wait for a
  // thread that holds one while blocked reading it.
  std::fflush(stdout);
  std::fflush(stderr);
  // Tasks may still wait for dialogs or the main thread that will never
  // answer now; the process ends here without joining them.
  std::_Exit(code);
}

}  // namespace rilo
