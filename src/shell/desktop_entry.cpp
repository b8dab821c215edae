/*
 * Makes the program the desktop's handler for its URL schemes. Registration builds the entry text,
 * writes it to the applications folder and only then runs xdg-mime once per scheme, since that
 * command refers to the entry by its file name. The quoting and text helpers touch no files.
 * Failures come back as a Status, and the first one ends the work.
 */
#include "shell/desktop_entry.hpp"

#include <fmt/format.h>
#include <glib.h>

#include <system_error>

namespace velna {
namespace fs = std::filesystem;

std::string desktop_exec_quote(std::string_view arg) {
  // Inside double quotes the characters " ` $ \ take a backslash; the value
  // as a whole is a string key, so every backslash is then doubled, and "%"
  // is written "%%" so that it is not a field code.
  std::string quoted = "\"";
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  std::string out;
  // Runs over the text quoted above, so the escapes multiply: a "$" in the path ends as two
  // backslashes and "$", and a single backslash ends as four.
  for (char c : quoted) {
    if (c == '\\') out += "\\\\";
    else if (c == '%') out += "%%";
    else out += c;
  }
  return out;
}

std::string desktop_entry_text(std::string_view product_name, const fs::path& exe,
                               const std::vector<std::string>& schemes, std::string_view icon_name) {
  std::string mime;
  // Each scheme closes with ";", the last one too, so "velna" alone gives
  // "x-scheme-handler/velna;".
  for (const std::string& s : schemes) mime += "x-scheme-handler/" + s + ";";
  // Without an icon name the whole line is left out, so no empty Icon key is written.
  const std::string icon = icon_name.empty() ? "" : fmt::format("Icon={}\n", icon_name);
  return fmt::format(
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name={}\n"
      "Exec={} %u\n"
      "{}"
      "Terminal=false\n"
      "Categories=Office;\n"
      "MimeType={}\n",
      product_name, desktop_exec_quote(exe.string()), icon, mime);
}

std::string desktop_entry_name(std::string_view app_identifier) { return std::string(app_identifier) + ".desktop"; }

fs::path user_applications_dir() { return fs::path(g_get_user_data_dir()) / "applications"; }

fs::path current_executable() {
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  // An empty path stands for failure; register_deep_link_schemes turns it into an error before it
  // touches the disk.
  return ec ? fs::path() : p;
}

Status register_deep_link_schemes(const fs::path& applications_dir, std::string_view app_identifier,
                                  std::string_view product_name, const fs::path& exe,
                                  const std::vector<std::string>& schemes) {
  if (exe.empty()) return fail("cannot determine the program's own path");
  std::error_code ec;
  fs::create_directories(applications_dir, ec);
  if (ec) return fail(fmt::format("cannot create {}: {}", applications_dir.string(), ec.message()));

  const std::string name = desktop_entry_name(app_identifier);
  const fs::path file = applications_dir / name;
  const std::string text = desktop_entry_text(product_name, exe, schemes, app_identifier);
  // Shared by the GLib calls below, which need it null on entry. That holds because each failure
  // frees the error and returns.
  GError* error = nullptr;
  // Written through a temp file and a rename, so a reader never sees half.
  if (!g_file_set_contents(file.c_str(), text.data(), static_cast<gssize>(text.size()), &error)) {
    std::string msg = error->message;
    g_error_free(error);
    return fail(msg);
  }

  // A failure part way leaves the entry file and the schemes already set in place; nothing is
  // rolled back.
  for (const std::string& scheme : schemes) {
    const std::string mime = "x-scheme-handler/" + scheme;
    // Passed to the program directly, without a shell, so the names need no quoting here. The null
    // ends the list.
    const char* argv[] = {"xdg-mime", "default", name.c_str(), mime.c_str(), nullptr};
    gint status = 0;
    gchar* err_out = nullptr;
    if (!g_spawn_sync(nullptr, const_cast<gchar**>(argv), nullptr,
                      static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL), nullptr, nullptr,
                      nullptr, &err_out, &status, &error)) {
      std::string msg = error->message;
      g_error_free(error);
      return fail(msg);
    }
    // Copied before the GLib buffer is freed, because the failure message below may still append
    // it.
    std::string stderr_text = err_out ? err_out : "";
    g_free(err_out);
    // A successful spawn only means that xdg-mime ran; its own failure shows in the wait status.
    if (!g_spawn_check_wait_status(status, &error)) {
      std::string msg = fmt::format("xdg-mime failed for {}: {}", scheme, error->message);
      g_error_free(error);
      while (!stderr_text.empty() && (stderr_text.back() == '\n' || stderr_text.back() == ' ')) stderr_text.pop_back();
      if (!stderr_text.empty()) msg += " (" + stderr_text + ")";
      return fail(msg);
    }
  }
  return {};
}

}  // namespace velna
