// velna-cli: a headless front end to the command dispatcher, for scripts,
// tests and support. One-shot: `velna-cli [--root DIR] NAME [ARGS_JSON]`.
// Script: `velna-cli --script`, one JSON request a line on standard input.
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "cli/runner.hpp"

int main(int argc, char** argv) {
  using namespace velna::cli;
  if (argc >= 2 && std::strcmp(argv[1], "--script") == 0) return run_script(stdin, stdout);

  int i = 1;
  std::string root;
  if (i + 1 < argc && std::strcmp(argv[i], "--root") == 0) {
    root = argv[i + 1];
    i += 2;
  }
  if (i >= argc) {
    std::fputs("usage: velna-cli [--root DIR] NAME [ARGS_JSON]\n       velna-cli --script\n", stderr);
    return 2;
  }
  const std::string name = argv[i];
  const std::string args = i + 1 < argc ? argv[i + 1] : "{}";
  return run_once(root, name, args);
}
