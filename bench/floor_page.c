/* The second floor of the start-up benchmark: the bare program of floor.c, showing the program's
   own start page instead of one inline string. The same four files (ui/index.html, splash.css,
   splash.js, mark.svg), compiled in as they stand, served through a URL scheme of the program's
   own with the headers the shell sends: the Content-Type, "X-Content-Type-Options: nosniff" and,
   for the page, the shell's Content-Security-Policy with the script's hash source. Beside floor.c
   it tells what the page costs; beside the shell, what the shell adds. It ends on SIGTERM like
   the shell does. With PELIKORD_DESKTOP_START_PAGE_JS and PK_BENCH_PROBE_OUT set, it runs the
   benchmark's probe of the page's own timing once the page has loaded, as the shell does in an
   isolated run, and writes its answer (JSON) to the second file. */
#include <gtk/gtk.h>
#include <string.h>
#include <webkit2/webkit2.h>

#include "floor_window.h"

/* The files, embedded by the build (bench/CMakeLists.txt). */
extern const unsigned char pk_floor_index_html[];
extern const size_t pk_floor_index_html_size;
extern const unsigned char pk_floor_splash_js[];
extern const size_t pk_floor_splash_js_size;
extern const unsigned char pk_floor_splash_css[];
extern const size_t pk_floor_splash_css_size;
extern const unsigned char pk_floor_mark_svg[];
extern const size_t pk_floor_mark_svg_size;

/* The shell's policy for its own pages; the script's hash source goes into script-src. */
static const char kPolicyHead[] = "default-src 'none'; script-src 'self' ";
static const char kPolicyTail[] = "; style-src 'self'; img-src 'self'";

struct Asset {
  const char* path;
  const char* content_type;
  GBytes* bytes;
  int html;
};

static struct Asset assets[4];
static char* policy;

static void serve(WebKitURISchemeRequest* request, gpointer data) {
  (void)data;
  const char* path = webkit_uri_scheme_request_get_path(request);
  for (size_t i = 0; i < G_N_ELEMENTS(assets); ++i) {
    if (path == NULL || strcmp(path, assets[i].path) != 0) continue;
    GInputStream* stream = g_memory_input_stream_new_from_bytes(assets[i].bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, (gint64)g_bytes_get_size(assets[i].bytes));
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", assets[i].content_type);
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    if (assets[i].html) soup_message_headers_append(headers, "Content-Security-Policy", policy);
    webkit_uri_scheme_response_set_status(response, 200, "OK");
    webkit_uri_scheme_response_set_content_type(response, assets[i].content_type);
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    return;
  }
  GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

/* 'sha256-' and the Base64 of the script's digest, in single quotes. */
static char* script_hash_source(GBytes* script) {
  guint8 digest[32];
  gsize length = sizeof digest;
  GChecksum* sum = g_checksum_new(G_CHECKSUM_SHA256);
  g_checksum_update(sum, g_bytes_get_data(script, NULL), (gssize)g_bytes_get_size(script));
  g_checksum_get_digest(sum, digest, &length);
  g_checksum_free(sum);
  char* base64 = g_base64_encode(digest, length);
  char* source = g_strdup_printf("'sha256-%s'", base64);
  g_free(base64);
  return source;
}

static void on_probe_answer(GObject* view, GAsyncResult* result, gpointer data) {
  (void)data;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, NULL);
  char* json = value != NULL ? jsc_value_to_json(value, 0) : NULL;
  g_file_set_contents(g_getenv("PK_BENCH_PROBE_OUT"), json != NULL ? json : "null", -1, NULL);
  g_free(json);
  if (value != NULL) g_object_unref(value);
}

/* Once, when the first page has loaded. */
static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  static int probed;
  if (event != WEBKIT_LOAD_FINISHED || probed) return;
  probed = 1;
  webkit_web_view_call_async_javascript_function(view, data, -1, NULL, NULL, NULL, NULL, on_probe_answer, NULL);
}

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  const struct Asset table[4] = {
      {"/index.html", "text/html; charset=utf-8", g_bytes_new_static(pk_floor_index_html, pk_floor_index_html_size), 1},
      {"/splash.js", "text/javascript; charset=utf-8", g_bytes_new_static(pk_floor_splash_js, pk_floor_splash_js_size), 0},
      {"/splash.css", "text/css; charset=utf-8", g_bytes_new_static(pk_floor_splash_css, pk_floor_splash_css_size), 0},
      {"/mark.svg", "image/svg+xml", g_bytes_new_static(pk_floor_mark_svg, pk_floor_mark_svg_size), 0},
  };
  memcpy(assets, table, sizeof assets);
  char* hash = script_hash_source(assets[1].bytes);
  policy = g_strconcat(kPolicyHead, hash, kPolicyTail, NULL);
  g_free(hash);

  WebKitWebContext* context = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(context, "pelikord-app", serve, NULL, NULL);
  webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context),
                                                        "pelikord-app");
  GtkWidget* view = webkit_web_view_new();
  char* probe = NULL;
  const char* probe_file = g_getenv("PELIKORD_DESKTOP_START_PAGE_JS");
  if (probe_file != NULL && g_getenv("PK_BENCH_PROBE_OUT") != NULL && g_file_get_contents(probe_file, &probe, NULL, NULL))
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), probe);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "pelikord-app://localhost/index.html");
  floor_show(view);
  gtk_main();
  return 0;
}
