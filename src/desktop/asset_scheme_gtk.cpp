#include "desktop/asset_scheme_gtk.h"

#include <webkit2/webkit2.h>

#include <string>

#include "config/assets.h"

namespace pk::desktop {

namespace {

void fail(WebKitURISchemeRequest* request, GIOErrorEnum code, const std::string& message) {
  GError* error = g_error_new_literal(G_IO_ERROR, code, message.c_str());
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

void serve_asset(WebKitURISchemeRequest* request, gpointer) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const char* path = webkit_uri_scheme_request_get_path(request);
  GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr);
  const bool our_host = parsed != nullptr && g_uri_get_host(parsed) != nullptr &&
                        config::kAssetHost == g_uri_get_host(parsed);
  if (parsed != nullptr) g_uri_unref(parsed);
  const config::EmbeddedAsset* asset = (our_host && path != nullptr) ? config::find_asset(path) : nullptr;
  if (asset == nullptr) return fail(request, G_IO_ERROR_NOT_FOUND, std::string("not found: ") + uri);
  auto bytes = config::decode_asset(*asset);
  if (!bytes) return fail(request, G_IO_ERROR_FAILED, bytes.error());

  GBytes* body = g_bytes_new(bytes->data(), bytes->size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(body);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(bytes->size()));
  const std::string content_type(asset->content_type);
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  webkit_uri_scheme_response_set_content_type(response, content_type.c_str());
  // Once headers of our own are set, the Content-Type must be among them: the one set above no
  // longer counts, and with nosniff scripts and styles would be refused.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", content_type.c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  if (asset->html) {
    const std::string policy = config::content_security_policy_for(asset->path);
    soup_message_headers_append(headers, "Content-Security-Policy", policy.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(body);
}

}  // namespace

void register_asset_scheme(WebKitWebContext* context) {
  const std::string scheme(config::kAssetScheme);
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), serve_asset, nullptr, nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context),
                                                        scheme.c_str());
}

}  // namespace pk::desktop
