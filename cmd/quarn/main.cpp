// quarn: the command-line entry point.
#include "cmd/quarn/command_tree.hpp"

int main(int argc, char** argv) { return quarn::cli::Main(argc, argv); }
