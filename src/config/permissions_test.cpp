/*
 * Checks the permission names, the bridge capability and the answers the authority gives. Two
 * helpers supply the usual inputs: bridge_authority() an authority holding just the bridge grants
 * for a port, and remote() a call site whose origin comes from the URL parser. Refusals are mostly
 * compared by their full text, so a change of wording fails here as well.
 */
#include "config/permissions.h"

#include <gtest/gtest.h>

#include "core/url.h"

namespace pk::config {
namespace {

// EXPECT is used because the ASSERT macros return without a value and so do not fit a function
// that returns one.
PermissionAuthority bridge_authority(std::uint16_t port) {
  PermissionAuthority a(all_manifests());
  EXPECT_TRUE(a.add_capability(bridge_capability(port)).has_value());
  return a;
}

// Only the origin of the URL is kept. A URL that does not parse fails the test and yields an empty
// origin, which the bridge does not grant.
CallSite remote(const char* url, const char* window = "main") {
  const auto u = parse_url(url);
  EXPECT_TRUE(u) << url;
  return {window, false, u ? u->origin() : ""};
}

TEST(AppManifest, OneAllowAndOneDenyPerOwnCommand) {
  const auto m = app_manifest();
  EXPECT_EQ(m.family, "__app-acl__");
  ASSERT_EQ(own_commands().size(), 15u);
  ASSERT_EQ(m.permissions.size(), 30u);
  // Index 2 is the allow permission of the second command (2 × 1); index 19 below is the deny
  // permission of the tenth (2 × 9 + 1).
  EXPECT_EQ(m.permissions[2].identifier, "allow-set-pref");
  EXPECT_EQ(m.permissions[2].allow, std::vector<std::string>{"set_pref"});
  EXPECT_TRUE(m.permissions[2].deny.empty());
  EXPECT_EQ(m.permissions[19].identifier, "deny-show-notification-test");
  EXPECT_EQ(m.permissions[19].deny, std::vector<std::string>{"show_notification_test"});
  EXPECT_TRUE(m.permissions[19].allow.empty());
}

TEST(BridgeCapability, Fields) {
  const auto c = bridge_capability(4123);
  EXPECT_EQ(c.identifier, "bridge");
  EXPECT_EQ(c.description, "");
  EXPECT_TRUE(c.local);
  EXPECT_EQ(c.remote_origins, std::vector<std::string>{"http://127.0.0.1:4123"});
  EXPECT_EQ(c.windows, std::vector<std::string>{"main"});
  // 15 own commands plus two window and two event permissions make 19, so index 14 is the last own
  // command.
  ASSERT_EQ(c.permissions.size(), 19u);
  EXPECT_EQ(c.permissions.front(), "allow-app-info");
  EXPECT_EQ(c.permissions[14], "allow-restart-app");
  EXPECT_EQ(c.permissions.back(), "core:event:allow-unlisten");
}

TEST(PermissionAuthority, NothingIsGrantedWithoutACapability) {
  PermissionAuthority a(all_manifests());
  EXPECT_EQ(a.check(remote("http://127.0.0.1:4123/"), kAppAclFamily, "app_info"),
            "Command app_info not allowed by ACL");
  // A local page gets no exemption: it needs a grant like any other.
  EXPECT_TRUE(a.check({"main", true, ""}, kAppAclFamily, "set_pref").has_value());
}

TEST(PermissionAuthority, EveryOwnCommandForTheBackEndAndTheStartPageOnly) {
  const auto a = bridge_authority(4123);
  // Each site departs from the granted ones in a single respect: port, host, scheme or window.
  // Ports 41234 and 412 would slip through if origins were compared by prefix in one direction or
  // the other.
  const CallSite refused[] = {
      remote("http://127.0.0.1:41234/"),    remote("http://127.0.0.1:412/"),
      remote("http://localhost:4123/"),     remote("https://127.0.0.1:4123/"),
      remote("http://127.0.0.2:4123/"),     remote("http://[::1]:4123/"),
      remote("http://127.0.0.1:4123/", "other"),
      {"other", true, ""},
  };
  for (const auto& cmd : own_commands()) {
    // Path, query and fragment play no part, because the call site carries the origin alone.
    EXPECT_EQ(a.check(remote("http://127.0.0.1:4123/app/settings?x=1#y"), kAppAclFamily, cmd), std::nullopt) << cmd;
    EXPECT_EQ(a.check({"main", true, ""}, kAppAclFamily, cmd), std::nullopt) << cmd;
    for (const auto& site : refused)
      EXPECT_EQ(a.check(site, kAppAclFamily, cmd), "Command " + cmd + " not allowed by ACL")
          << cmd << " from " << site.window << " " << site.origin;
  }
  // A command that does not exist gets the same refusal text as one that is not granted; knows()
  // is what tells the two apart.
  EXPECT_EQ(a.check(remote("http://127.0.0.1:4123/"), kAppAclFamily, "pick_backup"),
            "Command pick_backup not allowed by ACL");
}

TEST(PermissionAuthority, KnowsTheCommandsItsManifestsNameExactly) {
  const auto a = bridge_authority(4123);
  for (const auto& cmd : own_commands()) EXPECT_TRUE(a.knows(kAppAclFamily, cmd)) << cmd;
  // "emit" is known although the bridge does not grant it, because knows() asks the manifests.
  EXPECT_TRUE(a.knows("core:event", "emit"));
  for (const char* cmd : {"App_info", "made_up", " app_info", "", "pick_backup"}) EXPECT_FALSE(a.knows(kAppAclFamily, cmd)) << cmd;
  EXPECT_FALSE(a.knows("core:nothing", "listen"));
}

TEST(PermissionAuthority, FrameworkGrantsListenButNotEmitOrPlugins) {
  const auto a = bridge_authority(4123);
  const auto page = remote("http://127.0.0.1:4123/");
  EXPECT_EQ(a.check(page, "core:event", "listen"), std::nullopt);
  EXPECT_EQ(a.check(page, "core:event", "unlisten"), std::nullopt);
  EXPECT_EQ(a.check(page, "core:window", "start_dragging"), std::nullopt);
  EXPECT_EQ(a.check(page, "core:window", "internal_toggle_maximize"), std::nullopt);
  EXPECT_EQ(a.check(page, "core:event", "emit"), "Command core:event|emit not allowed by ACL");
  // The bridge holds no grant in these families, so the command name makes no difference to the
  // refusal.
  for (const char* family : {"autostart", "dialog", "notification", "updater", "window-state"})
    EXPECT_TRUE(a.check(page, family, "anything").has_value()) << family;
}

TEST(PermissionAuthority, UnknownIdentifiersAreRefusedWhenAdded) {
  PermissionAuthority a(all_manifests());
  Capability c = bridge_capability(1);
  // Here the family resolves and the permission does not; the second identifier below already
  // fails at its family.
  c.permissions.push_back("allow-pick-backup");
  EXPECT_FALSE(a.add_capability(c).has_value());
  c.permissions.back() = "core:nothing:allow-x";
  EXPECT_FALSE(a.add_capability(c).has_value());
}

TEST(PermissionAuthority, ADenyGrantWins) {
  PermissionAuthority a(all_manifests());
  Capability c = bridge_capability(4123);
  // The deny is resolved after the allow for the same command, window and origins, so check() must
  // go on past the first match. The other commands keep their grants.
  c.permissions.push_back("deny-open-ics");
  ASSERT_TRUE(a.add_capability(c).has_value());
  EXPECT_TRUE(a.check(remote("http://127.0.0.1:4123/"), kAppAclFamily, "open_ics").has_value());
  EXPECT_EQ(a.check(remote("http://127.0.0.1:4123/"), kAppAclFamily, "open_folder"), std::nullopt);
}

}  // namespace
}  // namespace pk::config
