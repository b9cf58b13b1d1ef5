// Stages reported while the start page is still loading: the back end's start can fail before the
// page exists, and what it reports then must still reach the page.
#include <gtest/gtest.h>

#include <thread>

#include "backend/start_page.h"
#include "config/assets.h"
#include "desktop/gui_test_support.h"
#include "desktop/main_window_gtk.h"
#include "desktop/toolkit.h"
#include "platform/testing/temp_dir.h"
#include "shell/window.h"

namespace pk::shell {
namespace {

using desktop::testing::wait_for_js;

constexpr const char* kEarlyStageShown =
    "document.readyState === 'complete' && typeof window.pkStage === 'function' ? "
    "document.getElementById('stage-text').textContent + '|' + "
    "document.getElementById('stage').classList.contains('error') + '|' + "
    "(document.getElementById('work-note').textContent !== '') : 'loading'";

TEST(EarlyStartPageStages, CallsMadeBeforeThePageHasLoadedAreAppliedInOrderOnceItHas) {
  ASSERT_TRUE(desktop::init_toolkit()) << "no display";
  pk::testing::TempDir tmp{"pk-early-stage-gui"};
  MainWindowOptions options;
  options.layout = DataLayout(tmp.path());
  options.isolated = true;
  options.address = std::make_shared<backend::BackendAddress>(4123);
  options.args = {"/usr/bin/pelikord"};
  auto created = create_main_window(options);
  ASSERT_TRUE(created.has_value()) << created.error();
  desktop::MainWindow* window = created->window.get();

  // Straight after the window is built, the page has only been asked for; one call comes from
  // another thread, as the start thread makes them.
  backend::report_stage(window, "Готовлю базу…", backend::kStageWork);
  backend::report_work(window, nlohmann::json{{"quitting", "Закончу обновление и сразу закроюсь."}});
  std::thread([window] {
    backend::report_stage(window, "Pelikord не запустился: \"нет\" \\ back end", backend::kStageError);
  }).join();

  const std::string expected = "\"Pelikord не запустился: \\\"нет\\\" \\\\ back end|true|true\"";
  EXPECT_EQ(wait_for_js(desktop::web_view_of(*window), kEarlyStageShown, expected), expected);
  EXPECT_TRUE(window->is_visible()) << "an error stage shows the window";

  // Once the page is there, a call takes effect at once.
  backend::report_stage(window, "Запускаю…", backend::kStageWork);
  const std::string later = "\"Запускаю…|false|true\"";
  EXPECT_EQ(wait_for_js(desktop::web_view_of(*window), kEarlyStageShown, later), later);
}

}  // namespace
}  // namespace pk::shell
