/*
 * Turns command names into permissions, capabilities into grants, and grants into the answer for a
 * single call. The manifests and the bridge capability form identifiers with the same naming
 * function, so that add_capability() can find one in the other; it flattens them into one grant
 * per window and command, which check() scans. The manifests do not change once the authority is
 * built, so the lock covers the grants alone: checks share it, changes take it exclusively.
 */
#include "config/permissions.h"

#include <algorithm>
#include <mutex>

namespace pk::config {

// A command added here gets its allow and deny permissions and is granted by the bridge capability
// without a further edit. The order decides the positions in both lists.
const std::vector<std::string>& own_commands() {
  static const std::vector<std::string> commands = {
      "app_info",      "set_pref",     "check_update",         "install_update", "update_progress",
      "skip_version",  "resources",    "open_data_dir",        "open_external",  "show_notification_test",
      "open_ics",      "pick_folder",  "pick_file",            "open_folder",    "restart_app"};
  return commands;
}

// The mapping cannot be reversed, since "a_b" and "a-b" give the same name; that is why each
// permission also keeps the command as it was spelled.
std::string command_to_permission_name(std::string_view command) {
  std::string out(command);
  std::replace(out.begin(), out.end(), '_', '-');
  return out;
}

namespace {

// The permissions come in pairs: the command at index i has its allow permission at 2i and its
// deny permission at 2i + 1.
PermissionManifest manifest_for(std::string family, const std::vector<std::string>& commands) {
  PermissionManifest m{std::move(family), {}};
  for (const auto& c : commands) {
    const std::string name = command_to_permission_name(c);
    m.permissions.push_back({"allow-" + name, {c}, {}});
    m.permissions.push_back({"deny-" + name, {}, {c}});
  }
  return m;
}

}  // namespace

PermissionManifest app_manifest() { return manifest_for(kAppAclFamily, own_commands()); }

std::vector<PermissionManifest> framework_manifests() {
  return {
      manifest_for("core:window", {"start_dragging", "internal_toggle_maximize"}),
      manifest_for("core:event", {"listen", "unlisten", "emit"}),
      manifest_for("autostart", {"enable", "disable", "is_enabled"}),
      manifest_for("dialog", {"open", "save", "message", "ask", "confirm"}),
      manifest_for("notification", {"notify", "is_permission_granted", "request_permission"}),
      manifest_for("updater", {"check", "download", "install", "download_and_install"}),
      manifest_for("window-state", {"save_window_state", "restore_state", "filename"}),
  };
}

std::map<std::string, PermissionManifest> all_manifests() {
  std::map<std::string, PermissionManifest> out;
  auto app = app_manifest();
  // std::move only casts, and the pair builds its key before its value, so the family is copied as
  // the key before the manifest is moved from.
  out.emplace(app.family, std::move(app));
  for (auto& m : framework_manifests()) out.emplace(m.family, std::move(m));
  return out;
}

std::string backend_origin(std::uint16_t backend_port) { return "http://127.0.0.1:" + std::to_string(backend_port); }

Capability bridge_capability(std::uint16_t backend_port) {
  Capability c;
  c.identifier = std::string(kBridgeCapability);
  c.local = true;
  c.remote_origins = {backend_origin(backend_port)};
  c.windows = {"main"};
  for (const auto& cmd : own_commands()) c.permissions.push_back("allow-" + command_to_permission_name(cmd));
  // "emit" is left out: the pages may listen to events but not send them through this command.
  c.permissions.insert(c.permissions.end(), {"core:window:allow-start-dragging",
                                             "core:window:allow-internal-toggle-maximize",
                                             "core:event:allow-listen", "core:event:allow-unlisten"});
  return c;
}

PermissionAuthority::PermissionAuthority(std::map<std::string, PermissionManifest> manifests)
    : manifests_(std::move(manifests)) {}

// Grants are collected in a local list first, so one identifier that does not resolve leaves the
// authority as it was. A capability without windows resolves but records no grant.
std::expected<void, std::string> PermissionAuthority::add_capability(const Capability& capability) {
  std::vector<Grant> resolved;
  for (const auto& id : capability.permissions) {
    // "family:…:name": the family is everything before the last ':'; no ':' names the app's own.
    const auto colon = id.rfind(':');
    // "core:event:allow-listen" splits into "core:event" and "allow-listen"; "allow-app-info" has
    // no colon and belongs to the application's family.
    const std::string family = colon == std::string::npos ? kAppAclFamily : id.substr(0, colon);
    const std::string name = colon == std::string::npos ? id : id.substr(colon + 1);
    const auto m = manifests_.find(family);
    if (m == manifests_.end()) return std::unexpected("unknown permission family in " + id);
    const auto p = std::find_if(m->second.permissions.begin(), m->second.permissions.end(),
                                [&](const Permission& perm) { return perm.identifier == name; });
    if (p == m->second.permissions.end()) return std::unexpected("unknown permission " + id);
    for (const auto& window : capability.windows) {
      for (const auto& cmd : p->allow)
        resolved.push_back({capability.identifier, window, capability.local, capability.remote_origins, family, cmd, false});
      for (const auto& cmd : p->deny)
        resolved.push_back({capability.identifier, window, capability.local, capability.remote_origins, family, cmd, true});
    }
  }
  std::unique_lock lock(grants_mutex_);
  grants_.insert(grants_.end(), resolved.begin(), resolved.end());
  return {};
}

// Deny grants of the capability move to the new origins too, while the local flag stays as it was.
// A name that no grant carries changes nothing, and an empty list leaves only local pages
// matching.
void PermissionAuthority::set_remote_origins(std::string_view capability, const std::vector<std::string>& origins) {
  std::unique_lock lock(grants_mutex_);
  for (Grant& g : grants_)
    if (g.capability == capability) g.origins = origins;
}

std::string PermissionAuthority::command_display_name(std::string_view family, std::string_view command) {
  if (family == kAppAclFamily) return std::string(command);
  return std::string(family) + "|" + std::string(command);
}

// Looks at the manifests and not at the grants, so a command can be known and still be refused. It
// needs no lock for the same reason.
bool PermissionAuthority::knows(std::string_view family, std::string_view command) const {
  const auto m = manifests_.find(std::string(family));
  if (m == manifests_.end()) return false;
  for (const Permission& p : m->second.permissions)
    if (std::find(p.allow.begin(), p.allow.end(), command) != p.allow.end() ||
        std::find(p.deny.begin(), p.deny.end(), command) != p.deny.end())
      return true;
  return false;
}

// Refusal is the default: a call passes only if at least one grant matches its family, command,
// window and origin and no matching grant denies it.
std::optional<std::string> PermissionAuthority::check(const CallSite& site, std::string_view family,
                                                      std::string_view command) const {
  bool allowed = false;
  std::shared_lock lock(grants_mutex_);
  for (const auto& g : grants_) {
    if (g.family != family || g.command != command || g.window != site.window) continue;
    // Origins match exactly: scheme, host and port as serialized by the URL parser.
    const bool origin_ok =
        site.local ? g.local : std::find(g.origins.begin(), g.origins.end(), site.origin) != g.origins.end();
    if (!origin_ok) continue;
    // One matching deny settles the call, even after an allow was found, so the order in which
    // grants were added does not matter.
    if (g.deny) {
      allowed = false;
      break;
    }
    allowed = true;
  }
  if (allowed) return std::nullopt;
  return "Command " + command_display_name(family, command) + " not allowed by ACL";
}

}  // namespace pk::config
