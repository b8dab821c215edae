#pragma once
// Owning handles for GLib objects and strings, and the text of a GError, for
// code that reaches GIO through gio_api() (the handles exist only once it
// has opened).
#include <memory>
#include <string>

#include "platform/gio_library.hpp"

namespace velna {

template <class T>
struct GObjectUnref {
  const GioApi* gio;
  void operator()(T* p) const {
    if (p) gio->object_unref(p);
  }
};
template <class T>
using GPtr = std::unique_ptr<T, GObjectUnref<T>>;

template <class T>
GPtr<T> gptr(const GioApi& gio, T* p) {
  return GPtr<T>(p, GObjectUnref<T>{&gio});
}

struct GFreeDeleter {
  const GioApi* gio;
  void operator()(void* p) const { gio->free(p); }
};
using GCharPtr = std::unique_ptr<gchar, GFreeDeleter>;

// Takes the error's message and frees the error.
inline std::string take_gerror_message(const GioApi& gio, GError* error) {
  std::string text = error && error->message ? error->message : "unknown error";
  if (error) gio.error_free(error);
  return text;
}

}  // namespace velna
