// The launcher badge on a private session bus: a listener sees each Update signal.
#include "desktop/launcher_badge.h"

#include <gtest/gtest.h>

#include "desktop/gui_test_support.h"
#include "desktop/launcher_badge_test_support.h"

namespace pk::desktop {
namespace {

TEST(LauncherBadge, CountAndClearAsUpdateSignalsForTheDesktopEntry) {
  EXPECT_EQ(launcher_app_uri("app.pelikord.desktop"), "application://app.pelikord.desktop.desktop");
  testing::LauncherListener listener;
  auto badge = make_launcher_badge("app.pelikord.desktop");
  badge->set_count(2);
  badge->set_count(std::nullopt);
  ASSERT_TRUE(testing::wait_until([&] { return listener.heard.size() == 2; }));
  EXPECT_EQ(listener.heard[0],
            "application://app.pelikord.desktop.desktop {'count': <int64 2>, 'count-visible': <true>}");
  EXPECT_EQ(listener.heard[1], "application://app.pelikord.desktop.desktop {'count-visible': <false>}");
}

}  // namespace
}  // namespace pk::desktop
