// Everything the shell knows about updates, in one record per process: the release of the last
// check, when it happened, what the user skipped, the figures of the current download and the flags
// that keep the update flows from running twice. The pages see a snapshot of it, UpdateStatus, as
// JSON.
//
// check_state, pending_release and predownloaded each have a mutex of their own; they are held
// only for a copy or a replacement, never across a network call and never two at once. The
// download figures and the flags are single atomics, read and written one by one.
#pragma once

#include <atomic>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "core/coalesced_runs.h"
#include "core/guarded.h"
#include "updates/updater.h"

namespace pk::updates {

// The release as the pages see it.
struct AvailableUpdate {
  std::string version;
  // The notes' own "date" string, else the publication time in UTC (YYYY-MM-DDTHH:MM:SSZ).
  std::optional<std::string> date;
  // The manifest's notes when they are the text of a JSON object, else a made-up object.
  nlohmann::json notes;

  bool operator==(const AvailableUpdate&) const = default;
};

struct DownloadProgress {
  std::uint64_t done = 0;   // bytes received
  std::uint64_t total = 0;  // expected bytes; 0 until the download announces its length
  bool finished = false;

  bool operator==(const DownloadProgress&) const = default;
};

// The result of the last successful check and the version the user skipped.
struct CheckState {
  std::optional<std::string> checked_at;  // YYYY-MM-DDTHH:MM:SSZ
  std::optional<AvailableUpdate> available;
  std::optional<std::string> skipped;
};

// An installer downloaded ahead of an install (its signature verified), with its release's version.
struct PredownloadedUpdate {
  std::string version;
  InstallerFile installer;
};

// The installer a manifest offers: its address and its signature.
struct InstallerId {
  std::string url;
  std::string signature;
  bool operator==(const InstallerId&) const = default;
};

struct UpdateState {
  // skipped: the stored skippedVersion. make_updater builds the updater for each check and install.
  UpdateState(UpdaterFactory make_updater, std::optional<std::string> skipped);
  UpdateState(const UpdateState&) = delete;
  UpdateState& operator=(const UpdateState&) = delete;

  const UpdaterFactory make_updater;

  Guarded<std::optional<Release>> pending_release;  // the release of the last successful check
  Guarded<CheckState> check_state;
  std::atomic<std::uint64_t> download_run{0};  // download runs started; only the newest run writes the figures
  std::atomic<std::uint64_t> download_done{0};
  std::atomic<std::uint64_t> download_total{0};
  std::atomic<bool> download_started{false};  // the figures of the current run are shown
  std::atomic<bool> download_finished{false};
  Guarded<std::optional<PredownloadedUpdate>> predownloaded;
  std::atomic<bool> installing{false};
  std::atomic<bool> predownload_running{false};
  std::atomic<bool> offer_logged{false};
  std::atomic<bool> deferral_pending{false};  // a thread waits to give the update notice later
  CoalescedRuns notice_runs;                  // the offer's notice: one at a time
  // The last installer whose download failed its signature check: its release is not offered or
  // installed at quit while the manifest offers that same installer.
  Guarded<std::optional<InstallerId>> rejected_installer;
};

// A downloaded installer of the release failed its signature check.
void reject_installer(UpdateState& state, const Release& release);
// Whether the release's installer is the one that failed its signature check.
bool installer_rejected(const UpdateState& state, const Release& release);
// The same for the pending release; false without one.
bool pending_installer_rejected(const UpdateState& state);

// A snapshot of the state for the pages.
struct UpdateStatus {
  std::optional<std::string> checked_at;
  std::optional<AvailableUpdate> available;
  std::optional<std::string> skipped;
  bool installing = false;
  std::optional<DownloadProgress> download;  // present exactly while download_started is set

  bool operator==(const UpdateStatus&) const = default;
};

UpdateStatus update_status(const UpdateState& state);

// Compact JSON, members in the order checkedAt, available (version, date, notes), skipped,
// installing, download (done, total, finished); inside notes every object's members in ascending
// byte order of their keys; text as UTF-8 with the standard escapes.
std::string update_status_to_json(const UpdateStatus& status);

}  // namespace pk::updates
