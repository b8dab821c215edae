#pragma once
// GIO (with GObject and GLib), opened the first time a desktop service is
// used: the Trash, the default application, the file manager, starting a
// program. A start that uses none of them does not map GIO's library chain.
// In the window program GTK has loaded it already and opening it is free.
#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>

#include <string>
#include <vector>

#include "support/result.hpp"

namespace velna {

// The entry points the desktop services use, with GLib's own signatures.
struct GioApi {
  decltype(&::g_free) free = nullptr;
  decltype(&::g_error_free) error_free = nullptr;
  decltype(&::g_object_unref) object_unref = nullptr;
  decltype(&::g_filename_to_uri) filename_to_uri = nullptr;
  decltype(&::g_spawn_async) spawn_async = nullptr;
  decltype(&::g_variant_new) variant_new = nullptr;
  decltype(&::g_variant_unref) variant_unref = nullptr;
  decltype(&::g_file_new_for_path) file_new_for_path = nullptr;
  decltype(&::g_app_info_launch_default_for_uri) app_info_launch_default_for_uri = nullptr;
  decltype(&::g_app_info_get_default_for_type) app_info_get_default_for_type = nullptr;
  decltype(&::g_app_info_get_executable) app_info_get_executable = nullptr;
  decltype(&::g_app_info_get_id) app_info_get_id = nullptr;
  decltype(&::g_app_info_launch) app_info_launch = nullptr;
  decltype(&::g_content_type_guess) content_type_guess = nullptr;
  decltype(&::g_desktop_app_info_new) desktop_app_info_new = nullptr;
  decltype(&::g_bus_get_sync) bus_get_sync = nullptr;
  decltype(&::g_dbus_connection_call_sync) dbus_connection_call_sync = nullptr;
};

// The files tried: $VELNA_GIO_LIBRARY when set, else "libgio-2.0.so.0".
std::vector<std::string> gio_library_candidates();

// Opens GIO once per process (later calls answer the first outcome at once).
// Error: "GIO is not available: {}" with the loader's text. Safe from any
// thread.
Result<const GioApi*> gio_api();

}  // namespace velna
