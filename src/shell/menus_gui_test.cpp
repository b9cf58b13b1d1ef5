// The shell's menus on the real toolkit: the tray menu as a desktop's tray host reads and clicks it
// over D-Bus (a stand-in host on the test's private session bus), the tray without any host, and
// the application menu's accelerators in the main window with a change of language.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "backend/resources_test_support.h"
#include "backend/system_json.h"
#include "config/assets.h"
#include "core/i18n.h"
#include "desktop/main_window_gtk.h"
#include "desktop/menu_bar_gtk.h"
#include "desktop/toolkit.h"
#include "desktop/tray_test_support.h"
#include "platform/testing/test_paths.h"
#include "shell/menu.h"
#include "shell/shell_test_support.h"
#include "shell/tray.h"
#include "shell/tray_icon.h"
#include "shell/tray_mark.h"

namespace pk::shell {
namespace {

using desktop::testing::entry_id;
using desktop::testing::FakeTrayHost;
using desktop::testing::item_property;
using desktop::testing::layout_lines;
using desktop::testing::menu_layout;
using desktop::testing::wait_until;
using testing::Calls;
using ::testing::ElementsAre;
using testing::ShellSandbox;

// A key press event as the display sends it to the window; true when something handled it.
bool key_press(GtkWindow* window, guint keyval, GdkModifierType state) {
  // A press event carries a physical key as well as a keyval, so the keyval is looked up in the
  // display's keymap first. A keyval that no key of the layout gives ends in false, just as a
  // press nobody handled.
  GdkKeymapKey* keys = nullptr;
  gint n = 0;
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
  if (!gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(display), keyval, &keys, &n) || n == 0)
    return false;
  GdkEvent* event = gdk_event_new(GDK_KEY_PRESS);
  // The event owns its window: gdk_event_free drops one reference, so one is taken here. Without
  // it the main window's GdkWindow would lose a reference that belongs to the widget.
  event->key.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(GTK_WIDGET(window))));
  event->key.keyval = keyval;
  event->key.state = state;
  event->key.hardware_keycode = static_cast<guint16>(keys[0].keycode);
  event->key.group = static_cast<guint8>(keys[0].group);
  event->key.time = GDK_CURRENT_TIME;
  // GTK expects an input event to name its device and warns about one that doesn't, so the seat's
  // keyboard is filled in.
  gdk_event_set_device(event, gdk_seat_get_keyboard(gdk_display_get_default_seat(display)));
  g_free(keys);
  // The event goes to the window widget, whose own key handler chooses between the menu's
  // accelerators and the focused child. That order is what the last test checks with this
  // function.
  const gboolean handled = gtk_widget_event(GTK_WIDGET(window), event);
  gdk_event_free(event);
  return handled != FALSE;
}

// The language is shared by the whole process, so it is put back to Russian both before and after
// each test: a test that stops halfway through its English part doesn't change the texts the next
// one expects.
class MenusGui : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(desktop::init_toolkit()) << "no display";
    load_translations(pk::testing::fake_backend_app_dir());
  }
  void SetUp() override { set_language("ru"); }
  void TearDown() override { set_language("ru"); }

  // The tray built by the shell on the toolkit, stored as the setup step stores it.
  void build(ShellSandbox& s) {
    auto built = build_tray(s.core);
    ASSERT_TRUE(built.has_value()) << built.error();
    // The setters under test are given only the core, so the tray has to be stored there before
    // they are called.
    s.core->menus->tray.set(*built);
  }

  // A click travels over D-Bus and is acted on later, so the window's recorded calls are polled.
  // The match may be anywhere in the list: an earlier call of the same name would satisfy it too.
  bool window_got(ShellSandbox& s, const std::string& call) {
    return wait_until([&] {
      const Calls calls = s.window->calls();
      return std::find(calls.begin(), calls.end(), call) != calls.end();
    });
  }
};

// One tray is taken through its whole life, and the order matters: the update offer adds a row
// that later layouts count on, the language changes once both texts are set, and quitting comes
// last because it takes the icon away.
TEST_F(MenusGui, TheTrayHostReadsTheShellsMenuAndItsClicksAct) {
  FakeTrayHost host;
  ASSERT_TRUE(host.ready());
  backend::test_support::FakeMachine machine;
  ShellSandbox s(default_prefs(), nullptr, nullptr, nullptr, machine.monitor());
  // A short gap between samples lets the resources line get its figures well within the polling
  // wait.
  s.core->backend->timings.resources_resample_gap = std::chrono::milliseconds(10);
  build(s);
  const auto item = host.wait_for_item();
  ASSERT_TRUE(item.has_value()) << "the tray never registered with the host";

  EXPECT_EQ(item_property(*item, "Id"), "app.pelikord.desktop");
  EXPECT_EQ(item_property(*item, "Title"), "Pelikord");
  EXPECT_EQ(item_property(*item, "IconAccessibleDesc"), "Pelikord");
  EXPECT_EQ(item_property(*item, "Status"), "Active");
  const auto shown = desktop::testing::shown_icon(*item);
  ASSERT_TRUE(shown.has_value());
  // The expected picture is drawn for the idle state, so this holds only while nothing has moved
  // the tray out of it.
  EXPECT_EQ(shown->pixels, tray_picture(tray_icon_image(), backend::TrayState::idle).pixels);
  // In these lines "(off)" marks an entry that can't be clicked and "--" a separator. The layout
  // is kept because the first two clicks look up their entry ids in it by text.
  auto layout = menu_layout(*item);
  EXPECT_THAT(layout_lines(layout),
              ElementsAre("Pelikord 0.10.0 (off)", "Запускаю… (off)", "Считаю ресурсы… (off)", "--",
                          "Пауза забора (off)", "Открыть Pelikord", "Настройки…", "--", "Выйти"));

  // The menu about to open refreshes the resources line.
  desktop::testing::menu_about_to_show(*item);
  EXPECT_TRUE(wait_until([&] {
    const Calls lines = layout_lines(menu_layout(*item));
    // The size is checked before the index, since a layout read halfway may be shorter. Only the
    // start and the end of the line are compared, as the figures between them are measured.
    return lines.size() == 9 && lines[2].starts_with("Модель") && lines[2].ends_with("% (off)");
  })) << ::testing::PrintToString(layout_lines(menu_layout(*item)));

  desktop::testing::click_menu_entry(*item, entry_id(layout, "Открыть Pelikord"));
  EXPECT_TRUE(window_got(s, "present"));
  desktop::testing::click_menu_entry(*item, entry_id(layout, "Настройки…"));
  // The back end isn't ready in the sandbox, so the route stays pending and can be read from the
  // run state.
  EXPECT_TRUE(wait_until([&] { return s.core->run.pending_route() == "/app/settings"; }));

  // Texts that change, from another thread as the status loop and the update flow change them.
  std::thread([&] {
    set_tray_status(*s.core, [] { return std::string("Разбираю почту"); });
    set_tray_update_offer(*s.core, "1.3");
  }).join();
  EXPECT_TRUE(wait_until([&] {
    const Calls lines = layout_lines(menu_layout(*item));
    // The offer adds a tenth line at index 7, after the settings entry (6) and before the second
    // separator, which moves to 8, with the quit entry at 9.
    return lines.size() == 10 && lines[1] == "Разбираю почту (off)" && lines[7] == "Доступна версия 1.3 — подробнее";
  })) << ::testing::PrintToString(layout_lines(menu_layout(*item)));
  // The layout is read again because the update entry wasn't in the earlier one and so had no id
  // there.
  layout = menu_layout(*item);
  desktop::testing::click_menu_entry(*item, entry_id(layout, "Доступна версия 1.3 — подробнее"));
  EXPECT_TRUE(wait_until([&] { return s.core->run.pending_route() == "/app/update"; }));

  // A change of language retitles the tray in place.
  set_language("en");
  retitle_tray(*s.core);
  // The expected line is made after the switch to English and from the core's own monitor, so both
  // its wording and its figures can match the tray's. The status stays Russian below because its
  // function returns a fixed string.
  const std::string english_resources = backend::resources_line(backend::resource_snapshot(*s.core->monitor)) + " (off)";
  EXPECT_TRUE(wait_until([&] {
    return layout_lines(menu_layout(*item)) == Calls{"Pelikord 0.10.0 (off)",
                                                     "Разбираю почту (off)",
                                                     english_resources,
                                                     "--",
                                                     "Pause fetching (off)",
                                                     "Open Pelikord",
                                                     "Settings…",
                                                     "Доступна версия 1.3 — подробнее",
                                                     "--",
                                                     "Quit"};
  })) << ::testing::PrintToString(layout_lines(menu_layout(*item)));

  // Quit from the tray: the icon leaves the tray and the window hides.
  layout = menu_layout(*item);
  desktop::testing::click_menu_entry(*item, entry_id(layout, "Quit"));
  EXPECT_TRUE(window_got(s, "hide"));
  EXPECT_TRUE(wait_until([&] { return item_property(*item, "Status") == "Passive"; }));
  // The exit may be allowed only after the icon has gone, so it is polled as well and not read
  // once.
  EXPECT_TRUE(testing::wait_until([&] { return s.core->run.exit_allowed(); }));
}

TEST_F(MenusGui, WithoutATrayHostTheTrayIsBuiltAndItsSettersWork) {
  ShellSandbox s;
  build(s);
  set_tray_status(*s.core, [] { return std::string("Разбираю почту"); });
  set_tray_update_offer(*s.core, "2.0");
  set_tray_visible(*s.core, false);
  // The main loop gets 50 ms to carry out whatever the setters left for it before the entries are
  // read.
  desktop::pump_main_loop_for_ms(50);
  // With no host to ask over the bus, the entries come from the tray icon itself. The positions
  // are those of the first test: status at 1, the update offer at 7 of 10.
  const auto entries = s.handles()->tray_icon->entries();
  ASSERT_EQ(entries.size(), 10u);
  EXPECT_EQ(entries[1].text, "Разбираю почту");
  EXPECT_EQ(entries[7].id, "update");
}

TEST_F(MenusGui, TheApplicationMenuAnswersItsAcceleratorsAndIsReplacedOnALanguageChange) {
  desktop::MainWindowSpec spec;
  spec.title = "Pelikord";
  spec.width = 800;
  spec.height = 600;
  spec.first_url = std::string(config::kStartPageUrl);
  auto built = desktop::build_main_window(std::move(spec));
  ASSERT_TRUE(built.has_value()) << built.error();
  std::shared_ptr<desktop::MainWindow> window = std::move(*built);
  window->show();  // keys reach only a window on the screen
  // The sandbox lends its layout, log and back end to a second core that has the real window. It
  // is declared before that core, so the temporary directory with the preferences file outlasts
  // the test's own hold on it.
  ShellSandbox base;
  auto core = std::make_shared<Core>(CoreParts{
      .main_window = window,
      .layout = base.core->layout,
      .log = base.core->log,
      .backend = base.core->backend,
      .prefs_store = PrefsStore(base.tmp.path() / "app-prefs.json", PrefsFile{}),
  });
  auto bar = desktop::make_menu_bar(*window);
  ASSERT_TRUE(bar.has_value()) << bar.error();
  ASSERT_TRUE(build_app_menu(core, **bar).has_value());
  GtkWindow* gtk_window = desktop::gtk_window_of(*window);
  // This asks the window's accelerator groups directly, whatever has the focus, and is false when
  // no accelerator is bound to the key. True means that one was found, even if its action then
  // does nothing.
  auto press = [&](guint key, GdkModifierType mods) {
    return gtk_accel_groups_activate(G_OBJECT(gtk_window), key, mods) != FALSE;
  };
  auto top_titles = [&] {
    Calls out;
    GList* items = gtk_container_get_children(GTK_CONTAINER(desktop::menu_bar_widget_of(**bar)));
    for (GList* l = items; l != nullptr; l = l->next) out.push_back(gtk_menu_item_get_label(GTK_MENU_ITEM(l->data)));
    // The list is the caller's to free, but the items in it still belong to the menu bar.
    g_list_free(items);
    return out;
  };
  EXPECT_THAT(top_titles(), ElementsAre("Файл", "Вид", "Справка"));

  // Before the back end is ready: the route waits and the window comes forward.
  ASSERT_TRUE(press(GDK_KEY_3, GDK_CONTROL_MASK));
  EXPECT_EQ(core->run.pending_route(), "/?view=facts");
  EXPECT_TRUE(core->run.window_shown());
  // Reload and search act only on the back end's pages: on the start page nothing happens.
  WebKitWebView* view = desktop::web_view_of(*window);
  // The first load must be over before the keys are pressed; otherwise it could be taken for a
  // reload in the checks that follow.
  ASSERT_TRUE(
      wait_until([&] { return webkit_web_view_get_uri(view) != nullptr && !webkit_web_view_is_loading(view); }));
  // Copied into a string, because the view owns the returned text and may replace it on a
  // navigation.
  const std::string start_uri = webkit_web_view_get_uri(desktop::web_view_of(*window));
  ASSERT_TRUE(press(GDK_KEY_F5, GdkModifierType(0)));
  ASSERT_TRUE(press(GDK_KEY_k, GDK_CONTROL_MASK));
  // A load started by mistake gets 100 ms to show itself in the address or the loading state.
  desktop::pump_main_loop_for_ms(100);
  EXPECT_EQ(webkit_web_view_get_uri(desktop::web_view_of(*window)), start_uri);
  EXPECT_FALSE(webkit_web_view_is_loading(desktop::web_view_of(*window)));

  set_language("en");
  // The same bar is refilled, so its titles are read afresh and an accelerator is tried after each
  // change, there and back: the new items must bring their keys with them.
  rebuild_menus_for_language(core, **bar);
  EXPECT_THAT(top_titles(), ElementsAre("File", "View", "Help"));
  ASSERT_TRUE(press(GDK_KEY_comma, GDK_CONTROL_MASK));
  EXPECT_EQ(core->run.pending_route(), "/app/settings");
  set_language("ru");
  rebuild_menus_for_language(core, **bar);
  EXPECT_THAT(top_titles(), ElementsAre("Файл", "Вид", "Справка"));
  ASSERT_TRUE(press(GDK_KEY_8, GDK_CONTROL_MASK));
  EXPECT_EQ(core->run.pending_route(), "/money");
  // A key pressed while the page has the focus reaches the menu first.
  gtk_widget_grab_focus(GTK_WIDGET(view));
  EXPECT_TRUE(key_press(gtk_window, GDK_KEY_5, GDK_CONTROL_MASK));
  EXPECT_EQ(core->run.pending_route(), "/profile");
  EXPECT_FALSE(press(GDK_KEY_9, GDK_CONTROL_MASK));  // no such accelerator
}

}  // namespace
}  // namespace pk::shell
