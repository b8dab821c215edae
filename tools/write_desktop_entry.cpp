// Build-time tool: writes the desktop entry of the installed application
// (the same text the application registers for itself at start, with the
// program looked up on PATH) into a folder, named after the application id.
//
//   write_desktop_entry OUTPUT_DIR
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "shell/app_config.hpp"
#include "shell/desktop_entry.hpp"

int main(int argc, char** argv) {
  using namespace velna;
  if (argc != 2) {
    std::fputs("usage: write_desktop_entry OUTPUT_DIR\n", stderr);
    return 2;
  }
  const AppConfiguration config = build_app_configuration(build_service_endpoints());
  const std::string text = desktop_entry_text(config.identity.product_name, "velna", deep_link_schemes(config),
                                              config.identity.identifier);
  const std::filesystem::path out = std::filesystem::path(argv[1]) / desktop_entry_name(config.identity.identifier);
  std::ofstream file(out, std::ios::binary | std::ios::trunc);
  file << text;
  file.close();
  if (!file) {
    std::fprintf(stderr, "write_desktop_entry: cannot write %s\n", out.c_str());
    return 1;
  }
  return 0;
}
