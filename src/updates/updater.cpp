/*
 * Fetches a release manifest and its installer over HTTPS, writes the installer to a file, and
 * starts it once its signature holds. Both requests go through get, which hands the body piece by
 * piece to a callback; the callback keeps the size limit and ends the transfer by giving back an
 * error text. check turns the manifest into a Release, download turns that Release into an
 * InstallerFile, and install needs both, because it verifies the file again before the start. The
 * factory reads its configuration entry at each call, so a bad entry shows up there and not in a
 * later request.
 */
#include "updates/updater.h"

#include <charconv>

#include "platform/environment.h"
#include "platform/files.h"
#include "platform/known_folders.h"
#include "platform/private_folder.h"
#include "platform/process.h"
#include "relay/https_client.h"

namespace pk::updates {

namespace {

// The reply's Content-Length when it is a plain decimal number.
std::optional<std::uint64_t> announced_length(const relay::HeaderList& headers) {
  const auto value = relay::find_request_header(headers, "Content-Length");
  if (!value || value->empty()) return std::nullopt;
  for (char c : *value)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(value->data(), value->data() + value->size(), n);
  // Digits alone can still overflow: 18446744073709551616 is one more than 64 bits hold, so it
  // counts as no announced length.
  if (ec != std::errc() || end != value->data() + value->size()) return std::nullopt;
  return n;
}

// Takes one piece of the body; an error text ends the transfer with that reason.
using PieceFn =
    std::function<std::optional<std::string>(std::string_view piece, std::optional<std::uint64_t> announced)>;

// One GET of url; each piece of a 2xx reply's body goes to on_piece. server names the peer in the
// error texts.
std::expected<void, std::string> get(const UpdaterSettings& settings, const Url& url,
                                     std::chrono::milliseconds connect, std::chrono::milliseconds total,
                                     std::string_view server, const PieceFn& on_piece) {
  relay::ClientSettings client_settings;
  client_settings.connect_timeout = connect;
  // The proxy is chosen anew for each request, so a check and a later download can take different
  // ones if the environment changed between them.
  client_settings.proxy = relay::choose_relay_proxy(platform::get_env, settings.proxy);
  auto client = relay::HttpsClient::build(std::move(client_settings));
  if (!client) return std::unexpected(client.error());

  relay::UpstreamRequest request;
  request.url = url;
  request.timeout = total;
  int status = 0;
  std::optional<std::uint64_t> announced;
  relay::ResponseSink sink;
  sink.on_head = [&](const relay::UpstreamHead& head) {
    // The status is stored before the verdict, so that a refused head can still be named in the
    // error below.
    status = head.status;
    announced = announced_length(head.headers);
    return status >= 200 && status <= 299;
  };
  std::optional<std::string> refused;
  sink.on_body = [&](std::string_view piece) {
    refused = on_piece(piece, announced);
    return !refused;
  };
  const relay::TransferResult result = client->send(request, sink);
  // The order of these tests decides which text the caller sees. A refusal by on_piece comes
  // first, because stopping the transfer may itself be reported as an error; then a missing head,
  // then a status such as 404, and last a body that broke off.
  if (refused) return std::unexpected(*refused);
  const std::string cause = result.error && !result.error->causes.empty() ? result.error->causes.front() : "";
  if (!result.head_received) return std::unexpected("could not reach the " + std::string(server) + ": " + cause);
  if (status < 200 || status > 299)
    return std::unexpected("the " + std::string(server) + " answered " + std::to_string(status));
  if (result.error) return std::unexpected("the answer of the " + std::string(server) + " broke off: " + cause);
  return {};
}

// The installer's file name: the last segment of its address's path.
std::string installer_file_name(const std::string& url) {
  const auto parsed = parse_url(url);
  if (!parsed) return {};
  const std::string path = parsed->pathname();
  // "/files/p-0.11.0" gives "p-0.11.0", and a path that ends in a slash gives an empty name.
  // Without any slash, npos + 1 wraps to 0 and the whole path stays.
  return path.substr(path.rfind('/') + 1);
}

// The file is the installer of this release: signed under the key, and the signature's trusted
// comment names the version the manifest offers and the installer's file name.
std::expected<void, std::string> verify_release(const InstallerFile& installer, const Release& release,
                                                const PublicKey& key) {
  const auto comment = verify_file(installer.path(), release.signature, key);
  if (!comment) return std::unexpected(comment.error());
  // A genuine signature of an older release passes verify_file; this comparison is what turns it
  // away.
  return check_trusted_comment(*comment, release.version, installer_file_name(release.url));
}

// Keeps nothing between calls but its settings: the Release that check found must be handed in
// again to download and install.
class HttpsUpdater final : public Updater {
 public:
  explicit HttpsUpdater(UpdaterSettings settings) : settings_(std::move(settings)) {}

  std::expected<std::optional<Release>, std::string> check() override {
    std::string body;
    const auto got = get(settings_, settings_.endpoint, settings_.timings.check_connect,
                         settings_.timings.check_total, "update server",
                         [&](std::string_view piece, std::optional<std::uint64_t>) -> std::optional<std::string> {
                           // The room left is computed by subtraction, which cannot wrap: a piece
                           // that does not fit is refused before it is appended, so body stays
                           // within the limit. With 4194300 bytes held, a piece of 4 still fits
                           // and one of 5 fails.
                           if (piece.size() > kMaxManifestBytes - body.size())
                             return "the manifest is larger than " + std::to_string(kMaxManifestBytes) + " bytes";
                           body += piece;
                           return std::nullopt;
                         });
    if (!got) return std::unexpected(got.error());
    return read_manifest(body, settings_.running_version, settings_.installer_key);
  }

  std::expected<InstallerFile, DownloadFailure> download(const Release& release,
                                                         const DownloadCallbacks& callbacks) override {
    // The address comes from the manifest, so it is checked before a folder is made or a request
    // sent.
    const auto url = parse_url(release.url);
    if (!url || url->scheme != "https")
      return std::unexpected(DownloadFailure{"the update's address is not an https address"});
    auto installer = InstallerFile::create();
    if (!installer) return std::unexpected(DownloadFailure{"could not make the installer's folder: " + installer.error()});
    const std::uint64_t ceiling = settings_.max_installer_bytes;
    const auto got = get(settings_, *url, settings_.timings.download_connect, settings_.timings.download_total,
                         "download server",
                         [&](std::string_view piece, std::optional<std::uint64_t> announced) -> std::optional<std::string> {
                           // An announced length above the ceiling fails at the first piece,
                           // before a byte is written.
                           if (announced && *announced > ceiling)
                             return "the installer is larger than " + std::to_string(ceiling) + " bytes";
                           // An announced length narrows the limit: for a reply of 300000 bytes,
                           // byte 300001 is refused although the ceiling is far higher. The length
                           // is the same for each piece of a reply, so the subtraction below
                           // cannot wrap.
                           const std::uint64_t limit = announced ? *announced : ceiling;
                           if (piece.size() > limit - installer->size())
                             return announced ? "the download server sent more than it announced"
                                              : "the installer is larger than " + std::to_string(ceiling) + " bytes";
                           if (auto written = installer->append(piece); !written)
                             return "could not write the installer: " + written.error();
                           // Reported after the write, so the lengths add up to what the file has
                           // taken.
                           if (callbacks.on_chunk) callbacks.on_chunk(piece.size(), announced);
                           return std::nullopt;
                         });
    if (!got) return std::unexpected(DownloadFailure{got.error()});
    // The file must be finished before verify_release, which is given its path and not the bytes
    // received.
    if (auto finished = installer->finish(); !finished)
      return std::unexpected(DownloadFailure{"could not write the installer: " + finished.error()});
    if (callbacks.on_finish) callbacks.on_finish();
    // The true marks the failure as unverified: the transfer was complete, but the file is not
    // this release's installer. The other failures leave it false.
    if (auto checked = verify_release(*installer, release, settings_.key); !checked)
      return std::unexpected(DownloadFailure{checked.error(), true});
    return std::move(*installer);
  }

  // The installer is the file the download wrote into a new folder that only this user can enter,
  // as a new file that no one else can have opened or linked; it is checked again and started.
  std::expected<void, std::string> install(const Release& release, InstallerFile& installer) override {
    // Time may have passed since the download's check, so the file is verified as it is now.
    if (auto checked = verify_release(installer, release, settings_.key); !checked)
      return std::unexpected(checked.error());
    // Asked before the start, so that the error can name the folder instead of a bare failure to
    // start.
    if (!platform::folder_allows_programs(installer.folder()))
      return std::unexpected("the temporary folder " + installer_base().string() + " does not allow starting programs");
    const auto started = platform::spawn_detached(
        {.program = installer.path(), .args = {"--" + settings_.install_mode}, .cwd = installer.folder()});
    if (!started) return std::unexpected("could not start the installer: " + started.error());
    // Called only after a successful start: on the returns above, the file still goes with its
    // owner.
    installer.keep();
    return {};
  }

 private:
  UpdaterSettings settings_;
};

}  // namespace

std::expected<UpdaterSettings, std::string> updater_settings(const nlohmann::ordered_json& entry,
                                                             std::string running_version) {
  UpdaterSettings settings;
  const auto endpoints = entry.find("endpoints");
  const auto pubkey = entry.find("pubkey");
  // A build without an update server lists no endpoint and no key: nothing to ask, nothing to
  // trust, and no request is made.
  const bool no_endpoint = endpoints == entry.end() || (endpoints->is_array() && endpoints->empty());
  // A key of the wrong type is not a missing one: the number 5 passes here and fails further down
  // with its own text.
  const bool no_key = pubkey == entry.end() || (pubkey->is_string() && pubkey->get<std::string>().empty());
  if (no_endpoint || no_key) return std::unexpected(std::string(kNoUpdateServer));
  std::optional<Url> endpoint;
  if (endpoints != entry.end() && endpoints->is_array() && !endpoints->empty() && endpoints->front().is_string())
    endpoint = parse_url(endpoints->front().get<std::string>());
  if (!endpoint || endpoint->scheme != "https" || !endpoint->host || endpoint->host->empty())
    return std::unexpected("the updater's endpoint is not an https address");
  settings.endpoint = std::move(*endpoint);

  // pubkey can be dereferenced, since a missing one has already returned above.
  if (!pubkey->is_string()) return std::unexpected("the updater has no public key");
  auto key = decode_configured_key(pubkey->get<std::string>());
  if (!key) return std::unexpected("the updater's public key does not read");
  settings.key = *key;
  // A missing or mistyped entry is no error; the default mode "passive" stays.
  if (const auto windows = entry.find("windows"); windows != entry.end() && windows->is_object()) {
    if (const auto mode = windows->find("installMode"); mode != windows->end() && mode->is_string())
      settings.install_mode = mode->get<std::string>();
  }
  settings.running_version = std::move(running_version);
  return settings;
}

void remove_old_installer_folders() { platform::remove_stale_private_folders(installer_base(), kInstallerFolderPrefix); }

std::unique_ptr<Updater> make_https_updater(UpdaterSettings settings) {
  return std::make_unique<HttpsUpdater>(std::move(settings));
}

UpdaterFactory configured_updater_factory(const config::AppContext& context, std::optional<SystemProxy> proxy) {
  const auto found = context.plugins.find("updater");
  // Entry and version are copied here, so the factory does not need the context to outlive this
  // call. Without an entry, the empty object leads to kNoUpdateServer.
  nlohmann::ordered_json entry = found != context.plugins.end() ? *found : nlohmann::ordered_json::object();
  return [entry = std::move(entry), version = context.version,
          proxy = std::move(proxy)]() -> std::expected<std::unique_ptr<Updater>, std::string> {
    auto settings = updater_settings(entry, version);
    if (!settings) return std::unexpected(settings.error());
    settings->proxy = proxy;
    return make_https_updater(std::move(*settings));
  };
}

}  // namespace pk::updates
