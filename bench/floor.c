/* The floor of the start-up benchmark: the least a GTK program with a web view can do to show a
   page. One window of the shell's size, one web view, one page embedded in the program. It ends on
   SIGTERM like the shell does. */
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "floor_window.h"

static const char kPage[] =
    "<!doctype html><html lang=\"ru\"><head><meta charset=\"utf-8\"><title>Floor</title><style>"
    ":root{--bg:#0d0e11;--fg:#e8eaef;color-scheme:dark}"
    "@media (prefers-color-scheme: light){:root{--bg:#f5f6f8;--fg:#16181d;color-scheme:light}}"
    "html,body{height:100%;margin:0}"
    "body{background:var(--bg);color:var(--fg);font-family:system-ui,sans-serif;display:grid;"
    "place-items:center}"
    "main{text-align:center}.mark{width:96px;height:96px;border-radius:24px;background:#7c8cff;"
    "margin:0 auto}"
    "</style></head><body><main><div class=\"mark\"></div><h1>Pelikord</h1><p>Запускаю…</p></main>"
    "</body></html>";

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  GtkWidget* view = webkit_web_view_new();
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), kPage, "about:blank");
  floor_show(view);
  gtk_main();
  return 0;
}
