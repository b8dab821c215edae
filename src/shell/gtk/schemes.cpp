// The URI schemes of the web view: the interface's own origin, the project
// files ("velna-file") and the asset protocol. Each request is answered
// whole, at once, on the main thread.
#include "shell/file_schemes.hpp"
#include "shell/gtk/shell.hpp"

namespace velna {
namespace {

// Turns a finished answer into WebKit's response. g_bytes_new copies the body, so callers may pass
// a temporary; nothing here points into `r` once this returns.
void finish(WebKitURISchemeRequest* request, const SchemeResponse& r) {
  GBytes* bytes = g_bytes_new(r.body.data(), r.body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(r.body.size()));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(r.status), nullptr);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : r.headers) {
    // The type is set on the response itself as well as among the headers. The comparison is
    // case-sensitive, so a handler has to spell the name exactly "Content-Type".
    if (name == "Content-Type") webkit_uri_scheme_response_set_content_type(response, value.c_str());
    soup_message_headers_append(headers, name.c_str(), value.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  // Bytes, stream and response each hold a reference to the one before; these calls drop only the
  // references made here.
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// A request without a URI is treated as an empty one, since a std::string cannot be built from
// null.
std::string request_path(WebKitURISchemeRequest* request) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  return request_url_path(uri ? uri : "");
}

void serve_interface(WebKitURISchemeRequest* request, gpointer data) {
  auto& shell = *static_cast<Shell*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const std::string own = std::string(kInterfaceOrigin) + "/";
  // Only the one origin "velna-app://localhost" carries the interface.
  if (!uri || std::string_view(uri).rfind(own, 0) != 0) {
    finish(request, SchemeResponse{404, {{"Content-Type", "text/plain"}}, "Not found"});
    return;
  }
  auto asset = serve_interface_path(*shell.context->assets, request_path(request));
  if (!asset) {
    finish(request, SchemeResponse{404, {{"Content-Type", "text/plain"}}, "Not found"});
    return;
  }
  SchemeResponse r;
  r.headers = {{"Content-Type", std::string(interface_content_type(asset->path))},
               {"Content-Security-Policy", shell.csp},
               {"X-Content-Type-Options", "nosniff"}};
  // The body is moved rather than copied; `asset` is not read again after this.
  r.body = std::move(asset->bytes);
  finish(request, r);
}

void serve_project_file(WebKitURISchemeRequest* request, gpointer data) {
  auto& shell = *static_cast<Shell*>(data);
  finish(request, serve_velna_file(*shell.state, request_path(request)));
}

void serve_asset(WebKitURISchemeRequest* request, gpointer data) {
  auto& shell = *static_cast<Shell*>(data);
  finish(request, serve_asset_file(*shell.state, request_path(request)));
}

}  // namespace

// The handlers keep a bare pointer to the shell, with no destroy callback, so the shell must
// outlive the context. open_main_window calls this before it makes the view, so the first load
// already finds its scheme.
void register_schemes(Shell& shell, WebKitWebContext* context) {
  webkit_web_context_register_uri_scheme(context, kInterfaceScheme, serve_interface, &shell, nullptr);
  webkit_web_context_register_uri_scheme(context, kVelnaFileScheme, serve_project_file, &shell, nullptr);
  webkit_web_context_register_uri_scheme(context, kAssetScheme, serve_asset, &shell, nullptr);

  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kInterfaceScheme);
  // The page's requests to the two file schemes cross origins, so those schemes need CORS enabled
  // as well; only the interface's scheme is registered as secure.
  for (const char* scheme : {kInterfaceScheme, kVelnaFileScheme, kAssetScheme}) {
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme);
  }
}

}  // namespace velna
