// The module the web view's processes load (webkit_web_context_set_web_extensions_directory): it
// stops a navigation of the top frame that would leave the application before its request is
// sent, and tells the window, which hands it to its navigation filter as the top frame's. The
// window passes the origins the top frame may load as the module's initialization data (an array
// of strings).
#include <webkit2/webkit-web-extension.h>

#include <optional>
#include <string>
#include <vector>

#include "desktop/top_frame_requests.h"

namespace {

using pk::desktop::kInAppOriginsMessage;
using pk::desktop::kStoppedRequestUri;
using pk::desktop::kTopFrameStoppedMessage;

// The origins the window passed: at the start of this process, and again when they change.
std::vector<std::string> in_app_origins;

bool take_origins(GVariant* origins) {
  if (origins == nullptr || !g_variant_is_of_type(origins, G_VARIANT_TYPE_STRING_ARRAY)) return false;
  gsize count = 0;
  const gchar** texts = g_variant_get_strv(origins, &count);
  in_app_origins.assign(texts, texts + count);
  g_free(texts);
  return true;
}

std::optional<std::string_view> header(SoupMessageHeaders* headers, const char* name) {
  const char* value = headers != nullptr ? soup_message_headers_get_one(headers, name) : nullptr;
  if (value == nullptr) return std::nullopt;
  return std::string_view(value);
}

gboolean on_send_request(WebKitWebPage* page, WebKitURIRequest* request, WebKitURIResponse*, gpointer) {
  const char* uri = webkit_uri_request_get_uri(request);
  if (uri == nullptr) return FALSE;
  SoupMessageHeaders* headers = webkit_uri_request_get_http_headers(request);
  if (!pk::desktop::stops_top_frame_request(uri, header(headers, "Sec-Fetch-Dest"), header(headers, "Sec-Fetch-Mode"),
                                            in_app_origins))
    return FALSE;
  // Cancelling the request outright would leave the top frame on an empty document; a request for
  // a scheme nothing serves fails instead, and the page that was shown stays.
  const std::string target = uri;
  webkit_uri_request_set_uri(request, kStoppedRequestUri);
  webkit_web_page_send_message_to_view(
      page, webkit_user_message_new(kTopFrameStoppedMessage, g_variant_new_string(target.c_str())), nullptr, nullptr,
      nullptr);
  return FALSE;
}

gboolean on_message(WebKitWebPage*, WebKitUserMessage* message, gpointer) {
  if (g_strcmp0(webkit_user_message_get_name(message), kInAppOriginsMessage) != 0) return FALSE;
  (void)take_origins(webkit_user_message_get_parameters(message));
  return TRUE;
}

void on_page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
  g_signal_connect(page, "send-request", G_CALLBACK(on_send_request), nullptr);
  g_signal_connect(page, "user-message-received", G_CALLBACK(on_message), nullptr);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize_with_user_data(WebKitWebExtension* extension,
                                                                                 const GVariant* data) {
  (void)take_origins(const_cast<GVariant*>(data));
  g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), nullptr);
}
