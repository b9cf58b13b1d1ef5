#include "config/context.h"

#include <sodium.h>

#include <cstring>

#include "config/identity.h"
#include "config/window_icon.h"

namespace pk::config {

std::string updater_pubkey() {
  const char* file = build::kUpdatePubkeyFile;
  const std::size_t len = std::strlen(file);
  std::string out(sodium_base64_encoded_len(len, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(file), len,
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(std::strlen(out.c_str()));
  return out;
}

std::string updater_endpoint() { return build::kUpdateEndpoint; }

AppContext build_context() {
  AppContext c;
  c.product_name = kProductName;
  c.version = kVersion;
  c.identifier = kIdentifier;
  c.content_security_policy = kContentSecurityPolicy;

  c.plugins = nlohmann::ordered_json::object();
  c.plugins["deep-link"] = {{"desktop", {{"schemes", {kUrlScheme}}}}};
  nlohmann::ordered_json updater = nlohmann::ordered_json::object();
  updater["endpoints"] = nlohmann::ordered_json::array({updater_endpoint()});
  updater["pubkey"] = updater_pubkey();
  updater["windows"] = {{"installMode", "passive"}};
  c.plugins["updater"] = std::move(updater);

  c.package = PackageInfo{kProductName, kVersion, build::kVersionMajor, build::kVersionMinor, build::kVersionPatch,
                          kDescription, kPackageName, kAuthors};
  // This desktop has no system icon metric: the rule's fallback of 32 applies.
  c.default_window_icon = default_window_icon(0);
  for (const char* p : kGlobalScriptPlugins) c.global_script_plugins.emplace_back(p);
  c.frontend_dist = kFrontendDist;
  for (const char* i : kBundleIcons) c.bundle_icons.emplace_back(i);
  return c;
}

}  // namespace pk::config
