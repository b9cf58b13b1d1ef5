// For GUI tests of the web view: waiting on a condition while the main loop runs, evaluating
// script with its result, snapshots of the page as PNG files, and a loopback HTTP server whose
// pages a test sets up. Main thread only.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace pk::desktop::testing {

// Runs the main loop until the condition holds; false after the time-out.
inline bool wait_until(const std::function<bool()>& condition,
                       std::chrono::milliseconds timeout = std::chrono::seconds(15)) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > until) return false;
    if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(1000);
  }
  return true;
}

namespace detail {
struct JsResult {
  bool done = false;
  std::string value = "error: no result";
};

inline void take_js_result(GObject* view, GAsyncResult* result, gpointer data, bool async_function) {
  auto* out = static_cast<JsResult*>(data);
  GError* error = nullptr;
  JSCValue* value = async_function
                        ? webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error)
                        : webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error);
  if (value == nullptr) {
    out->value = std::string("error: ") + (error != nullptr ? error->message : "unknown");
    if (error != nullptr) g_error_free(error);
  } else {
    char* json = jsc_value_is_undefined(value) ? nullptr : jsc_value_to_json(value, 0);
    out->value = json != nullptr ? std::string(json) : std::string("undefined");
    g_free(json);
    g_object_unref(value);
  }
  out->done = true;
}
}  // namespace detail

// The value of an expression in the page's main world, as JSON ("undefined" for undefined), or
// "error: " and the script's error text.
inline std::string eval_js(WebKitWebView* view, const std::string& script) {
  detail::JsResult r;
  webkit_web_view_evaluate_javascript(
      view, script.c_str(), -1, nullptr, "test://eval", nullptr,
      [](GObject* v, GAsyncResult* res, gpointer d) { detail::take_js_result(v, res, d, false); }, &r);
  if (!wait_until([&] { return r.done; })) return "error: time-out";
  return r.value;
}

// The result of a function body that may return a promise, awaited (as eval_js gives it).
inline std::string call_async_js(WebKitWebView* view, const std::string& body) {
  detail::JsResult r;
  webkit_web_view_call_async_javascript_function(
      view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* v, GAsyncResult* res, gpointer d) { detail::take_js_result(v, res, d, true); }, &r);
  if (!wait_until([&] { return r.done; })) return "error: time-out";
  return r.value;
}

// Waits until the expression's JSON equals the expected text; the last value seen otherwise.
inline std::string wait_for_js(WebKitWebView* view, const std::string& expression, const std::string& expected,
                               std::chrono::milliseconds timeout = std::chrono::seconds(15)) {
  std::string last;
  wait_until(
      [&] {
        last = eval_js(view, expression);
        return last == expected;
      },
      timeout);
  return last;
}

// Writes what the web view shows as a PNG file; false when no snapshot could be made.
inline bool save_snapshot(WebKitWebView* view, const std::filesystem::path& file) {
  struct Shot {
    bool done = false;
    cairo_surface_t* surface = nullptr;
  } shot;
  webkit_web_view_get_snapshot(
      view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      [](GObject* v, GAsyncResult* res, gpointer d) {
        auto* s = static_cast<Shot*>(d);
        s->surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(v), res, nullptr);
        s->done = true;
      },
      &shot);
  if (!wait_until([&] { return shot.done; }) || shot.surface == nullptr) return false;
  std::filesystem::create_directories(file.parent_path());
  const bool ok = cairo_surface_write_to_png(shot.surface, file.c_str()) == CAIRO_STATUS_SUCCESS;
  cairo_surface_destroy(shot.surface);
  return ok;
}

// A loopback port nothing listened on a moment ago (bound with port 0 and let go).
inline std::uint16_t unused_loopback_port() {
  GSocket* socket = g_socket_new(G_SOCKET_FAMILY_IPV4, G_SOCKET_TYPE_STREAM, G_SOCKET_PROTOCOL_TCP, nullptr);
  GInetAddress* loopback = g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4);
  GSocketAddress* any_port = g_inet_socket_address_new(loopback, 0);
  std::uint16_t port = 0;
  if (socket != nullptr && g_socket_bind(socket, any_port, TRUE, nullptr)) {
    GSocketAddress* bound = g_socket_get_local_address(socket, nullptr);
    if (bound != nullptr) {
      port = g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(bound));
      g_object_unref(bound);
    }
  }
  g_object_unref(any_port);
  g_object_unref(loopback);
  if (socket != nullptr) g_object_unref(socket);
  return port;
}

// An HTTP server on 127.0.0.1 (a port of the system's choice) that serves the pages a test puts
// in it and remembers each request's path and Cookie header.
class LoopbackPages {
 public:
  struct Page {
    std::string body;
    std::string content_type = "text/html; charset=utf-8";
    std::map<std::string, std::string> headers;
    unsigned status = 200;  // 302 with a Location header redirects
  };
  struct Request {
    std::string path;
    std::string cookie;
  };

  LoopbackPages() {
    server_ = soup_server_new(nullptr, nullptr);
    soup_server_add_handler(server_, nullptr, &LoopbackPages::handle, this, nullptr);
    GInetAddress* loopback = g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4);
    GSocketAddress* address = g_inet_socket_address_new(loopback, 0);
    soup_server_listen(server_, address, SoupServerListenOptions(0), nullptr);
    g_object_unref(address);
    g_object_unref(loopback);
    GSList* uris = soup_server_get_uris(server_);
    if (uris != nullptr) port_ = static_cast<std::uint16_t>(g_uri_get_port(static_cast<GUri*>(uris->data)));
    g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
  }
  ~LoopbackPages() {
    soup_server_disconnect(server_);
    g_object_unref(server_);
  }
  LoopbackPages(const LoopbackPages&) = delete;
  LoopbackPages& operator=(const LoopbackPages&) = delete;

  std::uint16_t port() const { return port_; }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  void put(const std::string& path, Page page) { pages_[path] = std::move(page); }
  std::vector<Request> requests() const { return requests_; }
  bool was_requested(const std::string& path) const {
    for (const auto& r : requests_)
      if (r.path == path) return true;
    return false;
  }

 private:
  static void handle(SoupServer*, SoupServerMessage* msg, const char* path, GHashTable*, gpointer data) {
    auto* self = static_cast<LoopbackPages*>(data);
    const char* cookie = soup_message_headers_get_one(soup_server_message_get_request_headers(msg), "Cookie");
    self->requests_.push_back({path, cookie != nullptr ? cookie : ""});
    auto it = self->pages_.find(path);
    if (it == self->pages_.end()) {
      soup_server_message_set_status(msg, 404, nullptr);
      return;
    }
    soup_server_message_set_status(msg, it->second.status, nullptr);
    SoupMessageHeaders* headers = soup_server_message_get_response_headers(msg);
    for (const auto& [name, value] : it->second.headers) soup_message_headers_append(headers, name.c_str(), value.c_str());
    soup_server_message_set_response(msg, it->second.content_type.c_str(), SOUP_MEMORY_COPY, it->second.body.data(),
                                     it->second.body.size());
  }

  SoupServer* server_ = nullptr;
  std::uint16_t port_ = 0;
  std::map<std::string, Page> pages_;
  std::vector<Request> requests_;
};

}  // namespace pk::desktop::testing
