/*
 * Builds the tray on a recording toolkit and checks what its menu, setters, pointer events and
 * clicks do to the recorded entries, the window and the run state. The handles registered in the
 * core are the shared state: the setters find the tray through them, and they keep the pause
 * state, the drawn mark and whether the update entry is in the menu. The pause tests send real
 * commands to a fake back end and read its journal. Since the language is global, tests that
 * depend on it set it before the tray is built and restore it before they compare.
 */
#include "platform/testing/test_paths.h"
#include "shell/tray.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

#include "backend/backend_test_support.h"
#include "backend/resources_test_support.h"
#include "backend/status_loop.h"
#include "backend/system_json.h"
#include "core/i18n.h"
#include "shell/menu.h"
#include "shell/shell_test_support.h"
#include "shell/tray_icon.h"
#include "shell/tray_mark.h"

namespace pk::shell {
namespace {

using desktop::MenuEntry;
using desktop::MenuEntryKind;
using desktop::TrayIconEvent;
using testing::Calls;
using ::testing::ElementsAre;
using testing::ShellSandbox;

// "id text" per entry ("--" for a separator), " off" for a disabled one.
Calls lines(const std::vector<MenuEntry>& entries) {
  Calls out;
  for (const auto& e : entries)
    out.push_back(e.kind == MenuEntryKind::separator ? "--" : e.id + " " + e.text + (e.enabled ? "" : " off"));
  return out;
}

TEST(BuildTray, TheMenuInOrderTheUpdateEntryAsideOurPictureAndTheTooltip) {
  set_language("ru");
  ShellSandbox s;
  auto& tray = s.with_tray();
  EXPECT_THAT(
      lines(tray.entries()),
      ElementsAre("version Pelikord 0.10.0 off", "status Запускаю… off", "resources Считаю ресурсы… off", "--",
                  "pause Пауза забора off", "open Открыть Pelikord", "tray_settings Настройки…", "--", "quit Выйти"));
  // The update entry is made together with the menu but kept out of it, so that an offer only has
  // to insert it.
  ASSERT_EQ(tray.spec().detached.size(), 1u);
  EXPECT_EQ(lines(tray.spec().detached), Calls{"update Доступна новая версия — подробнее"});
  EXPECT_EQ(tray.spec().id, "app.pelikord.desktop");
  EXPECT_EQ(tray.spec().tooltip, "Pelikord");
  EXPECT_EQ(tray.icon().pixels, tray_picture(tray_icon_image(), backend::TrayState::idle).pixels);
  EXPECT_TRUE(tray.visible());

  const auto h = s.handles();
  EXPECT_EQ(h->default_image.pixels, tray_icon_image().pixels);
  // The base picture is the one the marks are drawn on. It starts equal to the default and is kept
  // apart from it, so that a holiday picture can take its place and the ordinary one can come
  // back.
  EXPECT_EQ(h->base_image.pixels, h->default_image.pixels);
  // The idle picture was put there by the build itself; the record of the drawn state still says
  // that there is none.
  EXPECT_EQ(h->drawn_state, kNoTrayStateDrawn);
  EXPECT_FALSE(h->update_inserted.load());
  EXPECT_FALSE(h->pause_busy.load());
  EXPECT_EQ(h->pause_state.get(), std::nullopt);
}

TEST(BuildTray, WithTheIconSwitchedOffTheTrayIsBuiltHiddenAndShowsLater) {
  Prefs prefs = default_prefs();
  prefs.menubar_icon = false;
  ShellSandbox s(prefs);
  // The factory fills this pointer when build_tray calls it, so it is usable only after that.
  std::shared_ptr<desktop::RecordingTray> made;
  auto built = build_tray(s.core, desktop::make_recording_tray(&made));
  ASSERT_TRUE(built.has_value());
  EXPECT_FALSE(made->visible());
  EXPECT_EQ(made->entries().size(), 9u);
  // build_tray returns the handles without registering them. The setter looks them up in the core,
  // so they have to be stored there before it is called.
  s.core->menus->tray.set(*built);
  set_tray_visible(*s.core, true);
  EXPECT_TRUE(made->visible());
}

TEST(BuildTray, TheToolkitsErrorComesBack) {
  ShellSandbox s;
  std::shared_ptr<desktop::RecordingTray> made;
  // The second argument makes the factory fail with this text, which build_tray passes on
  // unchanged.
  const auto built = build_tray(s.core, desktop::make_recording_tray(&made, "no tray here"));
  ASSERT_FALSE(built.has_value());
  EXPECT_EQ(built.error(), "no tray here");
}

// Status, resource and update code may call these before there is a tray. Each must return without
// an effect, and none may create the handles, which are still null at the end.
TEST(TraySetters, BeforeTheTrayExistsNothingHappens) {
  ShellSandbox s;
  set_tray_status(*s.core, [] { return std::string("Разбираю почту"); });
  set_tray_resources(*s.core, [] { return std::string("Модель не запущена · процессор 0%"); });
  set_tray_update_offer(*s.core, "1.2");
  set_tray_update_progress(*s.core, "Скачиваю обновление…");
  set_tray_visible(*s.core, false);
  retitle_tray(*s.core);
  toggle_pause_from_tray(s.core);
  EXPECT_EQ(s.handles(), nullptr);
}

TEST(TraySetters, TheUpdateEntryComesInOnceAtItsPlaceAndGoesOnce) {
  set_language("ru");
  ShellSandbox s;
  auto& tray = s.with_tray();
  set_tray_update_offer(*s.core, std::nullopt);  // never offered: nothing
  EXPECT_TRUE(tray.take_calls().empty());

  set_tray_update_offer(*s.core, "1.2");
  set_tray_update_offer(*s.core, "1.3");
  // The first offer sets the text, enables the entry and inserts it at index 7, between the
  // settings and the separator before quit. The second finds it already in the menu and only
  // rewrites it, so there is one insert for two offers.
  EXPECT_THAT(tray.take_calls(),
              ElementsAre("text update Доступна версия 1.2 — подробнее", "enabled update 1", "insert update 7",
                          "text update Доступна версия 1.3 — подробнее", "enabled update 1"));
  EXPECT_EQ(lines(tray.entries()).at(7), "update Доступна версия 1.3 — подробнее");
  EXPECT_EQ(lines(tray.entries()).at(6), "tray_settings Настройки…");
  EXPECT_EQ(lines(tray.entries()).at(8), "--");

  set_tray_update_progress(*s.core, "Ставлю обновление…");
  EXPECT_EQ(lines(tray.entries()).at(7), "update Ставлю обновление… off");

  set_tray_update_offer(*s.core, std::nullopt);
  set_tray_update_offer(*s.core, std::nullopt);
  // The first two calls come from the progress text above. The offer is then withdrawn twice, but
  // there is one remove, and the menu is back to its nine entries.
  EXPECT_THAT(tray.take_calls(), ElementsAre("text update Ставлю обновление…", "enabled update 0", "remove update"));
  EXPECT_EQ(tray.entries().size(), 9u);
}

TEST(TraySetters, ProgressWhileNothingIsOfferedChangesOnlyTheHiddenEntry) {
  ShellSandbox s;
  auto& tray = s.with_tray();
  // The entry is written and disabled while it is outside the menu. The offer that follows has to
  // set the text and enable it again, or it would come in with the progress text and greyed out.
  set_tray_update_progress(*s.core, "Скачиваю обновление…");
  EXPECT_EQ(tray.entries().size(), 9u);
  set_tray_update_offer(*s.core, "2.0");
  EXPECT_EQ(lines(tray.entries()).at(7), "update Доступна версия 2.0 — подробнее");
}

TEST(TraySetters, StatusAndVisibilityFromAnotherThread) {
  ShellSandbox s;
  auto& tray = s.with_tray();
  // The thread is joined before the calls are read, so all three are there, in the order in which
  // they were made.
  std::thread([&] {
    set_tray_status(*s.core, [] { return std::string("Разбираю почту: 3 из 10"); });
    set_tray_resources(*s.core, [] { return std::string("Модель не запущена · процессор 2%"); });
    set_tray_visible(*s.core, false);
  }).join();
  EXPECT_THAT(tray.take_calls(), ElementsAre("text status Разбираю почту: 3 из 10",
                                             "text resources Модель не запущена · процессор 2%", "visible 0"));
}

TEST(TrayRetitle, ALanguageChangeRedrawsTheLinesAndTheTooltipAtOnceWithNumbersAsTheLanguageWritesThem) {
  load_translations(pk::testing::fake_backend_app_dir());
  set_language("ru");
  ShellSandbox s;
  auto& tray = s.with_tray();
  const auto h = s.handles();
  backend::Status status;
  status.percent = 40;
  status.pending = 12;
  // The setter takes a function and not a finished text, so that a retitle can call it again in
  // the new language. The status is captured by value, as the function is kept for later.
  set_tray_status(*s.core, [status] { return backend::status_text(status, std::nullopt); });
  backend::ResourceSample sample;
  // 2458 comes out as 2.4 GB, which is 2458 / 1024 = 2.40; a division by 1000 would round to 2.5.
  // The 12.4 of the processor is shown as 12.
  sample.ollama = {0, 2458, true};
  sample.combined_cpu = 12.4;
  set_tray_resources(*s.core, [sample] { return backend::resources_line(sample); });
  refresh_tray(*h, backend::TrayState::working);
  EXPECT_THAT(tray.take_calls(), ::testing::IsSupersetOf({"text status Разобрано 40% · в очереди 12",
                                                          "text resources Модель: 2,4 ГБ · процессор 12%",
                                                          "tooltip Pelikord — разбирает почту"}));

  // No status cycle in between: the change alone redraws them.
  ASSERT_TRUE(set_language("en"));
  retitle_tray(*s.core);
  const Calls english = tray.take_calls();
  set_language("uk");
  retitle_tray(*s.core);
  const Calls ukrainian = tray.take_calls();
  // The language goes back before the checks, so that a failing one does not leave another
  // language to the tests after it.
  set_language("ru");
  EXPECT_THAT(english, ::testing::IsSupersetOf({"text status 40% analysed · 12 queued",
                                                "text resources Model: 2.4 GB · CPU 12%",
                                                "tooltip Pelikord — analysing mail", "text quit Quit"}));
  EXPECT_THAT(ukrainian, ::testing::Contains(::testing::StartsWith("text resources ")));
  // Only the number is checked here, since the point is the decimal comma: 2,4 and not 2.4.
  for (const auto& call : ukrainian) {
    if (call.starts_with("text resources ")) {
      EXPECT_NE(call.find("2,4"), std::string::npos) << call;
    }
  }

  // Before any line was set, the lines of the new menu are the ones it was made with.
  ShellSandbox fresh;
  auto& new_tray = fresh.with_tray();
  ASSERT_TRUE(set_language("en"));
  retitle_tray(*fresh.core);
  const Calls fresh_english = new_tray.take_calls();
  set_language("ru");
  EXPECT_THAT(fresh_english, ::testing::IsSupersetOf({"text status Starting…", "text resources Measuring resources…"}));
  // No state has been drawn on this tray, so a retitle has no tooltip to write. The RetitleTray
  // test below sets a drawn state first and does get one.
  EXPECT_THAT(fresh_english, ::testing::Not(::testing::Contains(::testing::StartsWith("tooltip "))));
}

TEST(TrayIconEvents, AClickOrThePointerEnteringAsksForFreshResourcesNothingElseDoes) {
  set_language("ru");
  backend::test_support::FakeMachine machine;
  ShellSandbox s(default_prefs(), nullptr, nullptr, nullptr, machine.monitor());
  s.core->backend->timings.resources_resample_gap = std::chrono::milliseconds(10);
  auto& tray = s.with_tray();
  // The events that must do nothing come first, while no refresh has run yet, so that a line or a
  // running refresh can only be their doing.
  for (auto e : {TrayIconEvent::double_click, TrayIconEvent::move, TrayIconEvent::leave}) tray.icon_event(e);
  EXPECT_FALSE(backend::resources_refresh_running());
  EXPECT_TRUE(tray.take_calls().empty());
  // Each refresh writes the resources line once.
  Calls lines_shown;
  // Reading the calls clears them, so the resource lines are collected in lines_shown and the
  // count only grows from one poll to the next.
  const auto shown = [&] {
    for (auto& call : tray.take_calls())
      if (call.starts_with("text resources ")) lines_shown.push_back(call);
    return lines_shown.size();
  };
  for (auto e : {TrayIconEvent::click, TrayIconEvent::enter}) {
    const std::size_t before = shown();
    tray.icon_event(e);
    ASSERT_TRUE(testing::wait_until([&] { return shown() == before + 1; }));
    // The line can appear before the refresh has ended. The next event waits for the end, so that
    // it does not fall into a refresh that still runs.
    ASSERT_TRUE(testing::wait_until([] { return !backend::resources_refresh_running(); }));
  }
  EXPECT_THAT(lines_shown, ::testing::Each(::testing::HasSubstr("процессор")));
  EXPECT_TRUE(s.window->calls().empty());  // no tray event opens the window
}

// The pause item on the fake back end, whose journal has each pause command it was given.
class PauseToggle : public ::testing::Test {
 protected:
  void SetUp() override { s.with_tray(); }
  // A pause command may still be running when the test body ends, and it uses the members below.
  // They are destroyed after TearDown, so this waits for it.
  void TearDown() override { EXPECT_TRUE(wait_idle()); }

  std::vector<std::string> asked() {
    std::vector<std::string> out;
    for (const auto& e : fixtures::journal_events(b.data, "pause")) out.push_back(e["arg"]);
    return out;
  }
  // The count must match exactly: one command too many makes the wait run out and fail instead of
  // passing.
  bool wait_asked(std::size_t n) {
    return testing::wait_until([&] { return asked().size() == n; });
  }
  bool wait_idle() {
    return testing::wait_until([&] { return !s.handles()->pause_busy.load(); });
  }

  // Declared before the shell sandbox, which takes its backend from it; it is therefore also
  // destroyed after it.
  backend::test_support::BackendSandbox b;
  ShellSandbox s{default_prefs(), nullptr, b.backend};
};

TEST_F(PauseToggle, BeforeAnyStatusAClickAsksForPauseAndASecondClickMeanwhileDoesNothing) {
  // The command takes long enough for the second click to come while it runs.
  fixtures::write_scenario(b.data, {{"pause", {{"sleepMs", 2000}}}});
  s.tray->click("pause");
  ASSERT_TRUE(wait_asked(1));
  // The journal already has the command while it still sleeps, so the flag must be up at this
  // moment.
  EXPECT_TRUE(s.handles()->pause_busy.load());
  s.tray->click("pause");
  EXPECT_THAT(s.tray->take_calls(), ElementsAre("enabled pause 0"));
  ASSERT_TRUE(wait_idle());
  // Checked only after the toggle has ended: a second click that was queued and not dropped would
  // show up as another command. With no status known, the click counts as a wish to pause.
  EXPECT_THAT(asked(), ElementsAre("on"));
}

TEST_F(PauseToggle, WhenPausedTheClickAsksToResumeAndWhenRunningToPause) {
  s.handles()->pause_state.set(true);
  on_menu_event(s.core, "pause");
  ASSERT_TRUE(wait_asked(1));
  ASSERT_TRUE(wait_idle());
  // Set by hand, so that the second click does not depend on what the first command left behind.
  // The wait before it is needed because a click during a running toggle is ignored.
  s.handles()->pause_state.set(false);
  on_menu_event(s.core, "pause");
  ASSERT_TRUE(wait_asked(2));
  EXPECT_THAT(asked(), ElementsAre("off", "on"));
}

TEST(TrayClicks, OpenSettingsUpdateAndQuitDoWhatTheySay) {
  ShellSandbox s;
  auto& tray = s.with_tray();
  tray.click("open");
  EXPECT_EQ(s.window->take_calls(), Calls{"present"});
  tray.click("tray_settings");
  EXPECT_EQ(s.core->run.pending_route(), "/app/settings");
  tray.click("update");
  EXPECT_EQ(s.core->run.pending_route(), "/app/update");
  // Drops what the two routes did to the window, so that the next check has only the calls of the
  // quit.
  s.window->take_calls();
  tray.click("quit");
  EXPECT_TRUE(s.core->run.quit_started());
  EXPECT_EQ(s.window->take_calls(), Calls{"hide"});
  EXPECT_FALSE(tray.visible());
  // The window and the tray are hidden at once, but the permission to exit comes later, so it is
  // waited for.
  EXPECT_TRUE(testing::wait_until([&] { return s.core->run.exit_allowed(); }));
}

TEST(RetitleTray, TheChangingTextsFollowTheLanguageAndTheMarkIsRedrawn) {
  load_translations(pk::testing::fake_backend_app_dir());
  set_language("ru");
  ShellSandbox s;
  auto& tray = s.with_tray();
  s.handles()->pause_state.set(true);
  // Set by hand to stand for a mark that is already drawn. The retitle needs it to write the
  // tooltip and must leave the value as it is.
  s.handles()->drawn_state = 1;
  set_language("en");
  retitle_tray(*s.core);
  set_language("ru");
  EXPECT_THAT(lines(tray.entries()), ElementsAre("version Pelikord 0.10.0 off", "status Starting… off",
                                                 "resources Measuring resources… off", "--", "pause Resume fetching off",
                                                 "open Open Pelikord", "tray_settings Settings…", "--", "quit Quit"));
  // The update entry is outside the menu here, yet its general text is translated too, so that it
  // is right when it comes in.
  EXPECT_THAT(tray.take_calls(), ::testing::IsSupersetOf({"text update A new version is available — details",
                                                          "tooltip Pelikord"}));
  EXPECT_EQ(s.handles()->drawn_state, 1);

  // An offered update keeps its text; a running fetch shows the pause text.
  set_tray_update_offer(*s.core, "1.3");
  s.handles()->pause_state.set(false);
  // The offer above wrote a text for the update entry itself, which the loop at the end would take
  // for one from the retitle.
  tray.take_calls();
  set_language("uk");
  retitle_tray(*s.core);
  set_language("ru");
  const Calls calls = tray.take_calls();
  EXPECT_THAT(calls, ::testing::Contains("text pause Пауза отримання"));
  for (const auto& c : calls) EXPECT_FALSE(c.starts_with("text update")) << c;
}

}  // namespace
}  // namespace pk::shell
