// The desktop services through GIO, opened on first use.
#include "platform/desktop.hpp"

#include <fcntl.h>

#include <cerrno>

#include "platform/error_text.hpp"
#include "platform/glib_handles.hpp"
#include "platform/trash.hpp"
#include "platform/unique_fd.hpp"

namespace velna {
namespace {

// Bounds the wait for a file manager that does not answer; after it show_in_file_manager opens the
// folder instead.
constexpr int kShowItemsTimeoutMs = 5000;

// Takes the opened table, so that show_in_file_manager fetches it once for all its steps. The URI
// is GLib's memory: it is copied out, then freed with GLib's own free.
Result<std::string> file_uri_with(const GioApi& gio, const std::filesystem::path& path) {
  GError* error = nullptr;
  gchar* uri = gio.filename_to_uri(path.c_str(), nullptr, &error);
  if (!uri) return fail(take_gerror_message(gio, error));
  std::string out = uri;
  gio.free(uri);
  return out;
}

Status launch_default_with(const GioApi& gio, const std::string& uri) {
  GError* error = nullptr;
  if (!gio.app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) {
    return fail(take_gerror_message(gio, error));
  }
  return {};
}

}  // namespace

Status move_to_trash(const std::filesystem::path& path) {
  // A bare name such as notes.md has no parent, so the current folder is opened; /a/notes.md gives
  // the folder /a and the entry notes.md.
  const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  // O_PATH gives a handle to name entries from without needing read permission on the folder.
  UniqueFd dir(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return fail(os_error_text(errno), errno);
  return move_to_trash_at(dir.fd, path.filename().native(), path);
}

Result<std::string> file_uri(const std::filesystem::path& path) {
  auto gio = gio_api();
  if (!gio) return gio.failure();
  return file_uri_with(**gio, path);
}

Status launch_default_for_uri(const std::string& uri) {
  auto gio = gio_api();
  if (!gio) return gio.failure();
  return launch_default_with(**gio, uri);
}

Status show_in_file_manager(const std::filesystem::path& path) {
  auto gio = gio_api();
  if (!gio) return gio.failure();
  const GioApi& g = **gio;
  auto uri = file_uri_with(g, path);
  if (!uri) return uri.failure();

  GError* error = nullptr;
  auto bus = gptr(g, g.bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error));
  if (bus) {
    // The "^as" format reads a C array up to its null pointer, so the last element must stay.
    const gchar* uris[] = {uri->c_str(), nullptr};
    // The new variant is floating and the call takes it over, so only the reply is released here.
    GVariant* reply = g.dbus_connection_call_sync(
        bus.get(), "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
        "ShowItems", g.variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, kShowItemsTimeoutMs,
        nullptr, &error);
    if (reply) {
      g.variant_unref(reply);
      return {};
    }
  }
  // Set by a failed bus connection or a failed call. Neither is reported, because the folder below
  // is tried next.
  if (error) g.error_free(error);

  // No file manager service: open the folder that holds the item.
  auto folder = file_uri_with(g, path.parent_path());
  if (!folder) return folder.failure();
  // For /a/notes.md this opens /a; what the caller learns is whether this launch worked.
  return launch_default_with(g, *folder);
}

}  // namespace velna
