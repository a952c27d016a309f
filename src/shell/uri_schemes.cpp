/*
 * Serves the web view's two custom URI schemes. Page requests must lie under the page origin and
 * name a compiled-in asset from `g_shell->config`. They are answered from memory with the
 * configured content security policy and a no-sniff header. Asset requests are percent-decoded to
 * a path, passed to `handlers.asset_file` for an opened file, and served from that descriptor once
 * `fstat` shows a regular file. Any refusal ends the request with a GIO error instead of a
 * response.
 */
#include "shell/uri_schemes.h"

#include <gio/gunixinputstream.h>
#include <libsoup/soup.h>
#include <sys/stat.h>

#include <string>

#include "commands/desktop_actions.h"
#include "shell/running_shell.h"

namespace mf::shell {
namespace {

void finish_error(WebKitURISchemeRequest* request, GIOErrorEnum code, const std::string& message) {
  GError* error = g_error_new_literal(G_IO_ERROR, code, message.c_str());
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

void on_page_request(WebKitURISchemeRequest* request, gpointer) {
  std::string_view uri = webkit_uri_scheme_request_get_uri(request);
  const std::string origin = std::string(kPageOrigin);
  // The URI must start with the origin and continue, if at all, with '/'. With origin O, both "O"
  // and "O/x" pass, while "Ox" fails because its next character is not '/'.
  if (uri.substr(0, origin.size()) != origin || (uri.size() > origin.size() && uri[origin.size()] != '/')) {
    finish_error(request, G_IO_ERROR_NOT_FOUND, "not found");
    return;
  }
  std::string_view path = webkit_uri_scheme_request_get_path(request);
  const Asset* asset = find_asset(g_shell->config, path);
  if (!asset) {
    finish_error(request, G_IO_ERROR_NOT_FOUND, "not found");
    return;
  }
  // The stream reads the asset's bytes in place, with no copy and no free function, so those bytes
  // must stay alive in the config while the page reads them.
  GInputStream* stream = g_memory_input_stream_new_from_data(
      asset->bytes.data(), static_cast<gssize>(asset->bytes.size()), nullptr);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(asset->bytes.size()));
  // The type is given both as the response's content type and as an explicit header next to the
  // policy headers.
  webkit_uri_scheme_response_set_content_type(response, std::string(asset->mime_type).c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Security-Policy",
                              g_shell->config.content_security_policy.c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  soup_message_headers_append(headers, "Content-Type", std::string(asset->mime_type).c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

void on_asset_request(WebKitURISchemeRequest* request, gpointer) {
  std::string uri = webkit_uri_scheme_request_get_uri(request);
  // Only the exact host "localhost" followed by '/' is accepted. Everything after that slash is
  // the encoded path.
  const std::string prefix = std::string(kAssetScheme) + "://localhost/";
  if (uri.compare(0, prefix.size(), prefix) != 0) {
    finish_error(request, G_IO_ERROR_NOT_FOUND, "not found");
    return;
  }
  std::string encoded = uri.substr(prefix.size());
  // Query and fragment are cut before decoding. For example, "a%20b.png?x#y" becomes "a%20b.png"
  // and then decodes to "a b.png".
  if (auto cut = encoded.find_first_of("?#"); cut != std::string::npos) encoded.resize(cut);
  // A decoded NUL ends the text here; the path check refuses every other control character.
  char* decoded = g_uri_unescape_string(encoded.c_str(), nullptr);
  // Decoding fails on a malformed escape such as "%zz", which is reported as not found.
  if (!decoded) {
    finish_error(request, G_IO_ERROR_NOT_FOUND, "not found");
    return;
  }
  const std::string path = decoded;
  g_free(decoded);
  // With no handler installed, every asset request is refused as not allowed.
  auto file = g_shell->handlers.asset_file ? g_shell->handlers.asset_file(path)
                                           : Result<commands::OpenedPath>(fail("no asset files"));
  struct stat st {};
  // Directories, devices and FIFOs are refused even when the handler opened them. The size read
  // here becomes the response length.
  if (!file || ::fstat(file->fd(), &st) != 0 || !S_ISREG(st.st_mode)) {
    finish_error(request, G_IO_ERROR_PERMISSION_DENIED, "not allowed");
    return;
  }
  // Served from the descriptor that passed the check, never from the name again.
  GInputStream* stream = g_unix_input_stream_new(file->release(), TRUE);
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(st.st_size),
                                   commands::image_mime_type(file->path()).c_str());
  g_object_unref(stream);
}

}  // namespace

// Both schemes are marked secure and each is bound to its handler, with no user data.
void register_uri_schemes(WebKitWebContext* context) {
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kPageScheme).c_str());
  webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kAssetScheme).c_str());
  webkit_web_context_register_uri_scheme(context, std::string(kPageScheme).c_str(), on_page_request, nullptr,
                                         nullptr);
  webkit_web_context_register_uri_scheme(context, std::string(kAssetScheme).c_str(), on_asset_request,
                                         nullptr, nullptr);
}

}  // namespace mf::shell
