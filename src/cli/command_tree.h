// The command line: start-up steps, the command tree and its actions.
#pragma once

namespace farrowlink::cli {

// Runs the start-up steps and the selected command; returns the process exit status.
int Main(int argc, char** argv);

}  // namespace farrowlink::cli
