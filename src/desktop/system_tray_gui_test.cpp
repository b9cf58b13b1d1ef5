// The toolkit's tray as a desktop's tray host sees it over D-Bus, with a stand-in host on the
// test's private session bus; and the tray without any host.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <gtk/gtk.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <thread>

#include "desktop/toolkit.h"
#include "desktop/system_tray.h"
#include "desktop/tray_registration_gtk.h"
#include "desktop/tray_test_support.h"

namespace pk::desktop {
namespace {

using ::testing::ElementsAre;
using testing::FakeTrayHost;
using testing::item_property;
using testing::layout_lines;
using testing::menu_layout;
using testing::shown_icon;
using testing::wait_until;

RgbaImage solid(std::uint32_t size, std::uint8_t alpha) {
  RgbaImage image{size, size, {}};
  for (std::uint32_t i = 0; i < size * size; ++i) image.pixels.insert(image.pixels.end(), {10, 20, 30, alpha});
  return image;
}

MenuEntry tray_item(std::string id, std::string text, bool enabled = true) {
  return MenuEntry{.id = std::move(id), .text = std::move(text), .enabled = enabled};
}

class TrayGui : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(init_toolkit()) << "no display"; }

  TraySpec spec() {
    TraySpec s;
    s.id = id;
    s.icon = solid(36, 200);
    s.tooltip = "Pelikord";
    s.entries = {tray_item("version", "Pelikord 1.0", false), MenuEntry{.kind = MenuEntryKind::separator},
                 tray_item("open", "Открыть"), tray_item("quit", "Выйти")};
    s.detached = {tray_item("update", "Доступна новая версия")};
    s.on_activate = [this](const std::string& id) { activated.push_back(id); };
    s.on_icon_event = [this](TrayIconEvent e) { icon_events.push_back(e); };
    return s;
  }

  // An id of its own for each test's tray: a tray the library left unregistered keeps its item on
  // the bus after the tray is gone (the library holds a reference to it), and the next tray of the
  // same id could not put its item at the same path.
  static inline int trays_made = 0;
  const std::string id = "app.test.desktop" + std::to_string(++trays_made);
  std::vector<std::string> activated;
  std::vector<TrayIconEvent> icon_events;

  // The next registration of this test's tray: such a left-over item registers with every new host.
  std::optional<testing::RegisteredItem> wait_for_own_item(FakeTrayHost& host,
                                                           std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      auto reg = host.wait_for_item(left);
      if (!reg || item_property(*reg, "Id") == id) return reg;
    }
  }
};

TEST_F(TrayGui, TheHostReadsTheItemAndItsMenuAndClicksReachTheHandler) {
  FakeTrayHost host;
  ASSERT_TRUE(host.ready());
  auto tray = make_tray(spec());
  ASSERT_TRUE(tray.has_value()) << tray.error();
  const auto reg = wait_for_own_item(host);
  ASSERT_TRUE(reg.has_value()) << "the tray icon never registered with the host";

  EXPECT_EQ(item_property(*reg, "Id"), id);
  EXPECT_EQ(item_property(*reg, "Status"), "Active");
  EXPECT_EQ(item_property(*reg, "Title"), "Pelikord");
  EXPECT_EQ(item_property(*reg, "IconAccessibleDesc"), "Pelikord");
  const auto icon = shown_icon(*reg);
  ASSERT_TRUE(icon.has_value());
  EXPECT_EQ(icon->pixels, solid(36, 200).pixels);

  auto layout = menu_layout(*reg);
  EXPECT_THAT(layout_lines(layout), ElementsAre("Pelikord 1.0 (off)", "--", "Открыть", "Выйти"));
  EXPECT_TRUE(icon_events.empty());  // nothing was opened yet

  testing::click_menu_entry(*reg, testing::entry_id(layout, "Выйти"));
  EXPECT_TRUE(wait_until([&] { return !activated.empty(); }));
  EXPECT_THAT(activated, ElementsAre("quit"));

  // A host says the menu is about to open in one of two ways; each is a click on the icon.
  testing::menu_about_to_show(*reg);
  EXPECT_TRUE(wait_until([&] { return icon_events.size() == 1; }));
  testing::menu_opened(*reg);
  EXPECT_TRUE(wait_until([&] { return icon_events.size() == 2; }));
  EXPECT_THAT(icon_events, ElementsAre(TrayIconEvent::click, TrayIconEvent::click));

  // The library registered the item itself, so the tray's own look later registers nothing more.
  EXPECT_FALSE(wait_for_own_item(host, std::chrono::seconds(3)).has_value()) << "the item was registered twice";
}

// The tray library can leave its item unregistered (tray_registration_gtk.h); the tray then
// registers it itself, at the path the library exported it on, and the host reads it there.
TEST_F(TrayGui, TheTrayRegistersItsItemAtThePathTheLibraryExportedItOn) {
  FakeTrayHost host;
  auto made = make_tray(spec());
  ASSERT_TRUE(made.has_value()) << made.error();
  const auto reg = wait_for_own_item(host);
  ASSERT_TRUE(reg.has_value());
  EXPECT_EQ(tray_item_path(**made), reg->path);

  std::optional<bool> registered;
  register_tray_item(reg->path, [&](bool r) { registered = r; });
  ASSERT_TRUE(wait_until([&] { return registered.has_value(); }));
  EXPECT_TRUE(*registered);
  const auto again = wait_for_own_item(host);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->bus_name, reg->bus_name);
  EXPECT_EQ(again->path, reg->path);
  EXPECT_EQ(item_property(*again, "Id"), id);
}

// The tray's own registration lasts as long as the watcher that took it: once the desktop's panel
// is gone nobody sees the icon (no XEmbed tray runs here either), so closing the window must not
// count on the tray any more.
TEST_F(TrayGui, AnItemTheTrayRegisteredItselfIsNotShownOnceTheWatcherIsGone) {
  auto host = std::make_unique<FakeTrayHost>();
  ASSERT_TRUE(host->ready());
  auto made = make_tray(spec());
  ASSERT_TRUE(made.has_value()) << made.error();
  ASSERT_TRUE(wait_for_own_item(*host).has_value());
  std::optional<bool> registered;
  register_tray_item(**made, [&](bool r) { registered = r; });
  ASSERT_TRUE(wait_until([&] { return registered.has_value(); }));
  ASSERT_TRUE(*registered);
  EXPECT_TRUE((*made)->shown());

  host.reset();  // the watcher ends and its name goes
  EXPECT_TRUE(wait_until([&] { return !(*made)->shown(); }, std::chrono::seconds(10)))
      << "the tray still counts as shown without a watcher";
}

TEST_F(TrayGui, ChangesFromAnyThreadReachTheHostInOrder) {
  FakeTrayHost host;
  auto made = make_tray(spec());
  ASSERT_TRUE(made.has_value()) << made.error();
  std::shared_ptr<Tray> tray = *made;
  const auto reg = wait_for_own_item(host);
  ASSERT_TRUE(reg.has_value());

  // From another thread: the calls return at once and are carried out by the main loop.
  std::atomic<bool> returned{false};
  std::thread([&] {
    tray->set_text("update", "Доступна версия 1.3");
    tray->insert("update", 2);
    tray->insert("update", 0);  // in the menu already: stays where it is
    tray->set_enabled("open", false);
    tray->set_text("nothing-like-it", "x");
    returned = true;
  }).join();
  EXPECT_TRUE(returned);
  // The model answers at once, the host once the main loop ran.
  EXPECT_EQ(tray->entries().at(2).text, "Доступна версия 1.3");
  const std::vector<std::string> expected{"Pelikord 1.0 (off)", "--", "Доступна версия 1.3", "Открыть (off)", "Выйти"};
  std::vector<std::string> seen;
  EXPECT_TRUE(wait_until([&] { return (seen = layout_lines(menu_layout(*reg))) == expected; }))
      << ::testing::PrintToString(seen);

  // On the main thread right behind queued work: still in call order.
  std::thread([&] { tray->set_text("update", "Ставлю обновление…"); }).join();
  tray->remove("update");
  tray->remove("update");  // out already: nothing
  EXPECT_TRUE(wait_until([&] {
    return layout_lines(menu_layout(*reg)) ==
           std::vector<std::string>{"Pelikord 1.0 (off)", "--", "Открыть (off)", "Выйти"};
  }));
  tray->insert("update", 99);  // past the end: appended, with the text it had
  EXPECT_TRUE(wait_until([&] {
    const auto lines = layout_lines(menu_layout(*reg));
    return !lines.empty() && lines.back() == "Ставлю обновление…";
  }));

  tray->set_visible(false);
  EXPECT_TRUE(wait_until([&] { return item_property(*reg, "Status") == "Passive"; }));
  tray->set_visible(true);
  EXPECT_TRUE(wait_until([&] { return item_property(*reg, "Status") == "Active"; }));

  const std::string first_icon = item_property(*reg, "IconName");
  tray->set_icon(solid(36, 7));
  tray->set_tooltip("Pelikord — на паузе");
  EXPECT_TRUE(wait_until([&] { return item_property(*reg, "IconName") != first_icon; }));
  const auto icon = shown_icon(*reg);
  ASSERT_TRUE(icon.has_value());
  EXPECT_EQ(icon->pixels, solid(36, 7).pixels);
  EXPECT_EQ(item_property(*reg, "Title"), "Pelikord — на паузе");
  // The previous picture's file is gone; only the one shown is kept.
  const std::string folder = item_property(*reg, "IconThemePath");
  EXPECT_FALSE(std::filesystem::exists(folder + "/" + first_icon + ".png"));

  tray.reset();
  made->reset();
  EXPECT_FALSE(std::filesystem::exists(folder));  // the tray's folder goes with it
}

TEST_F(TrayGui, TheFilesOfTraysStillAliveGoWhenTheLoopIsOver) {
  FakeTrayHost host;
  auto made = make_tray(spec());
  ASSERT_TRUE(made.has_value()) << made.error();
  const auto reg = wait_for_own_item(host);
  ASSERT_TRUE(reg.has_value());
  const std::string folder = item_property(*reg, "IconThemePath");
  ASSERT_TRUE(std::filesystem::is_directory(folder));
  remove_tray_files();
  EXPECT_FALSE(std::filesystem::exists(folder));
}

// The tray icon folders on the toolkit's icon search path that still exist (the library's fallback
// of an item left over from an earlier test puts its removed folder back on the path).
std::vector<std::string> tray_folders_on_icon_search_path() {
  gchar** path = nullptr;
  gint n = 0;
  gtk_icon_theme_get_search_path(gtk_icon_theme_get_default(), &path, &n);
  std::vector<std::string> out;
  for (gint i = 0; i < n; ++i)
    if (std::filesystem::path(path[i]).filename().string().starts_with("pelikord-tray-") &&
        std::filesystem::is_directory(path[i]))
      out.emplace_back(path[i]);
  g_strfreev(path);
  return out;
}

// Without a host the tray library falls back to an XEmbed icon after a short while; that fallback
// looks for the tray's icon folder on the toolkit's icon search path and, when the folder is
// missing, reads past the end of the path list (a fault of the library, which the sanitizer build
// sees as a crash). The tray puts its folder there first, so the fallback finds it and adds no
// second copy; the folder leaves the path with its tray.
TEST_F(TrayGui, WithoutAnyTrayHostTheTrayIsStillMadeAndWorks) {
  auto made = make_tray(spec());
  ASSERT_TRUE(made.has_value()) << made.error();
  std::shared_ptr<Tray> tray = *made;
  tray->insert("update", 1);
  tray->set_text("open", "Open");
  tray->set_visible(false);
  tray->set_icon(solid(36, 1));
  pump_main_loop_for_ms(100);
  ASSERT_EQ(tray->entries().size(), 5u);
  EXPECT_EQ(tray->entries()[1].id, "update");
  EXPECT_EQ(tray->entries()[3].text, "Open");

  // No watcher takes the item when the tray registers it itself.
  std::optional<bool> registered;
  register_tray_item(tray_item_path(*tray), [&](bool r) { registered = r; });
  ASSERT_TRUE(wait_until([&] { return registered.has_value(); }));
  EXPECT_FALSE(*registered);

  tray->set_visible(true);
  pump_main_loop_for_ms(1000);  // the library's fallback has run
  const auto folders = tray_folders_on_icon_search_path();
  ASSERT_EQ(folders.size(), 1u);
  EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(folders[0]) / "tray-2.png"));
  tray.reset();
  made->reset();
  EXPECT_TRUE(tray_folders_on_icon_search_path().empty());
}

TEST_F(TrayGui, AnIconThatCannotBeMadeIsTheToolkitsError) {
  auto s = spec();
  s.icon = RgbaImage{};
  const auto made = make_tray(std::move(s));
  ASSERT_FALSE(made.has_value());
  EXPECT_FALSE(made.error().empty());
}

}  // namespace
}  // namespace pk::desktop
