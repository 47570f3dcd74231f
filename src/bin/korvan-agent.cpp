#include "cli/cli.h"

int main(int argc, char** argv) { return korvan::program_main(argc, argv); }
