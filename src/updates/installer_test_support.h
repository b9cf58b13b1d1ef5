// What the tests of the real updater share: the update host of the configuration, TMPDIR pointed
// at a folder of the test's own, and a marker installer that reports how it was started. Test code
// only.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "config/context.h"
#include "config/testing/test_update_server.h"
#include "core/url.h"
#include "platform/testing/temp_dir.h"
#include "platform/testing/test_paths.h"
#include "update_server.h"

namespace pk::updates {

inline const std::filesystem::path kTlsDir = pk::testing::tls_dir();

inline std::string update_host() {
  return parse_url(config::testing::test_update_server().endpoint)->host.value_or("");
}
inline std::string manifest_path() { return parse_url(config::testing::test_update_server().endpoint)->pathname(); }

// The built-in configuration of a test program: the test update server configured.
inline config::AppContext test_program_context() {
  config::testing::use_test_update_server();
  return config::build_context();
}
inline std::string file_url(const std::string& name) { return "https://" + update_host() + "/files/" + name; }

// TMPDIR names a new empty folder while the object lives.
class TmpdirForTest {
 public:
  TmpdirForTest() {
    if (const char* old = std::getenv("TMPDIR")) saved_ = old;
    ::setenv("TMPDIR", dir_.path().c_str(), 1);
  }
  ~TmpdirForTest() {
    if (saved_)
      ::setenv("TMPDIR", saved_->c_str(), 1);
    else
      ::unsetenv("TMPDIR");
  }
  const std::filesystem::path& path() const { return dir_.path(); }

 private:
  pk::testing::TempDir dir_;
  std::optional<std::string> saved_;
};

// A script that reports how it was started into out/seen, then writes out/done.
inline std::string marker_installer(const std::filesystem::path& out) {
  return "#!/bin/sh\n"
         "o='" +
         out.string() +
         "'\n"
         "{ echo \"args=$*\"; echo \"self=$0\"; echo \"cwd=$(pwd)\"; echo \"modes=$(stat -c %a \"$0\") $(stat -c %a "
         ".)\";\n"
         "  echo \"pid=$$\"; echo \"stat=$(cat /proc/$$/stat)\"; } > \"$o/seen\"\n"
         "echo done > \"$o/done\"\n";
}

// What the marker installer reported, once it is done (a generous wait: the machine may be busy).
inline std::string wait_for_marker(const std::filesystem::path& out) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!std::filesystem::exists(out / "done") && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return pk::testing::read_text(out / "seen");
}

// The value of the line "key=value", or "<none>".
inline std::string line_of(const std::string& text, const std::string& key) {
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);)
    if (l.starts_with(key + "=")) return l.substr(key.size() + 1);
  return "<none>";
}

}  // namespace pk::updates
