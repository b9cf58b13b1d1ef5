// The application context: everything the program carries compiled in, built once per run before
// the application is assembled (on a thread of its own with a large stack, see app/).
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "core/image.h"

namespace pk::config {

struct AppContext {
  std::string version;
  // Plugin key → its settings object; exactly "deep-link" and "updater", in that order.
  nlohmann::ordered_json plugins;
  std::optional<RgbaImage> default_window_icon;
};

// Builds the whole context; has no failure result.
AppContext build_context();

// The update server the program uses: the manifest's address and the whole minisign public-key
// file. Both empty when there is none.
struct UpdateServer {
  std::string endpoint;
  std::string pubkey_file;
};

// The build's update server (empty unless the build names one), or the one a test program set.
UpdateServer configured_update_server();

// The test programs' seam: their update server (nothing: the build's again). The program never
// calls it, and no setting, variable, file or argument of the program turns it on.
void set_test_update_server(std::optional<UpdateServer> server);

// The updater's public key: the Base64 text of the two-line minisign public-key file; empty when
// no key is configured.
std::string updater_pubkey();

// The update manifest's address; empty when none is configured.
std::string updater_endpoint();

}  // namespace pk::config
