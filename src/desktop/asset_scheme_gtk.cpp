#include "desktop/asset_scheme_gtk.h"

#include <webkit2/webkit2.h>

#include <string>
#include <vector>

#include "config/assets.h"

namespace pk::desktop {

namespace {

// A file of the set as the web view gets it: decoded once, when the scheme is registered, with the
// values of its headers, so that answering a request only hands over bytes that are ready. The set
// lives as long as the process.
struct ServedAsset {
  std::string path;
  std::string content_type;
  std::string policy;         // the Content-Security-Policy of a page; empty for other files
  GBytes* body = nullptr;     // the decoded file; nullptr when it could not be decoded
  std::string decode_error;   // why not
};

const std::vector<ServedAsset>& served_assets() {
  static const std::vector<ServedAsset> assets = [] {
    std::vector<ServedAsset> out;
    for (const config::EmbeddedAsset& asset : config::embedded_assets()) {
      ServedAsset served;
      served.path = std::string(asset.path);
      served.content_type = std::string(asset.content_type);
      if (asset.html) served.policy = config::content_security_policy_for(asset.path);
      auto bytes = config::decode_asset(asset);
      if (bytes) served.body = g_bytes_new(bytes->data(), bytes->size());
      else served.decode_error = bytes.error();
      out.push_back(std::move(served));
    }
    return out;
  }();
  return assets;
}

const ServedAsset* find_served(std::string_view path) {
  for (const ServedAsset& a : served_assets())
    if (a.path == path) return &a;
  return nullptr;
}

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
  const ServedAsset* asset = (our_host && path != nullptr) ? find_served(path) : nullptr;
  if (asset == nullptr) return fail(request, G_IO_ERROR_NOT_FOUND, std::string("not found: ") + uri);
  if (asset->body == nullptr) return fail(request, G_IO_ERROR_FAILED, asset->decode_error);

  GInputStream* stream = g_memory_input_stream_new_from_bytes(asset->body);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(asset->body)));
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  webkit_uri_scheme_response_set_content_type(response, asset->content_type.c_str());
  // Once headers of our own are set, the Content-Type must be among them: the one set above no
  // longer counts, and with nosniff scripts and styles would be refused.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", asset->content_type.c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  if (!asset->policy.empty()) soup_message_headers_append(headers, "Content-Security-Policy", asset->policy.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

}  // namespace

void register_asset_scheme(WebKitWebContext* context) {
  (void)served_assets();  // decoded now, before the first page asks
  const std::string scheme(config::kAssetScheme);
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), serve_asset, nullptr, nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context),
                                                        scheme.c_str());
}

}  // namespace pk::desktop
