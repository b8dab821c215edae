#pragma once
// Opening a shared library when a command first needs it. Mapping and
// relocating a large library (ONNX Runtime, libcurl with its TLS chain, GIO)
// costs milliseconds at every start; a start that needs none of it pays
// nothing. A library is opened once per process and never closed, and its
// entry points are looked up by name into a table of function pointers.
#include <string>
#include <string_view>
#include <vector>

#include "support/result.hpp"

// The text a macro expands to, for names and version numbers that headers
// give as macros: VELNA_EXPANDED_TEXT(U_ICU_VERSION_MAJOR_NUM) is "72".
#define VELNA_TEXT_OF(x) #x
#define VELNA_EXPANDED_TEXT(x) VELNA_TEXT_OF(x)

namespace velna {

// One entry point: its exported name and where its address goes.
struct LibraryEntry {
  const char* name;
  void** slot;
};

// A table entry for `field`, a function pointer declared as
// `decltype(&symbol)`: library_entry("exported_name", api.field).
template <class Fn>
LibraryEntry library_entry(const char* name, Fn*& field) {
  return LibraryEntry{name, reinterpret_cast<void**>(&field)};
}

// The files to try for a library: the one file named by the environment
// variable `override_env` when it is set and not empty (tests point it at a
// missing file), else `defaults` in order.
std::vector<std::string> library_candidates(const char* override_env, std::vector<std::string> defaults);

// Opens the first candidate that loads (a path of a missing file is passed
// over) and fills every entry. Errors: "{display_name} is not available: {why}",
// where why is the loader's own text for the last file tried (or the missing
// entry point); nothing is kept open on failure. Safe to call from any
// thread; callers keep the result so that each library is opened once.
Status open_shared_library(std::string_view display_name, const std::vector<std::string>& candidates,
                           const std::vector<LibraryEntry>& entries);

// A table of entry points filled from a library: `entries(api)` lists the
// table's fields. The table, or open_shared_library's error.
template <class Api, class Entries>
Result<Api> open_library_table(std::string_view display_name, const std::vector<std::string>& candidates,
                               Entries&& entries) {
  Api api;
  if (auto opened = open_shared_library(display_name, candidates, entries(api)); !opened) return opened.failure();
  return api;
}

// What a caller gets of a table kept for the life of the process.
template <class Api>
Result<const Api*> table_or_error(const Result<Api>& table) {
  if (!table) return table.failure();
  return &*table;
}

}  // namespace velna
