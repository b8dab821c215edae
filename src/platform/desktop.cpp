#include "platform/desktop.hpp"

#include "platform/glib_handles.hpp"

namespace velna {
namespace {

constexpr int kShowItemsTimeoutMs = 5000;

}  // namespace

Status move_to_trash(const std::filesystem::path& path) {
  GPtr<GFile> file(g_file_new_for_path(path.c_str()));
  GError* error = nullptr;
  if (!g_file_trash(file.get(), nullptr, &error)) return fail(take_gerror_message(error));
  return {};
}

Result<std::string> file_uri(const std::filesystem::path& path) {
  GError* error = nullptr;
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, &error);
  if (!uri) return fail(take_gerror_message(error));
  std::string out = uri;
  g_free(uri);
  return out;
}

Status launch_default_for_uri(const std::string& uri) {
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) return fail(take_gerror_message(error));
  return {};
}

Status show_in_file_manager(const std::filesystem::path& path) {
  auto uri = file_uri(path);
  if (!uri) return uri.failure();

  GError* error = nullptr;
  GPtr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error));
  if (bus) {
    const gchar* uris[] = {uri->c_str(), nullptr};
    GVariant* reply = g_dbus_connection_call_sync(
        bus.get(), "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
        "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, kShowItemsTimeoutMs,
        nullptr, &error);
    if (reply) {
      g_variant_unref(reply);
      return {};
    }
  }
  if (error) g_error_free(error);

  // No file manager service: open the folder that holds the item.
  auto folder = file_uri(path.parent_path());
  if (!folder) return folder.failure();
  return launch_default_for_uri(*folder);
}

}  // namespace velna
