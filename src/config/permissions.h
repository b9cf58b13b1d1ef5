// Command permissions: the manifests that name which command each permission allows or denies,
// the capabilities that grant permissions to the pages of a window and an origin, and the
// authority that checks every call a page makes.
//
// Nothing is granted by the manifests themselves: every grant comes from a capability added at
// run time (the setup step adds "bridge" once the back end's port is known).
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

namespace pk::config {

// The family of the application's own permissions; identifiers without a family prefix name it.
inline constexpr const char* kAppAclFamily = "__app-acl__";

// The shell's own commands, in the order "bridge" grants them.
const std::vector<std::string>& own_commands();

struct Permission {
  std::string identifier;             // "allow-set-pref"
  std::vector<std::string> allow;     // commands it allows
  std::vector<std::string> deny;      // commands it denies
};

struct PermissionManifest {
  std::string family;  // "__app-acl__", "core:window", "core:event", "autostart", …
  std::vector<Permission> permissions;
};

// "set_pref" → "set-pref".
std::string command_to_permission_name(std::string_view command);

// The application's manifest: one allow and one deny permission per own command, nothing else.
PermissionManifest app_manifest();

// The toolkit's and the plugins' manifests: each framework command of a family gets an allow and
// a deny permission ("core:window" / "allow-start-dragging" → "start_dragging").
std::vector<PermissionManifest> framework_manifests();

// Every manifest of the context, keyed by family.
std::map<std::string, PermissionManifest> all_manifests();

struct Capability {
  std::string identifier;
  std::string description;
  bool local = false;                        // the pages served from the embedded assets
  std::vector<std::string> remote_origins;   // exact origins such as "http://127.0.0.1:4123"
  std::vector<std::string> windows;          // window labels
  std::vector<std::string> permissions;      // "allow-app-info", "core:event:allow-listen", …
};

inline constexpr std::string_view kBridgeCapability = "bridge";

// The capability that lets the back end's pages (and the start page) in window "main" call the
// shell's commands, drag and maximise the window, and listen to events.
Capability bridge_capability(std::uint16_t backend_port);

// The back end's origin on a port: "http://127.0.0.1:<port>".
std::string backend_origin(std::uint16_t backend_port);

// Where a call comes from: the window's label and the page's origin.
struct CallSite {
  std::string window;
  bool local = false;   // the page is one of the embedded assets
  std::string origin;   // the page's serialized origin ("http://127.0.0.1:4123"); ignored when local
};

class PermissionAuthority {
 public:
  explicit PermissionAuthority(std::map<std::string, PermissionManifest> manifests);
  // Moved only before any other thread uses it (the lock is not moved).
  PermissionAuthority(PermissionAuthority&& other) noexcept
      : manifests_(std::move(other.manifests_)), grants_(std::move(other.grants_)) {}

  // Resolves every identifier of the capability against the manifests and records its grants.
  // An identifier that does not resolve is a defect of the build: the error names it.
  std::expected<void, std::string> add_capability(const Capability& capability);

  // Gives the grants of the capability these remote origins in place of the ones they had (the
  // back end moved to another port). Calls checked meanwhile see the old grants or the new.
  void set_remote_origins(std::string_view capability, const std::vector<std::string>& origins);

  // Nothing when the call is allowed; otherwise the refusal text
  // "Command <name> not allowed by ACL". family is kAppAclFamily for the shell's own commands;
  // the name in the text is the command itself, or "<family>|<command>" for the framework's.
  std::optional<std::string> check(const CallSite& site, std::string_view family, std::string_view command) const;

  // Whether a permission of the family's manifest names the command (allows or denies it). A call
  // of a command that none names is answered as a command that does not exist.
  bool knows(std::string_view family, std::string_view command) const;

  // The display name of a command in refusal texts.
  static std::string command_display_name(std::string_view family, std::string_view command);

 private:
  struct Grant {
    std::string capability;
    std::string window;
    bool local;
    std::vector<std::string> origins;
    std::string family;
    std::string command;
    bool deny;
  };
  std::map<std::string, PermissionManifest> manifests_;
  mutable std::shared_mutex grants_mutex_;  // checks on the main thread, a re-grant from a supervisor
  std::vector<Grant> grants_;
};

}  // namespace pk::config
