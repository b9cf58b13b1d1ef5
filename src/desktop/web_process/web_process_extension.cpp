// The module the web view's processes load (webkit_web_context_set_web_extensions_directory): it
// stops a navigation of the top frame that would leave the application before its request is
// sent, and refuses every request to an origin the window has closed (desktop/top_frame_requests.h),
// telling the window of each top-frame request it stops or refuses. The window passes the origins
// as the module's initialization data and again whenever they change (two arrays of strings: the
// in-app origins, then the closed ones).
#include <webkit2/webkit-web-extension.h>

#include <optional>
#include <string>
#include <vector>

#include "desktop/top_frame_requests.h"

namespace {

using pk::desktop::kPageOriginsMessage;
using pk::desktop::kStoppedRequestUri;
using pk::desktop::kTopFrameRefusedMessage;
using pk::desktop::kTopFrameStoppedMessage;
using pk::desktop::PageOrigins;
using pk::desktop::RequestFate;

// The origins the window passed: at the start of this process, and again when they change. Until
// the window has passed any, the top frame loads no http or https page.
PageOrigins origins;

std::vector<std::string> strings_of(GVariant* array) {
  gsize count = 0;
  const gchar** texts = g_variant_get_strv(array, &count);
  std::vector<std::string> out(texts, texts + count);
  g_free(texts);
  return out;
}

bool take_origins(GVariant* pair) {
  if (pair == nullptr || !g_variant_is_of_type(pair, G_VARIANT_TYPE("(asas)"))) return false;
  GVariant* in_app = g_variant_get_child_value(pair, 0);
  GVariant* closed = g_variant_get_child_value(pair, 1);
  origins.in_app = strings_of(in_app);
  origins.closed = strings_of(closed);
  g_variant_unref(in_app);
  g_variant_unref(closed);
  return true;
}

std::optional<std::string_view> text_of(const char* text) {
  if (text == nullptr) return std::nullopt;
  return std::string_view(text);
}

void tell_view(WebKitWebPage* page, const char* message, const std::string& uri) {
  webkit_web_page_send_message_to_view(page, webkit_user_message_new(message, g_variant_new_string(uri.c_str())),
                                       nullptr, nullptr, nullptr);
}

gboolean on_send_request(WebKitWebPage* page, WebKitURIRequest* request, WebKitURIResponse* redirected, gpointer) {
  const char* uri = webkit_uri_request_get_uri(request);
  if (uri == nullptr) return FALSE;
  const RequestFate fate =
      pk::desktop::request_fate(uri, text_of(webkit_web_page_get_uri(page)),
                                redirected != nullptr ? text_of(webkit_uri_response_get_uri(redirected)) : std::nullopt,
                                origins);
  if (fate == RequestFate::send) return FALSE;
  // Cancelling the request outright would leave the top frame on an empty document; a request for
  // a scheme nothing serves fails instead, and the page that was shown stays.
  const std::string target = uri;
  webkit_uri_request_set_uri(request, kStoppedRequestUri);
  if (fate == RequestFate::stop_top) tell_view(page, kTopFrameStoppedMessage, target);
  if (fate == RequestFate::refuse_top) tell_view(page, kTopFrameRefusedMessage, target);
  return FALSE;
}

gboolean on_message(WebKitWebPage*, WebKitUserMessage* message, gpointer) {
  if (g_strcmp0(webkit_user_message_get_name(message), kPageOriginsMessage) != 0) return FALSE;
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
