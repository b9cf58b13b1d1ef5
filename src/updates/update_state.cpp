/*
 * Sets up the shared update record, remembers a rejected installer, and turns the record into a
 * snapshot and then into JSON. Guarded members are copied out before use, so no lock is held while
 * the copies are compared or formatted. Flags and figures are read one by one, so a snapshot taken
 * during a download can combine values from slightly different moments.
 */
#include "updates/update_state.h"

namespace pk::updates {

UpdateState::UpdateState(UpdaterFactory make_updater_fn, std::optional<std::string> skipped)
    : make_updater(std::move(make_updater_fn)) {
  check_state.set(CheckState{.skipped = std::move(skipped)});
}

void reject_installer(UpdateState& state, const Release& release) {
  // There is one slot, so a later rejection replaces the earlier one. The version plays no part:
  // the same version with a new address or signature counts as a different installer.
  state.rejected_installer.set(InstallerId{release.url, release.signature});
}

bool installer_rejected(const UpdateState& state, const Release& release) {
  // An empty slot compares unequal to any id, so the answer is false until something has been
  // rejected.
  return state.rejected_installer.get() == InstallerId{release.url, release.signature};
}

bool pending_installer_rejected(const UpdateState& state) {
  // Copied once, so the presence test and the comparison see the same release even if a check
  // replaces it in between.
  const std::optional<Release> pending = state.pending_release.get();
  return pending && installer_rejected(state, *pending);
}

UpdateStatus update_status(const UpdateState& state) {
  const CheckState check = state.check_state.get();
  UpdateStatus status{.checked_at = check.checked_at, .available = check.available, .skipped = check.skipped};
  if (state.download_started.load()) {
    status.download = DownloadProgress{
        .done = state.download_done.load(), .total = state.download_total.load(),
        .finished = state.download_finished.load()};
  }
  status.installing = state.installing.load();
  return status;
}

namespace {

nlohmann::ordered_json optional_text(const std::optional<std::string>& text) {
  return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
}

}  // namespace

std::string update_status_to_json(const UpdateStatus& status) {
  // The record keeps its declared member order; notes is a plain json, whose objects are ordered by key.
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["checkedAt"] = optional_text(status.checked_at);
  if (status.available) {
    nlohmann::ordered_json available = nlohmann::ordered_json::object();
    available["version"] = status.available->version;
    available["date"] = optional_text(status.available->date);
    available["notes"] = nlohmann::ordered_json(status.available->notes);  // keeps the key order
    out["available"] = std::move(available);
  } else {
    out["available"] = nullptr;
  }
  out["skipped"] = optional_text(status.skipped);
  out["installing"] = status.installing;
  if (status.download) {
    out["download"] = {{"done", status.download->done},
                       {"total", status.download->total},
                       {"finished", status.download->finished}};
  } else {
    out["download"] = nullptr;
  }
  // The -1 gives compact output and false keeps non-ASCII text as UTF-8. The replace handler turns
  // invalid UTF-8 into U+FFFD, where the default handler would throw.
  return out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace pk::updates
