// A separate process for the install crash tests: installs one archive and
// reports every step it passes on standard output; with a pause index, it
// stops at that step ("paused") until it is killed.
//
//   updater_install_helper ROOT ARCHIVE VERSION [PAUSE_AT]
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/sys.hpp"
#include "updater/install.hpp"

int main(int argc, char** argv) {
  if (argc < 4 || argc > 5) {
    std::fputs("usage: updater_install_helper ROOT ARCHIVE VERSION [PAUSE_AT]\n", stderr);
    return 2;
  }
  long pause_at = argc == 5 ? std::strtol(argv[4], nullptr, 10) : -1;
  auto archive = rilo::sys::open(argv[2], O_RDONLY);
  if (!archive) {
    std::fputs("cannot open the archive\n", stderr);
    return 2;
  }
  long step_index = 0;
  rilo::updater::InstallRequest request;
  request.install_root = argv[1];
  request.version = argv[3];
  request.observer = [&](rilo::updater::InstallStep step) {
    std::printf("step %s\n", std::string(rilo::updater::step_name(step)).c_str());
    if (step_index++ == pause_at) {
      std::puts("paused");
      std::fflush(stdout);
      for (;;) ::pause();
    }
    std::fflush(stdout);
  };
  auto installed = rilo::updater::install_archive(archive->get(), request);
  if (!installed) {
    std::printf("failed %s\n", installed.error().c_str());
    return 1;
  }
  std::printf("installed %s\n", installed->c_str());
  return 0;
}
