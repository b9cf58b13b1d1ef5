// The launcher badge on a private session bus: a listener sees each Update signal.
#include "desktop/launcher_badge.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "desktop/gui_test_support.h"
#include "desktop/launcher_badge_test_support.h"

namespace pk::desktop {
namespace {

TEST(LauncherBadge, EachChangeIsOneUpdateSignalForTheDesktopEntry) {
  EXPECT_EQ(launcher_app_uri("app.pelikord.desktop"), "application://app.pelikord.desktop.desktop");
  testing::LauncherListener listener;
  auto badge = make_launcher_badge("app.pelikord.desktop");
  // The same value again is no change: signals arrive in the order sent, so a repeat would come
  // before the last one.
  badge->set_count(2);
  badge->set_count(2);
  badge->set_count(std::nullopt);
  badge->set_count(std::nullopt);
  badge->set_count(3);
  ASSERT_TRUE(testing::wait_until([&] { return listener.heard.size() >= 3; }));
  const std::string uri = "application://app.pelikord.desktop.desktop ";
  EXPECT_EQ(listener.heard, (std::vector<std::string>{uri + "{'count': <int64 2>, 'count-visible': <true>}",
                                                      uri + "{'count-visible': <false>}",
                                                      uri + "{'count': <int64 3>, 'count-visible': <true>}"}));
}

}  // namespace
}  // namespace pk::desktop
