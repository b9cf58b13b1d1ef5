// The updater: asks the update server for the manifest, downloads a release's installer and
// checks it against the release's minisign signature. The shell makes one from the updater entry
// of the built-in configuration for each check or install; tests give a fake.
//
// The real one fetches with the relay's HTTPS client (https only, certificates checked, no
// redirects, no content decoding). Every failure is a short English text.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "config/context.h"
#include "core/system_proxy.h"
#include "core/url.h"
#include "updates/installer_file.h"
#include "updates/manifest.h"
#include "updates/minisign.h"

namespace pk::updates {

struct DownloadCallbacks {
  // After each piece of the body: its length, and the reply's Content-Length when that reads as a
  // decimal number.
  std::function<void(std::uint64_t piece, std::optional<std::uint64_t> announced)> on_chunk;
  // Once, after the last piece and before the signature is checked.
  std::function<void()> on_finish;
};

// Why a download failed: the text, and whether the file arrived but is not the release's installer
// (its signature or the signature's trusted comment does not hold).
struct DownloadFailure {
  std::string text;
  bool unverified = false;
  bool operator==(const DownloadFailure&) const = default;
};

// The set-up error of a build whose configuration names no update server: it asks nothing.
inline constexpr std::string_view kNoUpdateServer = "no update server configured";

class Updater {
 public:
  virtual ~Updater() = default;
  // The newer release the manifest offers, nothing when it offers none, or an error.
  virtual std::expected<std::optional<Release>, std::string> check() = 0;
  // The installer, written to its file as it arrives and then checked against the release's
  // signature; a reply status outside 2xx, a broken transfer, a file that cannot be written or a
  // signature that does not hold is an error (the file is removed then).
  virtual std::expected<InstallerFile, DownloadFailure> download(const Release& release,
                                                                 const DownloadCallbacks& callbacks) = 0;
  // Checks the file against the release's signature again and starts it as the installer, in the
  // configured install mode; success means the installer runs (detached from the shell) and its
  // folder is kept.
  virtual std::expected<void, std::string> install(const Release& release, InstallerFile& installer) = 0;
};

// Builds an updater, or gives the set-up error.
using UpdaterFactory = std::function<std::expected<std::unique_ptr<Updater>, std::string>()>;

// Time limits of the updater's requests; the defaults are those the program runs with.
struct UpdaterTimings {
  std::chrono::milliseconds check_connect{15'000};
  std::chrono::milliseconds check_total{30'000};
  std::chrono::milliseconds download_connect{20'000};
  std::chrono::milliseconds download_total{3'600'000};
};

struct UpdaterSettings {
  Url endpoint;                 // the manifest's https address
  PublicKey key;                // verifies every installer
  std::string running_version;  // a release must be newer than this
  std::string installer_key = updates::installer_key();
  std::string install_mode = "passive";  // the installer is started with "--" and this
  UpdaterTimings timings;
  std::optional<SystemProxy> proxy;  // used when the environment names no proxy
  // The most an installer may be: a download that passes it, or the length its reply announced,
  // fails there.
  std::uint64_t max_installer_bytes = std::uint64_t{512} * 1024 * 1024;
};

// The most the manifest may be; a longer answer of the update server fails the check.
inline constexpr std::size_t kMaxManifestBytes = 4 * 1024 * 1024;

// The settings from the configuration's updater entry ("endpoints": the first is the manifest,
// "pubkey", "windows"."installMode" when given) and the running version; an endpoint that is not
// an https address or a key that does not read is an error.
std::expected<UpdaterSettings, std::string> updater_settings(const nlohmann::ordered_json& entry,
                                                             std::string running_version);

// The updater over HTTPS.
std::unique_ptr<Updater> make_https_updater(UpdaterSettings settings);

// The folders "pelikord-update-<pid>-…" that installs of earlier runs left in the temporary folder
// ($TMPDIR, else /tmp) are removed once their process has ended; called at the start.
void remove_old_installer_folders();

// A factory that reads the context's updater entry at each call and makes the HTTPS updater;
// the system proxy is used when the environment names none.
UpdaterFactory configured_updater_factory(const config::AppContext& context, std::optional<SystemProxy> proxy);

}  // namespace pk::updates
