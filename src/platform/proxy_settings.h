// The desktop's proxy settings, as the user set them in the desktop's network panel.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace pk::platform {

// One proxy of the settings; an empty host means none is set for that protocol.
struct DesktopProxyServer {
  std::string host;
  int port = 0;
};

// The values of the GSettings schema org.gnome.system.proxy and its children http, https, ftp
// and socks, as stored.
struct DesktopProxySettings {
  std::string mode;  // "none", "manual" or "auto" (a configuration script)
  DesktopProxyServer http;
  DesktopProxyServer https;
  DesktopProxyServer ftp;
  DesktopProxyServer socks;
  std::vector<std::string> ignore_hosts;  // host names, "*.domain", address ranges
};

// Reads the settings when the schema is installed; nothing when it is not (no desktop that keeps
// proxy settings there). Never fails otherwise: a missing child schema reads as no server.
std::optional<DesktopProxySettings> read_desktop_proxy_settings();

}  // namespace pk::platform
