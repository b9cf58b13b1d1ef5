// The user's system proxy, read once at start and handed to the back-end children.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pk::platform {
struct DesktopProxySettings;
}

namespace pk {

struct SystemProxy {
  std::string url;     // always with a scheme ("http://" put in front when the setting has none)
  std::string bypass;  // comma-separated hosts; always begins with 127.0.0.1,localhost,::1
};

// The raw values a proxy source gives, in the form of the per-user Internet settings:
// an enable switch, a server text (a host:port, a URL, or per-scheme entries "https=h:p;http=h:p")
// and an override list separated by ";" ("<local>", "*.intra", hosts).
struct ProxySettings {
  std::optional<std::uint32_t> enable;  // nothing when it could not be read
  std::optional<std::string> server;
  std::optional<std::string> override_list;
};

// The entry for one scheme in a per-scheme list: the trimmed text after "scheme=" of the first
// ";"-separated entry (trimmed) that begins with exactly that; nothing when none does.
std::optional<std::string> find_proxy_for_scheme(std::string_view list, std::string_view scheme);

// The proxy rules over raw settings: nothing when disabled, missing or unusable.
std::optional<SystemProxy> system_proxy_from_settings(const ProxySettings& settings);

// The desktop's proxy settings in that raw form: enabled only in manual mode; the servers with a
// host and a port as per-scheme entries "https=h:p;http=h:p;ftp=h:p;socks=h:p"; the ignored hosts
// joined by ";".
ProxySettings proxy_settings_from_desktop(const platform::DesktopProxySettings& desktop);

// Reads the desktop's proxy settings (GSettings org.gnome.system.proxy, when its schema is
// installed) and applies the rules; nothing when none is set.
std::optional<SystemProxy> read_system_proxy();

}  // namespace pk
