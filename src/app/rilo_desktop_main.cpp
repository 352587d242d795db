// rilo-desktop: the desktop application. It takes no configuration from the
// command line or the environment; the only arguments it knows are --help
// and --version, which answer and exit without starting anything.

#include <cstdio>
#include <string>
#include <string_view>

#include "app/desktop_main.hpp"
#include "core/config.hpp"

namespace {

constexpr int kUnknownArgument = 2;

// Prints the text to standard output; false when it could not be written.
bool print(const std::string& text) {
  std::fputs(text.c_str(), stdout);
  return std::fflush(stdout) == 0 && !std::ferror(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) {
    const rilo::core::Config config = rilo::core::Config::from_build_settings();
    const std::string& program = config.setting("PACKAGE_NAME");
    const std::string& product = config.setting("PRODUCT_NAME");
    bool help = false;
    for (int i = 1; i < argc; ++i) {
      std::string_view arg = argv[i];
      if (arg == "--help") {
        help = true;
      } else if (arg != "--version") {
        std::fprintf(stderr, "%s: unknown argument \"%s\"\nTry \"%s --help\".\n", program.c_str(), argv[i],
                     program.c_str());
        return kUnknownArgument;
      }
    }
    if (help)
      return print("Usage: " + program + " [--help | --version]\n\n" + "Starts " + product +
                   ". Starting it again while it runs brings its window forward.\n\n"
                   "  --help      print this help and exit\n"
                   "  --version   print the product name and version and exit\n")
                 ? 0
                 : 1;
    return print(product + " " + config.setting("VERSION") + "\n") ? 0 : 1;
  }
  rilo::app::run_desktop(argc, argv);
}
