// The two constant commands.
#include "commands/command_table.hpp"
#include "commands/invoke.hpp"

namespace velna {
namespace {

// The platform the program was built for.
constexpr const char* kPlatform =
#if defined(_WIN32)
    "windows";
#elif defined(__APPLE__)
    "macos";
#else
    "linux";
#endif

void get_platform(CommandHost&, CommandInvoke& inv) {
  run_sync(inv, [] { return Result<std::string>(std::string(kPlatform)); });
}

void get_app_version(CommandHost&, CommandInvoke& inv) {
  run_sync(inv, [] { return Result<std::string>(std::string(VELNA_VERSION)); });
}

}  // namespace

void register_platform_commands(CommandTable& t) {
  t.add("get_platform", get_platform);
  t.add("get_app_version", get_app_version);
}

}  // namespace velna
