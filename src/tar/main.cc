/*
 * Hands the process arguments to runMain and exits with its result.
 */
#include "tar/cli.h"

int main(int argc, char** argv) { return cairn::runMain(argc, argv); }
