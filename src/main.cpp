/*
 * Passes the command line on and exits with what cli::Main returns.
 */
#include "cli/command_tree.h"

int main(int argc, char** argv) { return farrowlink::cli::Main(argc, argv); }
