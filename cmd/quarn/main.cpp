// quarn: the command-line entry point. The command tree is wired in later; for now the
// executable answers --version and --help.
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--version") == 0 || std::strcmp(argv[i], "-v") == 0) {
      std::printf("quarn version 0.1.0\n");
      return 0;
    }
  }
  std::printf("quarn: an AI coding assistant for the terminal.\n"
              "The interactive terminal UI and the commands are not built yet; try --version.\n");
  return 0;
}
