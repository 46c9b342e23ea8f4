// The asset scheme: the front end served from the embedded table under our own origin, with its
// content security policy; anything else is not found.
#include <cstring>
#include <string>

#include "app/shell/shell_state.h"

namespace varnwick::shell {
namespace {

// Keeps the asset together with the context whose release_asset must give it back, since the
// release happens in a callback that receives one pointer.
struct ServedAsset {
  const VarnwickShellContext* context;
  VarnwickShellAsset asset;
};

// Runs when the last reference to the bytes goes, which may be after on_scheme_request has
// returned.
void release_served(gpointer data) {
  auto* served = static_cast<ServedAsset*>(data);
  served->context->release_asset(served->context->asset_table, &served->asset);
  delete served;
}

void refuse_request(WebKitURISchemeRequest* request) {
  GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "Not found");
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

}  // namespace

void on_scheme_request(WebKitURISchemeRequest* request, gpointer) {
  const VarnwickShellContext* context = shell().context;
  GUri* uri = g_uri_parse(webkit_uri_scheme_request_get_uri(request), G_URI_FLAGS_NONE, nullptr);
  // An unparsable address or one without a host is refused like a foreign host.
  const bool ours = uri && g_uri_get_host(uri) && std::strcmp(g_uri_get_host(uri), kHost) == 0;
  std::string path = ours ? g_uri_get_path(uri) : "";
  if (uri) g_uri_unref(uri);
  auto* served = new ServedAsset{context, {}};
  if (!ours || !context || !context->load_asset ||
      !context->load_asset(context->asset_table, path.c_str(), &served->asset)) {
    // Nothing was loaded on this path, so the holder is deleted without calling release_asset.
    delete served;
    refuse_request(request);
    return;
  }
  const gsize size = served->asset.size;
  const char* mime = served->asset.mime_type;
  // From here the bytes own `served`, and it must not be deleted directly.
  GBytes* bytes = g_bytes_new_with_free_func(served->asset.bytes, size, release_served, served);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  webkit_uri_scheme_response_set_content_type(response, mime);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  if (context->content_security_policy)
    soup_message_headers_append(headers, "Content-Security-Policy", context->content_security_policy);
  soup_message_headers_append(headers, "Content-Type", mime);
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  // Drops only this function's references: the response keeps the stream and the stream keeps the
  // bytes, so the asset lasts until WebKit has finished reading.
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

}  // namespace varnwick::shell
