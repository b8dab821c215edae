#pragma once
// The two schemes through which the page loads files of the open project:
// "velna-file" (a project-relative path) and the asset protocol (an absolute
// path, served only inside the project). Both are answered whole, at once.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "state/app_state.hpp"

namespace velna {

struct SchemeResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;  // in sending order
  std::string body;
};

// The path of a request URL ("scheme://host/path?query#fragment"): the part
// from the "/" after the host up to "?" or "#"; "/" when empty.
std::string request_url_path(std::string_view url);

// Percent-decodes "%XX" (either case); any other "%" and "+" stay. None when
// the result is not valid UTF-8.
std::optional<std::string> percent_decode_utf8(std::string_view text);

// Content type of a project file by the extension of its name, compared
// exactly ("PNG" is not "png").
std::string_view velna_file_content_type(std::string_view path);

// Answers a "velna-file" request by its URL path: 200 with the file's bytes,
// or 404 "File not found: {}" for a missing file, a folder, a path that
// leaves the project (links followed) or holds a NUL, and every request while
// no project is open. Copies the root and releases its lock before reading.
SchemeResponse serve_velna_file(AppState& state, std::string_view request_path);

// Answers an asset-protocol request whose URL path is the percent-encoded
// absolute path of a file: served only while it lies inside the open project
// (403 otherwise, and for a path that holds a NUL).
SchemeResponse serve_asset_file(AppState& state, std::string_view request_path);

}  // namespace velna
