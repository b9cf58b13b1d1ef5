/*
 * Hands the program's icon and the scheme's constants to the platform's handler installer and
 * turns the outcome into log text. The result of register_url_scheme goes to url_scheme_log_line,
 * so a failure is worded as a complete log line where it arises. notice_icon_file checks for the
 * icon under the same name that registration passes to the installer, and writes its own copy only
 * when no such file is found.
 */
#include "app/url_scheme.h"

#include "config/identity.h"
#include "config/window_icon.h"
#include "core/utf8.h"
#include "platform/environment.h"
#include "platform/private_folder.h"

namespace pk::app {

namespace {

std::string failure_text(const std::filesystem::path& path, const std::string& reason) {
  return "scheme: запись " + path.string() + " не удалась (" + reason + ")";
}

}  // namespace

std::expected<bool, std::string> register_url_scheme(const std::filesystem::path& executable,
                                                     const platform::XdgUserFolders& folders) {
  const auto icon = config::app_icon_png();
  const platform::UrlSchemeHandler handler{config::kUrlScheme, kUrlSchemeDesktopId, config::kProductName,
                                           kAppIconName,
                                           {reinterpret_cast<const char*>(icon.data()), icon.size()}};
  // Desktop entries are UTF-8 text: a program path that is not cannot be written into one.
  if (!is_valid_utf8(executable.native()))
    return std::unexpected(failure_text(folders.data_home / "applications" / kUrlSchemeDesktopId,
                                        "the program's path is not UTF-8"));
  // The error brings its own path, so the text names whatever the installer reports, which need
  // not be the desktop entry.
  auto result = platform::install_url_scheme_handler(folders, handler, executable);
  if (!result) return std::unexpected(failure_text(result.error().path, result.error().reason));
  return *result;
}

std::expected<bool, std::string> register_url_scheme(const std::filesystem::path& executable) {
  const auto folders = platform::xdg_user_folders(platform::get_env);
  // With no folder found there is no real path to name, so the text carries the variable's name
  // literally, as in "$XDG_DATA_HOME/applications/...".
  if (!folders) return std::unexpected(failure_text(std::filesystem::path("$XDG_DATA_HOME") / "applications" / kUrlSchemeDesktopId, folders.error()));
  return register_url_scheme(executable, *folders);
}

std::optional<std::filesystem::path> notice_icon_file(const platform::EnvLookup& env) {
  if (const auto folders = platform::xdg_user_folders(env)) {
    // With the error code, a path that cannot be examined counts as "not installed" instead of
    // throwing, and the private copy is tried.
    std::error_code ec;
    if (std::filesystem::is_regular_file(platform::installed_icon_path(*folders, kAppIconName), ec)) return std::nullopt;
  }
  const auto folder = platform::user_private_folder(kNoticeIconFolderName, env);
  if (!folder) return std::nullopt;
  const auto icon = config::app_icon_png();
  const auto written = platform::replace_file_in_private_folder(
      *folder, std::string(kAppIconName) + ".png", {reinterpret_cast<const char*>(icon.data()), icon.size()});
  if (!written) return std::nullopt;
  return *written;
}

std::optional<std::string> url_scheme_log_line(const std::expected<bool, std::string>& result) {
  if (!result) return result.error();
  if (*result) return std::string("scheme: pelikord:// зарегистрирована");
  return std::nullopt;
}

}  // namespace pk::app
