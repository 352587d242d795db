#include "app/desktop_main.hpp"

int main(int argc, char** argv) { rilo::run_desktop(argc, argv); }
