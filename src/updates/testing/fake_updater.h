// An updater for tests: answers from a script the test sets and records what it was asked.
// Test code only.
#pragma once

#include <algorithm>
#include <mutex>
#include <vector>

#include "updates/updater.h"

namespace pk::updates::testing {

class FakeUpdater {
 public:
  // What the next checks answer (the last one repeats), and what downloads deliver.
  std::vector<std::expected<std::optional<Release>, std::string>> checks{std::optional<Release>()};
  std::expected<std::string, std::string> download_result = std::unexpected(std::string("no download set"));
  std::string setup_error;  // not empty: the factory fails with it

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

 private:
  struct Handle final : Updater {
    explicit Handle(FakeUpdater& fake) : fake(fake) {}
    std::expected<std::optional<Release>, std::string> check() override {
      std::lock_guard lock(fake.mu_);
      const std::size_t i = std::min<std::size_t>(fake.checks_run_++, fake.checks.size() - 1);
      return fake.checks[i];
    }
    std::expected<std::string, std::string> download(const Release&, const DownloadCallbacks& callbacks) override {
      auto result = [&] {
        std::lock_guard lock(fake.mu_);
        return fake.download_result;
      }();
      if (result && callbacks.on_finish) callbacks.on_finish();
      return result;
    }
    std::expected<void, std::string> install(const Release&, std::string_view) override {
      return std::unexpected(std::string("the fake installs nothing"));
    }
    FakeUpdater& fake;
  };

  mutable std::mutex mu_;
  int made_ = 0;
  int checks_run_ = 0;
};

}  // namespace pk::updates::testing
