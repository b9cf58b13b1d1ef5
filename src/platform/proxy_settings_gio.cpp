#include "platform/proxy_settings_gio.h"

namespace pk::platform {

namespace {

constexpr const char* kProxySchema = "org.gnome.system.proxy";

// True when the schema has the key with exactly this value type. GSettings treats a read of a
// missing key or another type as a programming error, so every key is checked before it is read.
bool has_key_of_type(GSettingsSchema* schema, const char* key, const GVariantType* type) {
  if (!g_settings_schema_has_key(schema, key)) return false;
  GSettingsSchemaKey* k = g_settings_schema_get_key(schema, key);
  const bool same = g_variant_type_equal(g_settings_schema_key_get_value_type(k), type);
  g_settings_schema_key_unref(k);
  return same;
}

// Host and port of one child schema ("org.gnome.system.proxy.http" and the others).
DesktopProxyServer read_server(GSettingsSchemaSource* source, GSettingsBackend* backend, const char* child) {
  DesktopProxyServer server;
  const std::string id = std::string(kProxySchema) + "." + child;
  GSettingsSchema* schema = g_settings_schema_source_lookup(source, id.c_str(), TRUE);
  if (schema == nullptr) return server;
  if (has_key_of_type(schema, "host", G_VARIANT_TYPE_STRING) &&
      has_key_of_type(schema, "port", G_VARIANT_TYPE_INT32)) {
    GSettings* settings = g_settings_new_full(schema, backend, nullptr);
    gchar* host = g_settings_get_string(settings, "host");
    server.host = host != nullptr ? host : "";
    g_free(host);
    server.port = g_settings_get_int(settings, "port");
    g_object_unref(settings);
  }
  g_settings_schema_unref(schema);
  return server;
}

}  // namespace

std::optional<DesktopProxySettings> read_desktop_proxy_settings_from(GSettingsSchemaSource* source,
                                                                      GSettingsBackend* backend) {
  if (source == nullptr) return std::nullopt;
  GSettingsSchema* schema = g_settings_schema_source_lookup(source, kProxySchema, TRUE);
  if (schema == nullptr) return std::nullopt;
  // "mode" is an enumeration, stored as its nick (a string).
  if (!has_key_of_type(schema, "mode", G_VARIANT_TYPE_STRING) ||
      !has_key_of_type(schema, "ignore-hosts", G_VARIANT_TYPE_STRING_ARRAY)) {
    g_settings_schema_unref(schema);
    return std::nullopt;
  }
  DesktopProxySettings out;
  GSettings* settings = g_settings_new_full(schema, backend, nullptr);
  gchar* mode = g_settings_get_string(settings, "mode");
  out.mode = mode != nullptr ? mode : "";
  g_free(mode);
  gchar** hosts = g_settings_get_strv(settings, "ignore-hosts");
  for (gchar** h = hosts; h != nullptr && *h != nullptr; ++h) out.ignore_hosts.emplace_back(*h);
  g_strfreev(hosts);
  g_object_unref(settings);
  g_settings_schema_unref(schema);
  out.http = read_server(source, backend, "http");
  out.https = read_server(source, backend, "https");
  out.ftp = read_server(source, backend, "ftp");
  out.socks = read_server(source, backend, "socks");
  return out;
}

std::optional<DesktopProxySettings> read_desktop_proxy_settings() {
  return read_desktop_proxy_settings_from(g_settings_schema_source_get_default(), nullptr);
}

}  // namespace pk::platform
