// What the tests of the update flows share: a fake updater, the update state, a preferences store
// in a temporary folder and recorders of every outside effect. Test code only.
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/prefs.h"
#include "platform/testing/temp_dir.h"
#include "updates/check.h"
#include "updates/install.h"
#include "updates/testing/fake_updater.h"

namespace pk::updates {

inline const Release kRelease{
    .version = "0.11.0", .url = "https://updates.pelikord.example/f/p-0.11.0", .signature = "sig"};

struct UpdateFlow {
  UpdateFlow() { fake.download_result = std::string("the installer's bytes"); }

  pk::testing::TempDir dir;
  testing::FakeUpdater fake;
  UpdateState state{fake.factory(), std::nullopt};
  PrefsStore prefs{dir.path() / "app-prefs.json", PrefsFile{}};

  mutable std::mutex mu;
  std::vector<std::string> log;
  std::vector<nlohmann::json> events;  // payloads of the back-end event "update"
  std::vector<std::string> tray;       // progress texts, and "offer <v>" / "offer none"
  int offers = 0;
  int stops = 0;
  std::vector<std::string> steps;  // "settle" and "stop", in their order
  int restarts = 0;
  int exits = 0;

  // A release found by an earlier check: pending, and available to the pages.
  void offer_release(const Release& release = kRelease) {
    state.pending_release.set(release);
    state.check_state.with([&](CheckState& c) { c.available = AvailableUpdate{.version = release.version}; });
  }
  void set_prefs(const std::function<void(PrefsFile&)>& change) { ASSERT_TRUE(update_prefs(prefs, change)); }
  // updateFailures as the preferences file holds it.
  std::uint32_t stored_failures() const {
    const auto file = prefs_file_from_json(pk::testing::read_text(prefs.path()));
    return file ? file->update_failures : 999;
  }
  std::vector<std::string> log_lines() const {
    std::lock_guard lock(mu);
    return log;
  }

  std::function<void(std::string_view)> logger() {
    return [this](std::string_view line) {
      std::lock_guard lock(mu);
      log.emplace_back(line);
    };
  }
  CheckContext check_context() {
    return {.now = [] { return std::int64_t{1'777'700'000}; }, .log = logger(), .offer = [this] { ++offers; }};
  }
  InstallContext install_context() {
    return {.check = check_context(),
            .prefs = &prefs,
            .log = logger(),
            .report = [this](nlohmann::json payload) { events.push_back(std::move(payload)); },
            .show_tray_progress = [this](std::string_view text) { tray.emplace_back(text); },
            .show_tray_offer =
                [this](const std::optional<std::string>& v) { tray.push_back("offer " + v.value_or("none")); },
            .settle_events = [this] { steps.push_back("settle"); },
            .stop_backend =
                [this] {
                  ++stops;
                  steps.push_back("stop");
                },
            .restart = [this] { ++restarts; },
            .exit_after_install = [this] { ++exits; }};
  }
  std::expected<void, std::string> install() { return download_and_install_update(state, install_context()); }
};

}  // namespace pk::updates
