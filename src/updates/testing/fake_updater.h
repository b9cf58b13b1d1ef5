// An updater for tests: answers from a script the test sets and records what it was asked.
// Test code only.
#pragma once

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <vector>

#include "platform/files.h"
#include "updates/update_state.h"
#include "updates/updater.h"

namespace pk::updates::testing {

// An installer file holding the bytes, as a download leaves it.
inline InstallerFile installer_file(std::string_view bytes) {
  auto installer = InstallerFile::create();
  if (!installer || !installer->append(bytes) || !installer->finish()) std::abort();
  return std::move(*installer);
}

// The pre-downloaded slot's content: the installer of the version with the bytes.
inline PredownloadedUpdate held_installer(std::string version, std::string_view bytes = "installer") {
  return PredownloadedUpdate{.version = std::move(version), .installer = installer_file(bytes)};
}

// The version and the bytes of the pre-downloaded installer; nothing when the slot is empty.
struct Held {
  std::string version;
  std::string bytes;
};
inline std::optional<Held> held(UpdateState& state) {
  return state.predownloaded.with([](const std::optional<PredownloadedUpdate>& slot) -> std::optional<Held> {
    if (!slot) return std::nullopt;
    Held out{slot->version, {}};
    (void)platform::read_file_in_pieces(slot->installer.path(), 65536, [&](std::string_view p) { out.bytes += p; });
    return out;
  });
}

class FakeUpdater {
 public:
  // What the next checks answer (the last one repeats), and what downloads deliver.
  std::vector<std::expected<std::optional<Release>, std::string>> checks{std::optional<Release>()};
  // A good download's bytes are written to a new installer file (installer_file.h); a failure
  // whose text is the unverified text below counts as a signature check that failed.
  std::expected<std::string, std::string> download_result = std::unexpected(std::string("no download set"));
  static constexpr const char* kUnverified = "the signature does not match the file";
  // A good download's bytes reach the chunk callback in pieces of this size (0: one piece), with
  // this announced length; the finish callback follows the last piece.
  std::size_t piece = 0;
  std::optional<std::uint64_t> announced;
  // Runs after the first piece (or at once for a failing download), inside the download.
  std::function<void()> during_download;
  std::expected<void, std::string> install_result = std::unexpected(std::string("the fake installs nothing"));
  // Runs inside each install, before it answers.
  std::function<void()> during_install;
  std::string setup_error;  // not empty: the factory fails with it

  // What install was handed, one entry per call.
  struct Install {
    std::string version;
    std::string bytes;
  };

  // A factory for UpdateState that makes updaters answering from this fake.
  UpdaterFactory factory() {
    return [this]() -> std::expected<std::unique_ptr<Updater>, std::string> {
      std::lock_guard lock(mu_);
      if (!setup_error.empty()) return std::unexpected(setup_error);
      ++made_;
      return std::make_unique<Handle>(*this);
    };
  }

  int made() const {
    std::lock_guard lock(mu_);
    return made_;
  }
  int checks_run() const {
    std::lock_guard lock(mu_);
    return checks_run_;
  }
  int downloads_run() const {
    std::lock_guard lock(mu_);
    return downloads_run_;
  }
  std::vector<Install> installs() const {
    std::lock_guard lock(mu_);
    return installs_;
  }

 private:
  struct Handle final : Updater {
    explicit Handle(FakeUpdater& fake) : fake(fake) {}
    std::expected<std::optional<Release>, std::string> check() override {
      std::lock_guard lock(fake.mu_);
      const std::size_t i = std::min<std::size_t>(fake.checks_run_++, fake.checks.size() - 1);
      return fake.checks[i];
    }
    std::expected<InstallerFile, DownloadFailure> download(const Release&, const DownloadCallbacks& callbacks) override {
      std::unique_lock lock(fake.mu_);
      ++fake.downloads_run_;
      auto result = fake.download_result;
      const std::size_t piece = fake.piece;
      const auto announced = fake.announced;
      const auto during = fake.during_download;
      lock.unlock();
      if (!result) {
        if (during) during();
        return std::unexpected(DownloadFailure{result.error(), result.error() == kUnverified});
      }
      auto installer = InstallerFile::create();
      if (!installer) return std::unexpected(DownloadFailure{installer.error()});
      const std::string_view body = *result;
      std::size_t at = 0;
      do {
        const std::size_t n = piece == 0 ? body.size() : std::min(piece, body.size() - at);
        if (!installer->append(body.substr(at, n))) return std::unexpected(DownloadFailure{"write failed"});
        if (callbacks.on_chunk) callbacks.on_chunk(n, announced);
        if (at == 0 && during) during();
        at += n;
      } while (at < body.size());
      if (!installer->finish()) return std::unexpected(DownloadFailure{"write failed"});
      if (callbacks.on_finish) callbacks.on_finish();
      return std::move(*installer);
    }
    std::expected<void, std::string> install(const Release& release, InstallerFile& installer) override {
      std::string bytes;
      (void)platform::read_file_in_pieces(installer.path(), 65536, [&](std::string_view p) { bytes += p; });
      std::unique_lock lock(fake.mu_);
      fake.installs_.push_back({release.version, bytes});
      const auto result = fake.install_result;
      const auto during = fake.during_install;
      lock.unlock();
      if (during) during();
      return result;
    }
    FakeUpdater& fake;
  };

  mutable std::mutex mu_;
  int made_ = 0;
  int checks_run_ = 0;
  int downloads_run_ = 0;
  std::vector<Install> installs_;
};

}  // namespace pk::updates::testing
