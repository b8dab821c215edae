// Opening GIO with dlopen; GObject's and GLib's entries are found through it.
#include "platform/gio_library.hpp"

#include "platform/shared_library.hpp"

namespace velna {
namespace {

// Pairs each exported name with the GioApi field it fills. The names are plain strings, so the
// compiler cannot tell when one is paired with the wrong field, and a field added to GioApi
// without a row here stays null.
Result<GioApi> open_gio() {
  return open_library_table<GioApi>("GIO", gio_library_candidates(), [](auto& a) -> std::vector<LibraryEntry> {
    // The g_ and g_object_ names resolve through libgio's handle because dlsym also searches the
    // libraries it depends on.
    return {
        library_entry("g_free", a.free),
        library_entry("g_error_free", a.error_free),
        library_entry("g_object_unref", a.object_unref),
        library_entry("g_filename_to_uri", a.filename_to_uri),
        library_entry("g_spawn_async", a.spawn_async),
        library_entry("g_variant_new", a.variant_new),
        library_entry("g_variant_unref", a.variant_unref),
        library_entry("g_file_new_for_path", a.file_new_for_path),
        library_entry("g_app_info_launch_default_for_uri", a.app_info_launch_default_for_uri),
        library_entry("g_app_info_get_default_for_type", a.app_info_get_default_for_type),
        library_entry("g_app_info_get_executable", a.app_info_get_executable),
        library_entry("g_app_info_get_id", a.app_info_get_id),
        library_entry("g_app_info_launch", a.app_info_launch),
        library_entry("g_content_type_guess", a.content_type_guess),
        library_entry("g_desktop_app_info_new", a.desktop_app_info_new),
        library_entry("g_bus_get_sync", a.bus_get_sync),
        library_entry("g_dbus_connection_call_sync", a.dbus_connection_call_sync),
    };
  });
}

}  // namespace

std::vector<std::string> gio_library_candidates() {
  return library_candidates("VELNA_GIO_LIBRARY", {"libgio-2.0.so.0"});
}

Result<const GioApi*> gio_api() {
  // The static is initialised once, even when several threads arrive together. A failure is kept
  // too: changing $VELNA_GIO_LIBRARY afterwards has no effect in this process.
  static const Result<GioApi> api = open_gio();
  return table_or_error(api);
}

}  // namespace velna
