// velna-cli: a headless front end to the command dispatcher, for scripts,
// tests and support. One-shot: `velna-cli [--root DIR] NAME [ARGS_JSON]`.
// Script: `velna-cli [--root DIR] --script`, one JSON request a line on
// standard input. `--help` prints the usage, `--list` the names of the
// commands, `--version` the version.
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "cli/runner.hpp"
#include "commands/dispatcher.hpp"
#include "platform/open_file_limit.hpp"

namespace {

constexpr const char* kUsage =
    "usage: velna-cli [--root DIR] NAME [ARGS_JSON]   run one command; its reply on standard output\n"
    "       velna-cli [--root DIR] --script           one JSON request a line on standard input:\n"
    "                                                 {\"command\": NAME, \"args\": VALUE} or {\"command\": NAME, \"bytes\": BASE64}\n"
    "       velna-cli --list                          the names of the commands, one a line\n"
    "       velna-cli --version                       the version (also -v)\n"
    "       velna-cli --help                          this text\n"
    "The per-user folder is ~/.velna, as for the application.\n";

}  // namespace

int main(int argc, char** argv) {
  using namespace velna::cli;
  // Before any thread: a change of thousands of files holds many at once.
  velna::raise_open_file_limit();
  if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (argc == 2 && (std::strcmp(argv[1], "--version") == 0 || std::strcmp(argv[1], "-v") == 0)) {
    std::printf("velna-cli %s\n", VELNA_VERSION);
    return 0;
  }
  if (argc == 2 && std::strcmp(argv[1], "--list") == 0) {
    for (const std::string& name : velna::command_names()) std::printf("%s\n", name.c_str());
    return 0;
  }

  int i = 1;
  std::string root;
  if (i + 1 < argc && std::strcmp(argv[i], "--root") == 0) {
    root = argv[i + 1];
    i += 2;
  }
  if (i >= argc) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  // The project of --root opens first, then the requests are read.
  if (std::strcmp(argv[i], "--script") == 0) {
    if (i + 1 != argc) {
      std::fputs(kUsage, stderr);
      return 2;
    }
    return run_script(root, stdin, stdout);
  }
  const std::string name = argv[i];
  const std::string args = i + 1 < argc ? argv[i + 1] : "{}";
  return run_once(root, name, args);
}
