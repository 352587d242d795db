/*
 * Runs the headless driver on the process's standard input and output.
 */
#include <cstdio>

#include "app/headless_driver.hpp"

int main(int argc, char** argv) { return rilo::app::run_headless_driver(argc, argv, stdin, stdout); }
