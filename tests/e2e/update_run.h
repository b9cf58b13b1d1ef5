// For the end-to-end tests of updates: the update server on loopback with the network file that
// the test build of the shell reads (PK_E2E_NETWORK), a manifest for one release, and the answers
// that a self-test script posts to the fake back end. Test code only.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "core/url.h"
#include "shell_run.h"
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

// Whether a log text equal to the text comes within the time.
inline bool logged(const fs::path& data_dir, const std::string& text,
                   std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
  return fixtures::wait_until(
      [&] {
        const auto l = log_texts(data_dir);
        return std::find(l.begin(), l.end(), text) != l.end();
      },
      timeout);
}

}  // namespace pk::e2e
