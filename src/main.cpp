// ombrix: the self-hosted test-run service. Everything the program does on start is the
// start-up layer's (src/cli/startup.h).
#include "cli/startup.h"

int main(int argc, char** argv) { return cli::main(argc, argv); }
