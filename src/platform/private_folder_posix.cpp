#include "platform/private_folder.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <system_error>

#include "platform/error_text.h"
#include "platform/files.h"
#include "platform/random.h"
#include "platform/unique_fd.h"

namespace pk::platform {

namespace fs = std::filesystem;

fs::path private_folder_base() {
  const EnvLookup env = process_env();
  return runtime_dir(env).value_or(temp_dir(env));
}

namespace {

// The private folders this process made, each with the descriptor that holds its lock, until it
// is removed (never torn down: a late thread may still look).
struct HeldFolders {
  std::mutex mutex;
  std::map<fs::path, int> locks;
};

HeldFolders& held_folders() {
  static HeldFolders* held = new HeldFolders;
  return *held;
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Opens the folder without following a link and takes its lock without waiting; the descriptor, or
// -1 when the folder is gone, is something else than what `seen` describes, or its lock is held.
int open_and_lock(const fs::path& folder, const struct stat& seen) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !same_file(st, seen) || ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

std::expected<fs::path, std::string> make_private_folder(const fs::path& base, std::string_view prefix) {
  // Another start's clean-up may find the folder between its making and its lock (its pid means
  // nothing in another pid namespace), take the lock and remove it: then a new one is made.
  for (int attempt = 0; attempt < 8; ++attempt) {
    std::string tmpl = (base / (std::string(prefix) + std::to_string(::getpid()) + "-XXXXXX")).string();
    if (::mkdtemp(tmpl.data()) == nullptr) break;
    struct stat st {};
    const int fd = ::lstat(tmpl.c_str(), &st) == 0 ? open_and_lock(tmpl, st) : -1;
    // Still the folder that was made, now locked, and not removed meanwhile.
    struct stat now {};
    if (fd >= 0 && ::lstat(tmpl.c_str(), &now) == 0 && same_file(now, st)) {
      std::lock_guard lock(held_folders().mutex);
      held_folders().locks[fs::path(tmpl)] = fd;
      return fs::path(tmpl);
    }
    if (fd >= 0) ::close(fd);
  }
  return std::unexpected("cannot make a private folder in " + base.string());
}

UniqueFd private_folder_lock(const fs::path& folder) {
  std::lock_guard lock(held_folders().mutex);
  const auto it = held_folders().locks.find(folder);
  return UniqueFd(it == held_folders().locks.end() ? -1 : ::fcntl(it->second, F_DUPFD_CLOEXEC, 0));
}

void remove_private_folder(const fs::path& folder) {
  int fd = -1;
  {
    std::lock_guard lock(held_folders().mutex);
    if (const auto it = held_folders().locks.find(folder); it != held_folders().locks.end()) {
      fd = it->second;
      held_folders().locks.erase(it);
    }
  }
  (void)remove_tree(folder);
  if (fd >= 0) ::close(fd);
}

void remove_stale_private_folders(const fs::path& base, std::string_view prefix) {
  std::error_code ec;
  for (fs::directory_iterator it(base, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(prefix)) continue;
    const std::string_view rest = std::string_view(name).substr(prefix.size());
    int pid = 0;
    const auto [after, err] = std::from_chars(rest.data(), rest.data() + rest.size(), pid);
    if (err != std::errc{} || after == rest.data() || *after != '-' || pid <= 0) continue;
    struct stat st{};
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) continue;
    // A process of this pid namespace with that pid may be the owner (or one from before folders
    // were locked): its folder stays. This process's own folders are told by their lock alone (a
    // former image of it, before a restart by exec, held the locks of its folders until then).
    if (pid != ::getpid() && (::kill(pid, 0) == 0 || errno == EPERM)) continue;
    // The lock is held by the owner, and by a program it left running in the folder: only a free
    // lock shows that every process that used the folder has ended, in any pid namespace.
    const int fd = open_and_lock(it->path(), st);
    if (fd < 0) continue;
    (void)remove_tree(it->path());
    ::close(fd);
  }
}

namespace {

std::string not_private(const std::filesystem::path& folder) {
  return folder.string() + " is not a private folder of this user";
}

bool is_private(const struct stat& st) {
  return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

std::string failure_text(const std::string& what, int error) { return what + ": " + error_text(error); }

// A sibling name nobody can guess ahead: the name, a dot, 16 random hexadecimal digits, ".tmp".
std::string sibling_name(std::string_view name) {
  std::uint64_t r = 0;
  system_random_bytes(&r, sizeof r);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "." + std::string(name) + ".";
  for (int i = 0; i < 16; ++i, r >>= 4) out += kHex[r & 0xF];
  return out + ".tmp";
}

}  // namespace

std::expected<void, std::string> ensure_private_folder(const std::filesystem::path& folder) {
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
    return std::unexpected(failure_text("cannot create " + folder.string(), errno));
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) return std::unexpected(failure_text(folder.string(), errno));
  if (!is_private(st)) return std::unexpected(not_private(folder));
  return {};
}

std::expected<std::filesystem::path, std::string> user_private_folder(std::string_view name, const EnvLookup& env) {
  std::filesystem::path folder;
  if (const auto runtime = runtime_dir(env)) {
    folder = *runtime / std::string(name);
  } else {
    folder = temp_dir(env) / (std::string(name) + "-" + std::to_string(::geteuid()));
  }
  if (auto ok = ensure_private_folder(folder); !ok) return std::unexpected(ok.error());
  return folder;
}

std::expected<std::filesystem::path, std::string> replace_file_in_private_folder(const std::filesystem::path& folder,
                                                                                 std::string_view name,
                                                                                 std::string_view bytes) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos)
    return std::unexpected(failure_text(std::string(name), EINVAL));
  if (auto ok = ensure_private_folder(folder); !ok) return std::unexpected(ok.error());
  UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) return std::unexpected(failure_text(folder.string(), errno));
  struct stat st {};
  if (::fstat(dir.get(), &st) != 0) return std::unexpected(failure_text(folder.string(), errno));
  if (!is_private(st)) return std::unexpected(not_private(folder));

  std::string temporary;
  UniqueFd file;
  for (int attempt = 0; attempt < 8 && !file; ++attempt) {
    temporary = sibling_name(name);
    file.reset(::openat(dir.get(), temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file && errno != EEXIST) break;
  }
  if (!file) return std::unexpected(failure_text((folder / temporary).string(), errno));
  const bool written = write_all(file.get(), bytes);
  const int write_error = errno;
  const bool closed = ::close(file.release()) == 0;
  if (!written || !closed) {
    const int error = written ? errno : write_error;
    ::unlinkat(dir.get(), temporary.c_str(), 0);
    return std::unexpected(failure_text((folder / temporary).string(), error));
  }
  const std::string target(name);
  if (::renameat(dir.get(), temporary.c_str(), dir.get(), target.c_str()) != 0) {
    const int error = errno;
    ::unlinkat(dir.get(), temporary.c_str(), 0);
    return std::unexpected(failure_text((folder / target).string(), error));
  }
  return folder / target;
}

}  // namespace pk::platform
