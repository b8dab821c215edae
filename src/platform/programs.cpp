// Looking up and starting other programs through GLib and GIO (opened on
// first use).
#include "platform/programs.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/glib_handles.hpp"

namespace velna {
namespace fs = std::filesystem;
namespace {

// Types that say nothing about which program a file belongs to.
bool is_generic_type(std::string_view type) {
  return type == "application/octet-stream" || type == "application/zip" || type == "text/plain";
}

}  // namespace

bool is_executable_file(const fs::path& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return ::access(path.c_str(), X_OK) == 0;
}

std::optional<fs::path> find_program_on_path(std::string_view name) {
  const char* path = std::getenv("PATH");
  if (!path || name.empty() || name.find('/') != std::string_view::npos) return std::nullopt;
  std::string_view rest = path;
  while (true) {
    const size_t colon = rest.find(':');
    const std::string_view dir = rest.substr(0, colon);
    // An empty entry or a relative one would mean the current folder: never.
    if (!dir.empty() && dir.front() == '/') {
      const fs::path candidate = fs::path(dir) / name;
      if (is_executable_file(candidate)) return candidate;
    }
    if (colon == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(colon + 1);
  }
}

std::optional<std::string> default_app_for_file_name(std::string_view file_name) {
  auto gio = gio_api();
  if (!gio) return std::nullopt;
  const GioApi& g = **gio;
  gboolean uncertain = TRUE;
  GCharPtr type(g.content_type_guess(std::string(file_name).c_str(), nullptr, 0, &uncertain), GFreeDeleter{&g});
  if (!type || uncertain || is_generic_type(type.get())) return std::nullopt;
  auto app = gptr(g, g.app_info_get_default_for_type(type.get(), FALSE));
  if (!app) return std::nullopt;
  const char* exe = g.app_info_get_executable(app.get());
  const char* id = g.app_info_get_id(app.get());
  if (!exe || !*exe || !id) return std::nullopt;
  std::optional<fs::path> program;
  if (exe[0] == '/') {
    program = fs::path(exe);
  } else {
    program = find_program_on_path(exe);
  }
  if (!program || !is_executable_file(*program)) return std::nullopt;
  return std::string(id);
}

Status launch_app_with_file(const std::string& desktop_id, const fs::path& file) {
  auto gio = gio_api();
  if (!gio) return gio.failure();
  const GioApi& g = **gio;
  auto app = gptr(g, g.desktop_app_info_new(desktop_id.c_str()));
  if (!app) return fail("application " + desktop_id + " is gone");
  auto gfile = gptr(g, g.file_new_for_path(file.c_str()));
  GList files{gfile.get(), nullptr, nullptr};
  GError* error = nullptr;
  // A desktop application info is a GAppInfo (the interface is its own).
  if (!g.app_info_launch(reinterpret_cast<GAppInfo*>(app.get()), &files, nullptr, &error)) {
    return fail(take_gerror_message(g, error));
  }
  return {};
}

Status spawn_detached(const fs::path& program, const std::vector<std::string>& args) {
  auto gio = gio_api();
  if (!gio) return gio.failure();
  std::vector<std::string> owned;
  owned.reserve(args.size() + 1);
  owned.push_back(program.string());
  owned.insert(owned.end(), args.begin(), args.end());
  std::vector<gchar*> argv;
  for (std::string& a : owned) argv.push_back(a.data());
  argv.push_back(nullptr);
  GError* error = nullptr;
  // Without G_SPAWN_DO_NOT_REAP_CHILD GLib starts the program through an
  // intermediate child that exits at once, so init adopts it.
  if (!(*gio)->spawn_async(nullptr, argv.data(), nullptr, G_SPAWN_CHILD_INHERITS_STDIN, nullptr, nullptr, nullptr,
                            &error)) {
    return fail(take_gerror_message(**gio, error));
  }
  return {};
}

}  // namespace velna
