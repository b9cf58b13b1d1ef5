/*
 * Checks how theme names are read and which window calls they lead to, in which order. Each window
 * test sets what the recording window reports or refuses, runs apply_theme, and compares the calls
 * noted as text. Colours appear there as RGBA in hexadecimal.
 */
#include "shell/theme.h"

#include <gtest/gtest.h>

#include "desktop/recording_main_window.h"
#include "shell/glass.h"

namespace pk::shell {
namespace {

using desktop::RecordingMainWindow;
using Calls = std::vector<std::string>;

TEST(Theme, FromName) {
  EXPECT_EQ(theme_from_name("light"), WindowTheme::light);
  EXPECT_EQ(theme_from_name("dark"), WindowTheme::dark);
  // The match is exact: a capital letter or a leading space is enough to lose it. The streamed
  // name tells which entry failed.
  for (const char* other : {"", "auto", "Dark", "LIGHT", " dark", "system"})
    EXPECT_EQ(theme_from_name(other), WindowTheme::system) << other;
}

// googletest builds a new fixture for each test, so no recorded call or changed setting carries
// over.
class ApplyTheme : public ::testing::Test {
 protected:
  RecordingMainWindow window;
};

TEST_F(ApplyTheme, OpaqueBackgroundOfTheLook) {
  apply_theme(&window, "light");
  EXPECT_EQ(window.take_calls(), (Calls{"theme light", "background F5F6F8FF", "view_background F5F6F8FF"}));
  apply_theme(&window, "dark");
  // Only the dark calls are expected, as the earlier take_calls already took the light ones.
  EXPECT_EQ(window.take_calls(), (Calls{"theme dark", "background 0D0E11FF", "view_background 0D0E11FF"}));

  // Following the system: the window's own answer decides; no answer counts as dark.
  window.reported_theme = WindowTheme::light;
  apply_theme(&window, "auto");
  EXPECT_EQ(window.take_calls(), (Calls{"theme system", "background F5F6F8FF", "view_background F5F6F8FF"}));
  window.reported_theme = WindowTheme::dark;
  apply_theme(&window, "Dark");
  EXPECT_EQ(window.take_calls(), (Calls{"theme system", "background 0D0E11FF", "view_background 0D0E11FF"}));
  window.reported_theme = std::nullopt;
  apply_theme(&window, "");
  EXPECT_EQ(window.take_calls(), (Calls{"theme system", "background 0D0E11FF", "view_background 0D0E11FF"}));
}

TEST_F(ApplyTheme, TheViewFollowsOnlyWhenTheWindowTookTheColour) {
  window.background_works = false;
  apply_theme(&window, "light");
  EXPECT_EQ(window.take_calls(), (Calls{"theme light", "background F5F6F8FF"}));
}

TEST_F(ApplyTheme, GlassIsTransparentAndReappliesTheBackdrop) {
  apply_theme(&window, "dark", /*glass=*/true);
  EXPECT_EQ(window.take_calls(),
            (Calls{"theme dark", "background 00000000", "view_background 00000000", "backdrop dark"}));
  apply_theme(&window, "light", /*glass=*/true);
  EXPECT_EQ(window.take_calls(),
            (Calls{"theme light", "background 00000000", "view_background 00000000", "backdrop light"}));
  // Without an answer from the window the backdrop is still dark, because only a light look
  // selects the light one.
  window.reported_theme = std::nullopt;
  apply_theme(&window, "auto", /*glass=*/true);
  EXPECT_EQ(window.take_calls(),
            (Calls{"theme system", "background 00000000", "view_background 00000000", "backdrop dark"}));
}

}  // namespace
}  // namespace pk::shell
