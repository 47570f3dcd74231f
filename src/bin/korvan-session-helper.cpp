#include "cli/session_helper.h"

int main(int argc, char** argv) { return korvan::session_helper::main(argc, argv); }
