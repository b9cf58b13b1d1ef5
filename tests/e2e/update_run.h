// For the end-to-end tests of updates: the update server on loopback with the network file that
// the test build of the shell reads (PK_E2E_NETWORK), a manifest for one release, and the answers
// that a self-test script posts to the fake back end. Test code only.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "core/url.h"
#include "staged_shell.h"
#include "updates/installer_test_support.h"
#include "updates/manifest.h"

namespace pk::e2e {

// The update server and the file that maps the update host to it.
struct UpdateNetwork {
  explicit UpdateNetwork(const fs::path& folder) : file(folder / "network.json") {
    nlohmann::json doc = {{"hosts", {{updates::update_host(), server.port()}}},
                          {"ca", fixtures::read_file(updates::kTlsDir / "ca.pem")}};
    fixtures::write_file(file, doc.dump());
  }
  // The manifest offers this version, its installer at /files/<name> signed as given.
  void offer(const std::string& version, const std::string& installer_signature,
             const std::optional<std::string>& notes = std::nullopt) {
    server.serve(updates::manifest_path(),
                 {.body = fixtures::update_manifest(version, updates::installer_key(),
                                                    updates::file_url("p-" + version), installer_signature, notes)});
  }

  fixtures::UpdateServer server{updates::kTlsDir};
  fs::path file;
};

// The answers of a self-test script: each one a GET of /selftest?name=…&ok=1|0&value=<JSON>.
struct PageAnswer {
  bool ok = false;
  std::string value;  // the JSON text of the value, or of the error's text
};

// The answer posted under the name, waiting for it.
inline std::optional<PageAnswer> page_answer(const fs::path& data_dir, const std::string& name,
                                            std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
  std::optional<PageAnswer> found;
  fixtures::wait_until(
      [&] {
        for (const auto& e : fixtures::journal_events(data_dir, "http")) {
          const std::string target = e.value("target", "");
          if (!target.starts_with("/selftest?")) continue;
          std::map<std::string, std::string> fields;
          for (auto& [k, v] : form_urldecode(target.substr(10))) fields[k] = v;
          if (fields["name"] != name) continue;
          found = PageAnswer{fields["ok"] == "1", fields["value"]};
          return true;
        }
        return false;
      },
      timeout);
  return found;
}

// The payloads of the back-end event "update", as the fake back end received them.
inline std::vector<std::string> update_events(const fs::path& data_dir) {
  std::vector<std::string> out;
  for (const auto& e : fixtures::journal_events(data_dir, "event"))
    if (e.value("name", "") == "update") out.push_back(e.value("payloadRaw", ""));
  return out;
}

}  // namespace pk::e2e

namespace pk::e2e {

// An installer for the tests: writes args=<its arguments> to out/first, waits (up to a minute)
// until the shell whose pid the data folder's lock file holds is gone, then writes out/second.
inline std::string marker_installer(const fs::path& out, const fs::path& data_dir) {
  return "#!/bin/sh\n"
         "o='" + out.string() + "'\n"
         "echo \"args=$*\" > \"$o/first\"\n"
         "pid=$(tr -dc 0-9 < '" + (data_dir / "pelikord.lock").string() + "')\n"
         "i=0\n"
         "while [ -n \"$pid\" ] && kill -0 \"$pid\" 2>/dev/null && [ $i -lt 600 ]; do sleep 0.1; i=$((i+1)); done\n"
         "echo gone > \"$o/second\"\n";
}

// updateFailures in the data folder's preferences file; -1 when it does not read.
inline int stored_failures(const fs::path& data_dir) {
  const auto doc = nlohmann::json::parse(fixtures::read_file(data_dir / "app-prefs.json"), nullptr, false);
  return doc.is_object() && doc.contains("updateFailures") ? doc["updateFailures"].get<int>() : -1;
}

// Posts "downloading" once update_progress shows a download, then "predownloaded" once it shows
// none again.
inline const std::string kPredownloadScript = std::string("(async () => {\n") + kSelftestHelpers + R"JS(
  const download = async () => (await window.pelikord.invoke('update_progress', {})).download;
  while ((await download()) === null) await new Promise((r) => setTimeout(r, 50));
  await post('downloading', true, null);
  while ((await download()) !== null) await new Promise((r) => setTimeout(r, 50));
  await post('predownloaded', true, null);
})();
)JS";

// One test build of the shell staged with the fake back end, its data folder, the update server,
// a folder for the installer's markers and the shell's TMPDIR.
class UpdateE2eTest : public ::testing::Test {
 protected:
  void SetUp() override { staged_.stage(); }
  const fs::path& data() const { return staged_.data(); }
  const fs::path& out() const { return out_.path(); }

  // Starts the shell in an isolated run with the self-test script and the update network.
  void start(const std::string& script, const std::vector<std::string>& args = {}, const Env& extra_env = {}) {
    Env env{{"PELIKORD_DESKTOP_SELFTEST_JS", write_selftest(data(), script)},
            {"PK_E2E_NETWORK", net_.file.string()},
            {"TMPDIR", tmp_.path().string()}};
    for (const auto& [k, v] : extra_env) env[k] = v;
    shell_ = staged_.start(args, env);
  }
  PageAnswer answer(const std::string& name) {
    auto a = page_answer(data(), name);
    EXPECT_TRUE(a.has_value()) << "no answer " << name;
    return a.value_or(PageAnswer{false, "<none>"});
  }

  StagedShell staged_;
  fixtures::TempDir out_{"pk-e2e-installer"};
  fixtures::TempDir tmp_{"pk-e2e-tmp"};
  UpdateNetwork net_{staged_.data()};
  std::unique_ptr<ShellRun> shell_;
};

}  // namespace pk::e2e
