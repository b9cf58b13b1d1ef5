/*
 * Checks the settings reader against two kinds of schema source: the one installed on the machine,
 * and small ones compiled on the spot from XML. In the first test, values are written through
 * GSettings objects and read back by the function under test, and the two sides meet only in the
 * memory back end they share. The second test covers the inputs that must give no settings at all.
 */
#include "platform/proxy_settings_gio.h"

#define G_SETTINGS_ENABLE_BACKEND
#include <gio/gsettingsbackend.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace pk::platform {
namespace {

GSettings* settings_for(GSettingsSchemaSource* source, GSettingsBackend* backend, const char* id) {
  // TRUE also searches the parent sources. The lookup returns a reference of its own, which can be
  // dropped once the GSettings object exists, since that object holds the schema itself. The
  // caller unrefs the result.
  GSettingsSchema* schema = g_settings_schema_source_lookup(source, id, TRUE);
  if (schema == nullptr) return nullptr;
  GSettings* s = g_settings_new_full(schema, backend, nullptr);
  g_settings_schema_unref(schema);
  return s;
}

// The desktop's real schema, with the values kept in memory so the machine's settings stay untouched.
TEST(DesktopProxySettings, ReadsTheDesktopSchema) {
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  GSettingsSchema* probe = source ? g_settings_schema_source_lookup(source, "org.gnome.system.proxy", TRUE) : nullptr;
  if (probe == nullptr) GTEST_SKIP() << "the schema org.gnome.system.proxy is not installed here";
  g_settings_schema_unref(probe);

  GSettingsBackend* backend = g_memory_settings_backend_new();
  // Nothing has been written to the new back end yet, so this read returns the schema's own
  // defaults.
  const auto defaults = read_desktop_proxy_settings_from(source, backend);
  ASSERT_TRUE(defaults);
  EXPECT_EQ(defaults->mode, "none");
  EXPECT_TRUE(defaults->https.host.empty());

  GSettings* proxy = settings_for(source, backend, "org.gnome.system.proxy");
  GSettings* http = settings_for(source, backend, "org.gnome.system.proxy.http");
  GSettings* https = settings_for(source, backend, "org.gnome.system.proxy.https");
  ASSERT_TRUE(proxy && http && https);
  g_settings_set_string(proxy, "mode", "manual");
  // The null entry ends the array, as g_settings_set_strv takes no length.
  const gchar* ignore[] = {"localhost", "*.corp", nullptr};
  g_settings_set_strv(proxy, "ignore-hosts", ignore);
  g_settings_set_string(http, "host", "web.lan");
  g_settings_set_int(http, "port", 3128);
  g_settings_set_string(https, "host", "secure.lan");
  g_settings_set_int(https, "port", 8443);

  const auto got = read_desktop_proxy_settings_from(source, backend);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->mode, "manual");
  EXPECT_EQ(got->ignore_hosts, (std::vector<std::string>{"localhost", "*.corp"}));
  EXPECT_EQ(got->http.host, "web.lan");
  EXPECT_EQ(got->http.port, 3128);
  EXPECT_EQ(got->https.host, "secure.lan");
  EXPECT_EQ(got->https.port, 8443);
  // No socks host was written, so the default must still show; a reader that mixed up the child
  // schemas could fail here.
  EXPECT_TRUE(got->socks.host.empty());

  g_object_unref(proxy);
  g_object_unref(http);
  g_object_unref(https);
  g_object_unref(backend);
}

// A schema source compiled from the given schema file text in a folder of its own.
class CompiledSchemas {
 public:
  // The order matters: the XML must be closed, and so flushed, before the compiler reads it, and
  // the source can load only the compiled result. A failed load leaves source_ null, which ok()
  // reports.
  explicit CompiledSchemas(const std::string& xml) {
    char tmpl[] = "/tmp/pk-schemas-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    FILE* f = std::fopen((dir_ / "test.gschema.xml").c_str(), "w");
    std::fputs(xml.c_str(), f);
    std::fclose(f);
    const std::string cmd = "glib-compile-schemas " + dir_.string();
    compiled_ = std::system(cmd.c_str()) == 0;
    GError* error = nullptr;
    // With no parent source, lookups cannot fall through to the schemas installed on the machine.
    source_ = g_settings_schema_source_new_from_directory(dir_.c_str(), nullptr, TRUE, &error);
    if (error) g_error_free(error);
  }
  ~CompiledSchemas() {
    if (source_) g_settings_schema_source_unref(source_);
    std::filesystem::remove_all(dir_);
  }
  bool ok() const { return compiled_ && source_ != nullptr; }
  GSettingsSchemaSource* source() const { return source_; }

 private:
  std::filesystem::path dir_;
  bool compiled_ = false;
  GSettingsSchemaSource* source_ = nullptr;
};

TEST(DesktopProxySettings, NoUsableSchemaNoSettings) {
  EXPECT_FALSE(read_desktop_proxy_settings_from(nullptr, nullptr));

  CompiledSchemas other(R"(<schemalist>
  <schema id="app.pelikord.other" path="/app/pelikord/other/">
    <key name="mode" type="s"><default>'manual'</default></key>
  </schema>
</schemalist>)");
  ASSERT_TRUE(other.ok());
  // The key "mode" exists here, but under another schema id, so the lookup by id finds nothing and
  // returns before the back end is used.
  EXPECT_FALSE(read_desktop_proxy_settings_from(other.source(), nullptr));

  // A schema of that name whose keys have other types is not read (GSettings would abort on it).
  CompiledSchemas mistyped(R"(<schemalist>
  <schema id="org.gnome.system.proxy" path="/system/proxy/">
    <key name="mode" type="i"><default>1</default></key>
    <key name="ignore-hosts" type="as"><default>[]</default></key>
  </schema>
</schemalist>)");
  ASSERT_TRUE(mistyped.ok());
  GSettingsBackend* backend = g_memory_settings_backend_new();
  // "ignore-hosts" has the right type, so the integer "mode" alone causes the refusal.
  EXPECT_FALSE(read_desktop_proxy_settings_from(mistyped.source(), backend));
  g_object_unref(backend);
}

}  // namespace
}  // namespace pk::platform
