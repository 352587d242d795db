#include "app/desktop_main.hpp"

int main(int argc, char** argv) { rilo::app::run_desktop(argc, argv); }
