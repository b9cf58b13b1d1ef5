// An installer as it is downloaded: the program file "pelikord-installer" (mode 0700) in a new
// folder "pelikord-update-<pid>-XXXXXX" (mode 0700) of the temporary folder ($TMPDIR when absolute, else /tmp),
// written piece by piece as the pieces arrive, so that no more than one piece is held in memory.
// The folder and its file are removed (and its lock let go, private_folder.h) when the object goes,
// unless the installer was started from it (keep): then the installer holds the folder's lock while
// it runs, and this process until it ends. Move-only: one owner at a time (the download, the pre-downloaded slot, an install).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/unique_fd.h"

namespace pk::updates {

// The start of the installers' folder names, and the folder they are made in.
inline constexpr std::string_view kInstallerFolderPrefix = "pelikord-update-";
std::filesystem::path installer_base();

class InstallerFile {
 public:
  // A new folder with the empty file open for writing, or the system's error text.
  static std::expected<InstallerFile, std::string> create();

  InstallerFile(InstallerFile&& other) noexcept;
  InstallerFile& operator=(InstallerFile&& other) noexcept;
  InstallerFile(const InstallerFile&) = delete;
  InstallerFile& operator=(const InstallerFile&) = delete;
  ~InstallerFile();

  // Writes the piece at the end of the file (before finish only).
  [[nodiscard]] std::expected<void, std::string> append(std::string_view piece);
  // The whole installer has arrived: flushed to the disk and closed for writing.
  [[nodiscard]] std::expected<void, std::string> finish();
  // The installer was started from the folder: it stays when this object goes.
  void keep();

  const std::filesystem::path& folder() const { return folder_; }
  std::filesystem::path path() const { return folder_ / "pelikord-installer"; }
  std::uint64_t size() const { return size_; }

 private:
  InstallerFile(std::filesystem::path folder, platform::UniqueFd fd) : folder_(std::move(folder)), fd_(std::move(fd)) {}
  void remove();

  std::filesystem::path folder_;
  platform::UniqueFd fd_;  // open until finish
  std::uint64_t size_ = 0;
  bool kept_ = false;
};

}  // namespace pk::updates
