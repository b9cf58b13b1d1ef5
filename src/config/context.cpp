/*
 * Assembles the compiled-in context and decides which update server it names. The endpoint, the
 * key and the updater entry all go back to configured_update_server(), which prefers a server set
 * by a test over the build's constants. build_context() reads it twice, once for the endpoint and
 * once for the key, so an override has to be in place before the build starts.
 */
#include "config/context.h"

#include <sodium.h>

#include <cstring>
#include <mutex>

#include "config/identity.h"
#include "config/window_icon.h"

namespace pk::config {

namespace {

std::mutex g_test_server_mu;
std::optional<UpdateServer> g_test_server;  // guarded by g_test_server_mu

}  // namespace

// Returns a copy, so the caller holds nothing that the mutex guards once the lock is released.
UpdateServer configured_update_server() {
  std::lock_guard lock(g_test_server_mu);
  if (g_test_server) return *g_test_server;
  return UpdateServer{build::kUpdateEndpoint, build::kUpdatePubkeyFile};
}

void set_test_update_server(std::optional<UpdateServer> server) {
  std::lock_guard lock(g_test_server_mu);
  g_test_server = std::move(server);
}

std::string updater_pubkey() {
  const std::string file = configured_update_server().pubkey_file;
  if (file.empty()) return "";
  // The encoded length counts the terminating zero that sodium_bin2base64 writes; the resize below
  // cuts it off again.
  std::string out(sodium_base64_encoded_len(file.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(file.data()), file.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(std::strlen(out.c_str()));
  return out;
}

std::string updater_endpoint() { return configured_update_server().endpoint; }

AppContext build_context() {
  AppContext c;
  c.version = kVersion;

  c.plugins = nlohmann::ordered_json::object();
  c.plugins["deep-link"] = {{"desktop", {{"schemes", {kUrlScheme}}}}};
  nlohmann::ordered_json updater = nlohmann::ordered_json::object();
  const std::string endpoint = updater_endpoint();
  // With no endpoint the list is empty rather than holding one empty string.
  updater["endpoints"] = endpoint.empty() ? nlohmann::ordered_json::array() : nlohmann::ordered_json::array({endpoint});
  updater["pubkey"] = updater_pubkey();
  updater["windows"] = {{"installMode", "passive"}};
  c.plugins["updater"] = std::move(updater);

  // This desktop has no system icon metric: the rule's fallback of 32 applies.
  c.default_window_icon = default_window_icon(0);
  return c;
}

}  // namespace pk::config
