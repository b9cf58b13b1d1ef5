#include "platform/private_folder.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <system_error>

#include "platform/error_text.h"

namespace pk::platform {

namespace fs = std::filesystem;

fs::path private_folder_base() {
  const char* runtime = ::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && *runtime != '\0') return runtime;
  std::error_code ec;
  const fs::path tmp = fs::temp_directory_path(ec);
  return ec ? fs::path("/tmp") : tmp;
}

std::expected<void, std::string> ensure_private_folder(const fs::path& folder) {
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
    return std::unexpected("cannot create " + folder.string() + ": " + error_text(errno));
  struct stat st{};
  if (::lstat(folder.c_str(), &st) != 0) return std::unexpected(folder.string() + ": " + error_text(errno));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0)
    return std::unexpected(folder.string() + " is not a private folder of this user");
  return {};
}

std::expected<fs::path, std::string> make_private_folder(const fs::path& base, std::string_view prefix) {
  std::string tmpl = (base / (std::string(prefix) + std::to_string(::getpid()) + "-XXXXXX")).string();
  if (::mkdtemp(tmpl.data()) == nullptr) return std::unexpected("cannot make a private folder in " + base.string());
  return fs::path(tmpl);
}

void remove_stale_private_folders(const fs::path& base, std::string_view prefix) {
  std::error_code ec;
  for (fs::directory_iterator it(base, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(prefix)) continue;
    const std::string_view rest = std::string_view(name).substr(prefix.size());
    int pid = 0;
    const auto [after, err] = std::from_chars(rest.data(), rest.data() + rest.size(), pid);
    if (err != std::errc{} || after == rest.data() || *after != '-' || pid <= 0 || pid == ::getpid()) continue;
    struct stat st{};
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) continue;
    if (::kill(pid, 0) == 0 || errno == EPERM) continue;  // the process is still there
    std::error_code ignored;
    fs::remove_all(it->path(), ignored);
  }
}

}  // namespace pk::platform
