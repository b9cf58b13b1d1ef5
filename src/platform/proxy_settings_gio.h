// The GSettings side of read_desktop_proxy_settings, with its schema source and settings back end
// as arguments so that tests can give their own (a back end in memory).
#pragma once

#include <gio/gio.h>

#include "platform/proxy_settings.h"

namespace pk::platform {

// Reads org.gnome.system.proxy from the source through the back end (nullptr: the default one).
// Nothing when the source is null or lacks the schema or its keys "mode" and "ignore-hosts".
std::optional<DesktopProxySettings> read_desktop_proxy_settings_from(GSettingsSchemaSource* source,
                                                                      GSettingsBackend* backend);

}  // namespace pk::platform
