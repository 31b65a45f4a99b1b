/*
 * Forwards the process entry and returns its exit status unchanged.
 */
#include "src/entry.hpp"

int main(int argc, char** argv) { return velmar::app::main(argc, argv); }
