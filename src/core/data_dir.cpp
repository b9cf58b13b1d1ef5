#include "core/data_dir.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <system_error>
#include <vector>

#include "core/data_layout.h"
#include "core/utf8.h"
#include "platform/environment.h"
#include "platform/files.h"

namespace pk {

namespace {

namespace fs = std::filesystem;

// The file metadata can be read (links followed): the file or folder exists and is reachable.
bool metadata_readable(const fs::path& p) {
  std::error_code ec;
  const auto st = fs::status(p, ec);
  return !ec && fs::exists(st);
}

// Exists (links followed) and is not a folder.
bool exists_not_folder(const fs::path& p) {
  std::error_code ec;
  const auto st = fs::status(p, ec);
  return !ec && fs::exists(st) && !fs::is_directory(st);
}

// The components that count for a comparison: root, then names; empty and "." ones left out.
std::vector<fs::path> components(const fs::path& p) {
  std::vector<fs::path> out;
  for (const auto& c : p)
    if (!c.empty() && c != ".") out.push_back(c);
  return out;
}

// The last name of a path; nothing for a root or a path that ends in "..".
std::optional<std::string> last_component(const fs::path& p) {
  const auto parts = components(p);
  if (parts.empty() || parts.back() == ".." || parts.back() == p.root_path()) return std::nullopt;
  return parts.back().string();
}

// Whether a folder name lower-cases to "pelikord" under the full Unicode case mapping. The only
// characters whose lower case is an ASCII letter are A–Z and U+212A KELVIN SIGN (→ "k"), so the
// test needs no case tables. Bytes that are not UTF-8 would become U+FFFD and never match.
bool is_launchd_folder_name(std::string name) {
  static constexpr std::string_view kKelvin = "\xE2\x84\xAA";
  for (auto at = name.find(kKelvin); at != std::string::npos; at = name.find(kKelvin, at + 1))
    name.replace(at, kKelvin.size(), "k");
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : char(c); });
  return name == "pelikord";
}

// `inner` is `outer` or lies inside it, comparing the forms with links resolved.
bool lies_within(const fs::path& inner, const fs::path& outer) {
  std::error_code ec1, ec2;
  const auto a = fs::weakly_canonical(inner, ec1);
  const auto b = fs::weakly_canonical(outer, ec2);
  return path_below(ec1 ? inner : a, ec2 ? outer : b).has_value();
}

// Steps 2–6 of the choice: the `data` folder next to the executable, created, marked and filled
// from the per-user folder when needed; nothing when it may not be used.
std::optional<fs::path> adopt_data_folder(const DataDirPlaces& places) {
  if (!places.exe_dir || places.exe_dir->empty()) return std::nullopt;
  const fs::path data = *places.exe_dir / "data";
  const fs::path marker = DataLayout(data).data_marker();
  std::error_code ec;
  if (fs::is_directory(data, ec) && !exists_not_folder(marker)) {
    // Unmarked: only an empty folder is adopted; an entry of any kind, or a listing error, refuses it.
    fs::directory_iterator it(data, ec);
    if (ec || it != fs::directory_iterator()) return std::nullopt;
  }
  fs::create_directories(data, ec);
  if (ec) return std::nullopt;
  if (!platform::overwrite_file(marker, kDataMarkerText)) return std::nullopt;
  if (move_old_data(data, places.env, places.identifier) == MoveResult::kCopyFailed) return std::nullopt;
  return data;
}

std::expected<fs::path, std::string> joined_with_identifier(std::expected<fs::path, std::string> base,
                                                           const std::string& identifier) {
  if (!base) return base;
  return *base / identifier;
}

}  // namespace

DataDirPlaces data_dir_places(const std::optional<fs::path>& executable, platform::EnvLookup env,
                              fs::path working_dir, std::string identifier) {
  DataDirPlaces places;
  if (executable && executable->has_parent_path()) places.exe_dir = executable->parent_path();
  places.env = std::move(env);
  places.working_dir = std::move(working_dir);
  places.identifier = std::move(identifier);
  return places;
}

DataDirPlaces process_data_dir_places(std::string identifier) {
  std::error_code ec;
  return data_dir_places(platform::executable_path(), platform::process_env(), fs::current_path(ec),
                         std::move(identifier));
}

std::optional<fs::path> data_dir_override(const platform::EnvLookup& env, const fs::path& working_dir) {
  const auto value = env(kDataDirOverrideVariable);
  if (!value || value->empty()) return std::nullopt;
  fs::path dir(*value);
  if (dir.is_relative() && !working_dir.empty()) dir = working_dir / dir;
  return dir;
}

std::optional<fs::path> data_dir_override() {
  std::error_code ec;
  return data_dir_override(platform::process_env(), fs::current_path(ec));
}

std::expected<fs::path, std::string> user_app_data_dir(const platform::EnvLookup& env, const std::string& identifier) {
  return joined_with_identifier(platform::user_data_dir(env), identifier);
}

std::expected<fs::path, std::string> user_app_cache_dir(const platform::EnvLookup& env,
                                                       const std::string& identifier) {
  return joined_with_identifier(platform::user_cache_dir(env), identifier);
}

std::expected<DataDir, DataDirError> resolve_data_dir(const DataDirPlaces& places) {
  fs::path dir;
  if (auto override_dir = data_dir_override(places.env, places.working_dir)) {
    dir = std::move(*override_dir);
  } else if (auto data = adopt_data_folder(places)) {
    dir = std::move(*data);
  } else {
    auto per_user = user_app_data_dir(places.env, places.identifier);
    if (!per_user) return std::unexpected(DataDirError{per_user.error()});
    dir = std::move(*per_user);
  }

  if (auto name = last_component(dir); name && is_launchd_folder_name(*name))
    return std::unexpected(DataDirError{"отказ: " + dir.string() + " совпадает с каталогом установки launchd"});

  std::error_code ec;
  fs::create_directories(DataLayout(dir).log_folder(), ec);
  if (ec) return std::unexpected(DataDirError{ec.message(), dir});  // the system's text, as it stands

  if (auto home = platform::home_dir(places.env)) {
    std::error_code ec1, ec2;
    const auto canonical_dir = fs::canonical(dir, ec1);
    const auto launchd_dir = fs::canonical(fs::path(*home) / "Library/Application Support/pelikord", ec2);
    if (!ec1 && !ec2 && canonical_dir == launchd_dir)
      return std::unexpected(DataDirError{"отказ: " + canonical_dir.string() + " — каталог установки launchd"});
  }

  const bool no_database_yet = !metadata_readable(DataLayout(dir).database());
  return DataDir{std::move(dir), no_database_yet};
}

MoveResult move_old_data(const fs::path& data_folder, const platform::EnvLookup& env, const std::string& identifier) {
  const auto per_user = user_app_data_dir(env, identifier);
  if (!per_user) return MoveResult::kDataFolderUsed;
  if (lies_within(data_folder, *per_user)) return MoveResult::kDataFolderUsed;
  const fs::path new_database = DataLayout(data_folder).database();
  if (!exists_not_folder(DataLayout(*per_user).database()) || metadata_readable(new_database))
    return MoveResult::kDataFolderUsed;

  std::error_code ec;
  if (!copy_dir_recursive(*per_user, data_folder)) {
    // pelikord.sqlite was not in the `data` folder before the copy, so any there now is this
    // move's partial work: without it the next start sees no database and copies again.
    if (metadata_readable(new_database)) fs::remove(new_database, ec);
    return MoveResult::kCopyFailed;
  }
  rebase_ollama_manifest(*per_user, data_folder);
  fs::remove_all(*per_user, ec);
  // The local folder goes too, unless the data (and the program) now live inside it.
  if (const auto local = user_app_cache_dir(env, identifier); local && !lies_within(data_folder, *local))
    fs::remove_all(*local, ec);
  return MoveResult::kDataFolderUsed;
}

std::expected<void, std::string> copy_dir_recursive(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::create_directories(to, ec);
  if (ec) return std::unexpected(to.string() + ": " + ec.message());
  std::vector<fs::directory_entry> entries;
  fs::directory_iterator it(from, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) entries.push_back(*it);
  if (ec) return std::unexpected(from.string() + ": " + ec.message());
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });
  for (const auto& entry : entries) {
    const fs::path target = to / entry.path().filename();
    const auto st = entry.symlink_status(ec);
    if (ec) return std::unexpected(entry.path().string() + ": " + ec.message());
    if (fs::is_directory(st)) {
      if (auto copied = copy_dir_recursive(entry.path(), target); !copied) return copied;
    } else if (auto copied = platform::copy_regular_file(entry.path(), target); !copied) {
      return std::unexpected(entry.path().string() + ": " + copied.error());
    }
  }
  return {};
}

void rebase_ollama_manifest(const fs::path& old_dir, const fs::path& new_dir) {
  const fs::path manifest = DataLayout(new_dir).ollama_manifest();
  const auto text = platform::read_data_file(manifest, kMaxOllamaManifestBytes);
  if (!text) return;
  auto doc = nlohmann::json::parse(*text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return;
  const auto exe = doc.find("exe");
  if (exe == doc.end() || !exe->is_string()) return;
  const auto rest = path_below(fs::path(exe->get<std::string>()), old_dir);
  if (!rest) return;
  *exe = (rest->empty() ? new_dir : new_dir / *rest).string();
  // Through a sibling: a write that fails half-way must not leave the model server without its manifest.
  (void)platform::save_file_atomically(manifest, doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

fs::path strip_verbatim_prefix(const fs::path& path) {
  const std::string& s = path.native();
  if (s.size() >= 6 && s.compare(0, 4, "\\\\?\\") == 0 && s[5] == ':' && is_valid_utf8(s)) return fs::path(s.substr(4));
  return path;
}

bool is_permanent_location(const fs::path& exe_path) {
  // An ASCII needle matches the raw bytes exactly when it matches their lossy UTF-8 text.
  const std::string& s = exe_path.native();
  return !s.starts_with("/Volumes/") && s.find("/AppTranslocation/") == std::string::npos;
}

std::optional<fs::path> path_below(const fs::path& inner, const fs::path& outer) {
  const auto in = components(inner);
  const auto out = components(outer);
  if (out.size() > in.size() || !std::equal(out.begin(), out.end(), in.begin())) return std::nullopt;
  fs::path rest;
  for (auto i = out.size(); i < in.size(); ++i) rest /= in[i];
  return rest;
}

}  // namespace pk
