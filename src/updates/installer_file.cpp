/*
 * Creates a private folder holding one program file, appends the downloaded pieces to it and
 * removes the folder again unless it was kept. An empty folder_ means that the object owns
 * nothing. Moves leave the source in that state, so that only the new owner removes the folder.
 */
#include "updates/installer_file.h"

#include <cerrno>
#include <utility>

#include "platform/error_text.h"
#include "platform/files.h"
#include "platform/known_folders.h"
#include "platform/private_folder.h"

namespace pk::updates {

std::filesystem::path installer_base() { return platform::temp_dir(platform::process_env()); }

std::expected<InstallerFile, std::string> InstallerFile::create() {
  auto folder = platform::make_private_folder(installer_base(), kInstallerFolderPrefix);
  if (!folder) return std::unexpected(folder.error());
  auto fd = platform::create_program_file(*folder / "pelikord-installer");
  if (!fd) {
    // No InstallerFile exists yet whose destructor would remove the folder.
    platform::remove_private_folder(*folder);
    return std::unexpected(fd.error());
  }
  return InstallerFile(std::move(*folder), std::move(*fd));
}

InstallerFile::InstallerFile(InstallerFile&& other) noexcept
    : folder_(std::exchange(other.folder_, {})),
      fd_(std::move(other.fd_)),
      size_(std::exchange(other.size_, 0)),
      kept_(std::exchange(other.kept_, false)) {}

InstallerFile& InstallerFile::operator=(InstallerFile&& other) noexcept {
  if (this != &other) {
    // The folder owned so far goes first, since its path is overwritten next and it would stay on
    // disk.
    remove();
    folder_ = std::exchange(other.folder_, {});
    fd_ = std::move(other.fd_);
    size_ = std::exchange(other.size_, 0);
    kept_ = std::exchange(other.kept_, false);
  }
  return *this;
}

InstallerFile::~InstallerFile() { remove(); }

void InstallerFile::remove() {
  // The file is closed even when the folder is kept.
  fd_.reset();
  if (folder_.empty() || kept_) return;
  platform::remove_private_folder(folder_);
  folder_.clear();
}

std::expected<void, std::string> InstallerFile::append(std::string_view piece) {
  if (!fd_) return std::unexpected("the installer file is closed");
  if (!platform::write_all(fd_.get(), piece)) return std::unexpected(platform::error_text(errno));
  // Reached only after a complete write, so a failed piece is not counted.
  size_ += piece.size();
  return {};
}

std::expected<void, std::string> InstallerFile::finish() {
  if (!fd_) return std::unexpected("the installer file is closed");
  return platform::sync_and_close(std::move(fd_));
}

void InstallerFile::keep() { kept_ = true; }

}  // namespace pk::updates
