#include "core/system_proxy.h"

#include <vector>

#include "core/utf8.h"
#include "platform/proxy_settings.h"

namespace pk {

namespace {

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const auto at = s.find(sep, start);
    parts.push_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return parts;
    start = at + 1;
  }
}

// True when the text holds a white-space or control character anywhere.
bool has_blank_or_control(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp;
    const std::size_t n = decode_utf8_at(s, i, &cp);
    if (n == 0) {
      ++i;  // an ill-formed byte is neither
      continue;
    }
    if (is_unicode_white_space(cp) || is_control_character(cp)) return true;
    i += n;
  }
  return false;
}

// "host:port" for one server of the desktop settings; an IPv6 address goes in brackets.
std::string host_port(const platform::DesktopProxyServer& server) {
  const bool bare_ipv6 = server.host.find(':') != std::string::npos && server.host.front() != '[';
  return (bare_ipv6 ? "[" + server.host + "]" : server.host) + ":" + std::to_string(server.port);
}

}  // namespace

std::optional<std::string> find_proxy_for_scheme(std::string_view list, std::string_view scheme) {
  for (std::string_view entry : split(list, ';')) {
    entry = trim_white_space(entry);
    if (entry.size() > scheme.size() && entry.substr(0, scheme.size()) == scheme && entry[scheme.size()] == '=')
      return std::string(trim_white_space(entry.substr(scheme.size() + 1)));
  }
  return std::nullopt;
}

std::optional<SystemProxy> system_proxy_from_settings(const ProxySettings& settings) {
  if (!settings.enable || *settings.enable == 0 || !settings.server) return std::nullopt;
  const std::string server_text = utf8_lossy(*settings.server);
  const std::string_view server = trim_white_space(server_text);
  if (server.empty()) return std::nullopt;

  std::string value;
  if (server.find('=') != std::string_view::npos) {
    // Per-scheme entries: the https entry, or the http entry only when there is no https entry at
    // all; an empty https entry means no proxy.
    auto entry = find_proxy_for_scheme(server, "https");
    if (!entry) entry = find_proxy_for_scheme(server, "http");
    if (!entry || entry->empty()) return std::nullopt;
    value = std::move(*entry);
  } else {
    value = std::string(server);
  }
  if (has_blank_or_control(value)) return std::nullopt;

  SystemProxy proxy;
  proxy.url = value.find("://") != std::string::npos ? value : "http://" + value;

  std::vector<std::string> bypass = {"127.0.0.1", "localhost", "::1"};
  const std::string overrides = utf8_lossy(settings.override_list.value_or(""));
  for (std::string_view piece : split(overrides, ';')) {
    std::string entry(trim_white_space(piece));
    if (entry.size() >= 2 && entry.compare(0, 2, "*.") == 0) entry.erase(0, 1);
    if (entry.empty() || entry == "<local>" || entry.find('*') != std::string::npos) continue;
    bool seen = false;
    for (const auto& b : bypass) seen = seen || b == entry;
    if (!seen) bypass.push_back(std::move(entry));
  }
  for (std::size_t i = 0; i < bypass.size(); ++i) {
    if (i > 0) proxy.bypass += ',';
    proxy.bypass += bypass[i];
  }
  return proxy;
}

ProxySettings proxy_settings_from_desktop(const platform::DesktopProxySettings& desktop) {
  ProxySettings raw;
  // Only a manual configuration names servers; "auto" (a configuration script) cannot be followed
  // by the back end's processes, so it counts as off like "none".
  raw.enable = desktop.mode == "manual" ? 1 : 0;
  std::string server;
  const std::pair<const char*, const platform::DesktopProxyServer*> entries[] = {
      {"https", &desktop.https}, {"http", &desktop.http}, {"ftp", &desktop.ftp}, {"socks", &desktop.socks}};
  for (const auto& [scheme, s] : entries) {
    if (s->host.empty() || s->port <= 0 || s->port > 65535) continue;
    if (!server.empty()) server += ';';
    server += std::string(scheme) + "=" + host_port(*s);
  }
  raw.server = server;
  std::string overrides;
  for (std::size_t i = 0; i < desktop.ignore_hosts.size(); ++i) {
    if (i > 0) overrides += ';';
    overrides += desktop.ignore_hosts[i];
  }
  raw.override_list = overrides;
  return raw;
}

std::optional<SystemProxy> read_system_proxy() {
  const auto desktop = platform::read_desktop_proxy_settings();
  if (!desktop) return std::nullopt;
  return system_proxy_from_settings(proxy_settings_from_desktop(*desktop));
}

}  // namespace pk
