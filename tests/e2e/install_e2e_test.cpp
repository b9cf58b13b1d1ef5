// Installing updates through the test build of the shell: on demand from the page, a tampered
// installer, and the install at quit after the pre-download. The installer is a signed marker
// script; the update server plays the maker's.
#include <gtest/gtest.h>

#include <memory>

#include "update_run.h"

namespace pk::e2e {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Posts every change of update_progress's download (progress0, progress1, …) while install_update
// runs, then its answer (install) and an app_info call after it (after).
const std::string kInstallScript = std::string("(async () => {\n") + kSelftestHelpers + R"JS(
  let last = 'none', n = 0;
  const watch = setInterval(async () => {
    const d = JSON.stringify((await window.pelikord.invoke('update_progress', {})).download);
    if (d !== last) { last = d; post('progress' + (n++), true, JSON.parse(d)); }
  }, 30);
  await call('install', 'install_update', {});
  clearInterval(watch);
  await call('after', 'app_info', {});
})();
)JS";

// install_update, then check_update (recheck) and app_info (after).
const std::string kTamperedScript = std::string("(async () => {\n") + kSelftestHelpers + R"JS(
  await call('install', 'install_update', {});
  await call('recheck', 'check_update', {});
  await call('after', 'app_info', {});
})();
)JS";

// Whether a file under the folder holds exactly these bytes.
bool holds_file_with(const fs::path& folder, const std::string& bytes) {
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, fs::directory_options::skip_permission_denied, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec))
    if (it->is_regular_file(ec) && fs::file_size(it->path(), ec) == bytes.size() && fixtures::read_file(it->path()) == bytes)
      return true;
  return false;
}

class InstallE2e : public UpdateE2eTest {
 protected:
  // The manifest offers 0.11.0 whose file is `bytes`, signed as `signed_bytes`.
  void offer(const std::string& bytes, const std::string& signed_bytes, fixtures::ServedFile file = {}) {
    net_.offer("0.11.0", fixtures::minisign_sign(signed_bytes, {.version = "0.11.0", .file_name = "p-0.11.0"}));
    file.body = bytes;
    net_.server.serve("/files/p-0.11.0", file);
  }
  void start_with(const std::string& prefs, const std::string& script) {
    fixtures::write_file(data() / "app-prefs.json", prefs);
    start(script);
  }
  // The pre-download of the installer, held by the server until the page has seen it run.
  void predownload() {
    ASSERT_TRUE(logged(data(), "update: скачиваю заранее 0.11.0")) << ::testing::PrintToString(log_texts(data()));
    ASSERT_TRUE(answer("downloading").ok);
    net_.server.release();
    ASSERT_TRUE(answer("predownloaded").ok);
  }
  std::string marker() const { return updates::line_of(fixtures::read_file(out() / "first"), "args"); }
};

TEST_F(InstallE2e, OnDemandTheInstallerRunsAfterTheDownloadAndOutlivesTheShell) {
  const std::string installer = marker_installer(out(), data());
  offer(installer, installer, {.content_length = false, .piece = 64, .hold = true});
  start_with(R"({"updates.check": false, "updateFailures": 1})", kInstallScript);

  // Held after its first piece: bytes arrive, no length is known, not finished.
  ASSERT_TRUE(fixtures::wait_until([&] {
    for (int i = 0; i < 10; ++i) {
      const auto p = page_answer(data(), "progress" + std::to_string(i), 0ms);
      if (!p) return false;
      const json d = json::parse(p->value);
      if (d.is_object() && d["done"].get<int>() > 0) {
        EXPECT_EQ(d["total"], 0);
        EXPECT_EQ(d["finished"], false);
        return true;
      }
    }
    return false;
  }, 60s));
  net_.server.release();

  EXPECT_TRUE(exited_with(shell_->wait_exit(60s), 0));
  EXPECT_TRUE(fixtures::wait_until([&] { return fs::exists(out() / "second"); }, 30s)) << "the installer did not outlive the shell";
  EXPECT_EQ(marker(), "--passive");
  EXPECT_TRUE(logged(data(), "update: скачиваю 0.11.0", 1s));
  EXPECT_TRUE(logged(data(), "update: поставлено 0.11.0, перезапуск", 1s));
  EXPECT_TRUE(logged(data(), "stopped", 1s));
  EXPECT_EQ(stored_failures(data()), 0);
  // The back-end events of this run (`accepted`, the offer's `shown`) are sent by event commands
  // of their own, which may still be starting when the back end is stopped for the install: they
  // are not looked for here (the install flow's own tests check them).
  EXPECT_EQ(log_count(data(), "start "), 1u);  // no restart
}

TEST_F(InstallE2e, ATamperedInstallerIsRefusedAndNothingStarts) {
  const std::string installer = marker_installer(out(), data());
  offer(installer + "echo tampered\n", installer);
  start_with(R"({"updates.check": false})", kTamperedScript);

  // Said as a failed signature check, and the same installer is not offered again.
  const PageAnswer install = answer("install");
  EXPECT_FALSE(install.ok);
  EXPECT_EQ(install.value, json("Обновление не прошло проверку подписи и не будет установлено.").dump());
  const PageAnswer recheck = answer("recheck");
  EXPECT_FALSE(recheck.ok);
  EXPECT_EQ(recheck.value, json("Обновление не прошло проверку подписи и не будет установлено.").dump());
  EXPECT_TRUE(answer("after").ok) << "the back end still serves the page";
  EXPECT_TRUE(fixtures::wait_until([&] { return update_events(data()).size() >= 3; }, 30s));
  auto events = update_events(data());
  std::sort(events.begin(), events.end());
  EXPECT_EQ(events, (std::vector<std::string>{R"({"action":"accepted"})",
                                              R"({"action":"failed","error_code":"E_UPDATE_FAILED"})",
                                              R"({"action":"shown","to_version":"0.11.0"})"}));
  EXPECT_FALSE(fs::exists(out() / "first"));
  expect_clean_exit(*shell_);
  EXPECT_FALSE(fs::exists(out() / "first"));
}

TEST_F(InstallE2e, AtQuitThePredownloadedInstallerRunsUnlessTwoInstallsFailed) {
  const std::string installer = marker_installer(out(), data());
  offer(installer, installer, {.piece = 8, .hold = true});
  start_with(R"({"updates.install": true})", kPredownloadScript);
  predownload();
  expect_clean_exit(*shell_, 60s);
  EXPECT_TRUE(logged(data(), "update: поставлено при выходе 0.11.0", 1s));
  EXPECT_TRUE(fixtures::wait_until([&] { return fs::exists(out() / "second"); }, 30s));
  EXPECT_EQ(marker(), "--passive");
  EXPECT_EQ(stored_failures(data()), 0);
}

TEST_F(InstallE2e, AtQuitNothingIsInstalledAfterTwoFailures) {
  const std::string installer = marker_installer(out(), data());
  offer(installer, installer, {.piece = 8, .hold = true});
  start_with(R"({"updates.install": true, "updateFailures": 2})", kPredownloadScript);
  predownload();
  expect_clean_exit(*shell_, 60s);
  EXPECT_EQ(log_count(data(), "update: поставлено при выходе"), 0u);
  EXPECT_EQ(log_count(data(), "update: при выходе"), 0u);
  EXPECT_FALSE(fs::exists(out() / "first"));
  EXPECT_EQ(stored_failures(data()), 2);
}

TEST_F(InstallE2e, AtQuitAnInstallerThatCannotStartIsCountedAndTheShellStillEnds) {
  const std::string not_a_program = "signed, but no program\n";
  offer(not_a_program, not_a_program, {.piece = 8, .hold = true});
  start_with(R"({"updates.install": true})", kPredownloadScript);
  predownload();
  expect_clean_exit(*shell_, 60s);
  EXPECT_EQ(log_count(data(), "update: при выходе не поставилось: "), 1u);
  EXPECT_EQ(stored_failures(data()), 1);
  EXPECT_EQ(log_count(data(), "start "), 1u);  // no restart
  EXPECT_FALSE(holds_file_with(tmp_.path(), not_a_program)) << "the installer's folder was removed";
}

}  // namespace
}  // namespace pk::e2e
