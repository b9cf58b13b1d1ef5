// Where the tests find the source tree and the build folder that made them, and the files of both
// that they use. The two folders come from one small source that the build generates
// (cmake/test_paths.cpp.in); every other test object holds no path of the checkout, so the
// compiler cache serves it to a build of the same commit in any other folder. Test code only.
#pragma once

#include <filesystem>

namespace pk::testing {

const std::filesystem::path& source_dir();  // the checkout: CMAKE_SOURCE_DIR
const std::filesystem::path& build_dir();   // the build folder: CMAKE_BINARY_DIR

// The test fixtures (fake back end, fake model server, update key, TLS scripts).
inline std::filesystem::path fixtures_dir() { return source_dir() / "tests" / "fixtures"; }
// The demo back end's app folder, whose translation tables the texts' tests read.
inline std::filesystem::path fake_backend_app_dir() { return fixtures_dir() / "fake-backend" / "app"; }
// The start page's files as they are in the tree.
inline std::filesystem::path ui_source_dir() { return source_dir() / "ui"; }
// The stand-in tray host and notification server, played by Python on the private bus.
inline std::filesystem::path fake_tray_host() { return source_dir() / "src" / "desktop" / "testing" / "fake_tray_host.py"; }
inline std::filesystem::path fake_notification_server() {
  return source_dir() / "src" / "desktop" / "testing" / "fake_notification_server.py";
}
// The shell as the end-to-end tests run it, and the stand-in second launch of the hand-over tests.
inline std::filesystem::path e2e_shell_binary() { return build_dir() / "e2e" / "pelikord"; }
inline std::filesystem::path second_instance_probe() { return build_dir() / "src" / "app" / "second_instance_probe"; }
// The certificates the build makes for the loopback TLS servers that play the remote hosts.
inline std::filesystem::path tls_dir() { return build_dir() / "src" / "relay" / "tls"; }
// Screenshots of the start page's states, for a person to look at.
inline std::filesystem::path screenshot_dir() { return build_dir() / "screenshots"; }

}  // namespace pk::testing
