// ombrix: the self-hosted test-run service. Everything the program does on start is the
// start-up layer's (src/startup/startup.h).
#include "startup/startup.h"

int main(int argc, char** argv) { return startup::main(argc, argv); }
