/*
 * Downloads a release's installer with progress figures and hands it over. The figures belong to a
 * numbered run: start_download_run takes the number, and the record functions drop calls that
 * carry an older one. The installing flag admits one install at a time. The install flow settles
 * on a release, gets its installer from the pre-download or the network, stops the back end and
 * hands over. Until that stop a failure goes through failure_end, which gives the flag back; after
 * it the flow ends in a restart or an exit.
 */
#include "updates/install.h"

#include "core/i18n.h"

namespace pk::updates {

namespace {

bool is_current(const UpdateState& state, std::uint64_t run) { return state.download_run.load() == run; }

}  // namespace

std::expected<void, std::string> hand_over_installer(UpdateState& state, const Release& release,
                                                     InstallerFile& installer) {
  auto updater = state.make_updater();
  if (!updater) return std::unexpected(updater.error());
  return (*updater)->install(release, installer);
}

// Two failures without a success between them bring the count to 2, at which install_at_quit stops
// trying; a success sets it back to 0.
void count_install_result(PrefsStore& prefs, bool installed) {
  (void)update_prefs(prefs,
                     [installed](PrefsFile& file) { file.update_failures = installed ? 0 : file.update_failures + 1; });
}

std::uint64_t start_download_run(UpdateState& state) {
  state.download_done.store(0);
  state.download_total.store(0);
  state.download_finished.store(false);
  state.download_started.store(true);
  // fetch_add returns the number before the addition: with 4 stored, the state moves to 5 and the
  // caller gets 5.
  return state.download_run.fetch_add(1) + 1;
}

void record_download_chunk(UpdateState& state, std::uint64_t run, std::uint64_t piece,
                           std::optional<std::uint64_t> announced) {
  if (!is_current(state, run)) return;
  state.download_done.fetch_add(piece);
  // The announced length is the whole body's, so it is stored, not added: pieces of 100 and 50
  // with 400 announced give 150 of 400. Without an announcement the total stays at the 0 set by
  // the run's start.
  if (announced) state.download_total.store(*announced);
}

void record_download_finished(UpdateState& state, std::uint64_t run) {
  if (is_current(state, run)) state.download_finished.store(true);
}

void record_predownloaded_use(UpdateState& state, std::uint64_t run, std::uint64_t size) {
  if (!is_current(state, run)) return;
  state.download_done.store(size);
  state.download_total.store(size);
  state.download_finished.store(true);
}

void release_download_figures(UpdateState& state, std::uint64_t run) {
  if (is_current(state, run)) state.download_started.store(false);
}

std::expected<InstallerFile, DownloadFailure> download_update_with_progress(const Release& release, UpdateState& state,
                                                                           std::uint64_t run) {
  auto updater = state.make_updater();
  if (!updater) return std::unexpected(DownloadFailure{updater.error()});
  auto downloaded =
      (*updater)->download(release, {.on_chunk =
                                         [&state, run](std::uint64_t piece, std::optional<std::uint64_t> announced) {
                                           record_download_chunk(state, run, piece, announced);
                                         },
                                     .on_finish = [&state, run] { record_download_finished(state, run); }});
  // Only a failed signature check marks the release, and the mark makes install_at_quit pass over
  // it; other download errors leave no mark.
  if (!downloaded && downloaded.error().unverified) reject_installer(state, release);
  return downloaded;
}

std::expected<void, std::string> download_and_install_update(UpdateState& state, const InstallContext& context) {
  // Tests and sets in one step, so two callers cannot both get through. The refused one must not
  // use failure_end, which would clear the flag of the running install.
  if (state.installing.exchange(true)) return std::unexpected(translate("Обновление уже ставится"));

  const auto failure_end = [&](std::string text) -> std::expected<void, std::string> {
    context.report({{"action", "failed"}, {"error_code", "E_UPDATE_FAILED"}});
    state.installing.store(false);
    // Read afresh instead of reusing at_start, because the check in between may have changed what
    // is available.
    const UpdateStatus status = update_status(state);
    context.show_tray_offer(status.available ? std::optional(status.available->version) : std::nullopt);
    return std::unexpected(std::move(text));
  };

  const UpdateStatus at_start = update_status(state);
  nlohmann::json accepted = {{"action", "accepted"}};
  if (at_start.available && !at_start.available->version.empty()) accepted["to_version"] = at_start.available->version;
  context.report(std::move(accepted));

  std::optional<Release> release = state.pending_release.get();
  if (!release) {
    if (auto checked = run_update_check(state, context.check); !checked) return failure_end(checked.error());
    // The check stores its result in the state, so the release is read again; a successful check
    // may still have found none.
    release = state.pending_release.get();
    if (!release) return failure_end(translate("Установлена последняя версия"));
  }
  // Refers into release, which therefore has to stay unchanged until the last log line below.
  const std::string& version = release->version;
  context.show_tray_progress(translate("Скачиваю обновление…"));

  std::optional<PredownloadedUpdate> ahead = state.predownloaded.take();
  // An installer of another version is dropped: with 0.10.0 downloaded ahead and 0.11.0 pending,
  // 0.11.0 is downloaded now.
  if (ahead && ahead->version != version) ahead.reset();

  // Started even when nothing has to be downloaded: the new number stops a pre-download still
  // under way from reporting into these figures.
  const std::uint64_t run = start_download_run(state);
  std::optional<InstallerFile> installer;
  if (ahead) {
    installer = std::move(ahead->installer);
    record_predownloaded_use(state, run, installer->size());
  } else {
    context.log("update: скачиваю " + version);
    auto downloaded = download_update_with_progress(*release, state, run);
    if (!downloaded) {
      release_download_figures(state, run);
      context.log("update: " + downloaded.error().text);
      return failure_end(downloaded.error().unverified
                             ? translate(kUnverifiedText)
                             : translate("Не получилось скачать обновление. Проверьте подключение к интернету."));
    }
    installer = std::move(*downloaded);
  }

  context.show_tray_progress(translate("Ставлю обновление…"));
  // The back end hears of the install before it is stopped for it.
  if (context.settle_events) context.settle_events();
  context.stop_backend();
  const auto installed = hand_over_installer(state, *release, *installer);
  if (!installed) {
    context.log("update: не поставилось: " + installed.error());
    // Counted before restart(), which does not return in the program; a count placed after it
    // would be lost.
    count_install_result(*context.prefs, false);
    context.restart();
    return std::unexpected(installed.error());
  }
  // The installer runs: the hand-over worked, and this process ends without a restart, which
  // would start the old version beside the installer.
  count_install_result(*context.prefs, true);
  context.log("update: поставлено " + version + ", перезапуск");
  context.exit_after_install();
  return {};
}

}  // namespace pk::updates
