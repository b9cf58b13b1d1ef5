// The menu bar of a real main window: its widgets, clicks and accelerators, replacing it whole,
// setting it from another thread, and the web view that moves below it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "config/assets.h"
#include "desktop/gui_test_support.h"
#include "desktop/main_window_gtk.h"
#include "desktop/menu_bar.h"
#include "desktop/menu_bar_gtk.h"
#include "desktop/recording_main_window.h"
#include "desktop/toolkit.h"

namespace pk::desktop {
namespace {

using ::testing::ElementsAre;
using testing::wait_for_js;

// Builds a real window for each test, gives it a menu bar, and checks the result from the
// toolkit's side rather than from what MenuBar reports about itself. The fixture supplies the
// window, a fixed set of menus and a handler that collects ids; describe turns the live widget
// tree into text lines that can be compared at once. Key presses go straight to the accelerator
// groups bound to the window, so no input events are faked. A test first calls make_menu_bar, then
// set_menus, and only then looks at widgets, as there is no bar widget before that.
MenuEntry item(std::string id, std::string text, std::string accelerator = {}, bool enabled = true) {
  return MenuEntry{
      .id = std::move(id), .text = std::move(text), .accelerator = std::move(accelerator), .enabled = enabled};
}

// The list nodes are freed here but the widgets stay owned by the container, so the pointers are
// good only while it keeps them.
std::vector<GtkWidget*> children(GtkWidget* container) {
  std::vector<GtkWidget*> out;
  GList* list = gtk_container_get_children(GTK_CONTAINER(container));
  for (GList* l = list; l != nullptr; l = l->next) out.push_back(GTK_WIDGET(l->data));
  g_list_free(list);
  return out;
}

// One line per widget: "[Title]" for a submenu's item, "--" for a separator, else
// "text (id) accel-label", " off" for a disabled one; a submenu's entries indented.
void describe(GtkWidget* shell, const std::string& indent, std::vector<std::string>& out) {
  for (GtkWidget* w : children(shell)) {
    // A separator is a menu item too, so it has to be caught first; otherwise it would be
    // described as an entry without an id.
    if (GTK_IS_SEPARATOR_MENU_ITEM(w)) {
      out.push_back(indent + "--");
      continue;
    }
    const std::string label = gtk_menu_item_get_label(GTK_MENU_ITEM(w));
    GtkWidget* sub = gtk_menu_item_get_submenu(GTK_MENU_ITEM(w));
    if (sub != nullptr) {
      out.push_back(indent + "[" + label + "]");
      describe(sub, indent + "  ", out);
      continue;
    }
    const auto* id = static_cast<const char*>(g_object_get_data(G_OBJECT(w), kMenuItemIdKey));
    std::string line = indent + label + " (" + (id != nullptr ? id : "?") + ")";
    // The accelerator is read back from the widget's closures, not from the entry: the closure
    // leads to its group, and the group is searched for the key with that same closure. "Ctrl+,"
    // thus comes out as " <Primary>comma", and an item with no closures adds nothing.
    GList* closures = gtk_widget_list_accel_closures(w);
    for (GList* c = closures; c != nullptr; c = c->next) {
      auto* closure = static_cast<GClosure*>(c->data);
      GtkAccelGroup* group = gtk_accel_group_from_accel_closure(closure);
      GtkAccelKey* key =
          group == nullptr
              ? nullptr
              : gtk_accel_group_find(
                    group, [](GtkAccelKey*, GClosure* found, gpointer wanted) -> gboolean { return found == wanted; },
                    closure);
      if (key == nullptr) continue;
      gchar* name = gtk_accelerator_name(key->accel_key, key->accel_mods);
      line += std::string(" ") + name;
      g_free(name);
    }
    g_list_free(closures);
    // This is the item's own flag; a disabled parent would not show here.
    if (!gtk_widget_get_sensitive(w)) line += " off";
    out.push_back(line);
  }
}

// Every test gets its own window, since a window takes only one menu bar. The bars are locals of
// the test bodies, so they go before the window and before the id list that record's handler
// writes to.
class MenuBarGui : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(init_toolkit()) << "no display"; }

  void SetUp() override {
    MainWindowSpec spec;
    spec.title = "Pelikord";
    spec.width = 800;
    spec.height = 600;
    spec.first_url = std::string(config::kStartPageUrl);
    auto built = build_main_window(std::move(spec));
    // A fatal failure here keeps the test body from running, so the bodies may dereference window
    // unchecked.
    ASSERT_TRUE(built.has_value()) << built.error();
    window = std::move(*built);
    window->show();
  }

  // Only the first title varies, which lets a test tell two sets apart. The entries cover a
  // separator, an accelerator that cannot be read ("Ctrl+Hyper+X") and a disabled item; tests rely
  // on their order.
  std::vector<MenuEntry> menus(const std::string& file_title) {
    return {
        MenuEntry{.kind = MenuEntryKind::submenu,
                  .text = file_title,
                  .entries = {item("settings", "Настройки…", "Ctrl+,"), MenuEntry{.kind = MenuEntryKind::separator},
                              item("quit", "Выйти", "Ctrl+Q")}},
        MenuEntry{.kind = MenuEntryKind::submenu,
                  .text = "Вид",
                  .entries = {item("reload", "Обновить", "F5"), item("odd", "Странное", "Ctrl+Hyper+X"),
                              item("off", "Выключено", "", false)}},
    };
  }

  MenuActivated record() {
    return [this](const std::string& id) { activated.push_back(id); };
  }

  // What pressing the key does in the window: the accelerators bound to it.
  bool press(guint key, GdkModifierType mods) {
    return gtk_accel_groups_activate(G_OBJECT(gtk_window_of(*window)), key, mods) != FALSE;
  }

  std::unique_ptr<MainWindow> window;
  std::vector<std::string> activated;
};

TEST_F(MenuBarGui, TheMenusAppearAboveThePageWithTheirAcceleratorsAndReportTheirIds) {
  // The web view never leaves its window for the bar: taken out, it would be unrealized and the
  // page it shows drawn again from the start.
  GtkWidget* view = GTK_WIDGET(web_view_of(*window));
  int unrealized = 0;
  const gulong watch = g_signal_connect_swapped(view, "unrealize", G_CALLBACK(+[](int* n) { ++*n; }), &unrealized);
  auto bar = make_menu_bar(*window);
  ASSERT_TRUE(bar.has_value()) << bar.error();
  ASSERT_TRUE((*bar)->set_menus(menus("Файл"), record()).has_value());
  // The handler writes to a local of this test, while the window outlives the test body, so it
  // must be disconnected before the view is torn down.
  g_signal_handler_disconnect(view, watch);
  EXPECT_EQ(unrealized, 0);

  GtkWidget* widget = menu_bar_widget_of(**bar);
  ASSERT_NE(widget, nullptr);
  std::vector<std::string> lines;
  describe(widget, "", lines);
  EXPECT_THAT(lines,
              ElementsAre("[Файл]", "  Настройки… (settings) <Primary>comma", "  --", "  Выйти (quit) <Primary>q",
                          "[Вид]", "  Обновить (reload) F5", "  Странное (odd)", "  Выключено (off) off"));
  // The stored entries keep the accelerator text as given, even the one that left its widget
  // without a key.
  EXPECT_EQ((*bar)->menus(), menus("Файл"));

  // The box holds the menu bar on top and the web view below it, and the page still works.
  GtkWidget* box = gtk_bin_get_child(GTK_BIN(gtk_window_of(*window)));
  const auto parts = children(box);
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0], widget);
  EXPECT_EQ(parts[1], GTK_WIDGET(web_view_of(*window)));
  EXPECT_EQ(wait_for_js(web_view_of(*window), "typeof window.pkStage", "\"function\""), "\"function\"");

  EXPECT_TRUE(press(GDK_KEY_q, GDK_CONTROL_MASK));
  EXPECT_TRUE(press(GDK_KEY_comma, GDK_CONTROL_MASK));
  EXPECT_TRUE(press(GDK_KEY_F5, GdkModifierType(0)));
  EXPECT_FALSE(press(GDK_KEY_q, GdkModifierType(0)));
  // Second top-level item, first entry: "reload", this time by a click, hence its second
  // appearance in the list below.
  gtk_menu_item_activate(GTK_MENU_ITEM(children(gtk_menu_item_get_submenu(GTK_MENU_ITEM(children(widget)[1])))[0]));
  EXPECT_THAT(activated, ElementsAre("quit", "settings", "reload", "reload"));
}

TEST_F(MenuBarGui, ANewSetReplacesTheWholeBarAndItsAccelerators) {
  auto bar = make_menu_bar(*window);
  ASSERT_TRUE(bar.has_value()) << bar.error();
  ASSERT_TRUE((*bar)->set_menus(menus("Файл"), record()).has_value());
  GtkWidget* first = menu_bar_widget_of(**bar);
  GtkAccelGroup* first_accels = menu_bar_accel_group_of(**bar);

  std::vector<std::string> second_ids;
  ASSERT_TRUE((*bar)->set_menus(menus("File"), [&](const std::string& id) { second_ids.push_back(id); }).has_value());
  // Comparing addresses is sound because the new bar and group are created while the old ones
  // still exist. The old pointers are not dereferenced after the replacement.
  EXPECT_NE(menu_bar_widget_of(**bar), first);
  EXPECT_NE(menu_bar_accel_group_of(**bar), first_accels);
  GtkWidget* box = gtk_bin_get_child(GTK_BIN(gtk_window_of(*window)));
  ASSERT_EQ(children(box).size(), 2u);  // the old bar has left the window
  EXPECT_STREQ(gtk_menu_item_get_label(GTK_MENU_ITEM(children(children(box)[0])[0])), "File");

  // Each accelerator fires once, into the new handler only.
  EXPECT_TRUE(press(GDK_KEY_q, GDK_CONTROL_MASK));
  EXPECT_TRUE(activated.empty());
  EXPECT_THAT(second_ids, ElementsAre("quit"));
}

TEST_F(MenuBarGui, FromAnotherThreadTheCallWaitsForTheMainThreadsAnswer) {
  auto bar = make_menu_bar(*window);
  ASSERT_TRUE(bar.has_value()) << bar.error();
  std::optional<std::expected<void, std::string>> result;
  std::thread worker([&] { result = (*bar)->set_menus(menus("Файл"), record()); });
  // Joining at once would block the very thread the worker waits for, and its set_menus would give
  // up after ten seconds.
  testing::wait_until([&] { return result.has_value(); });
  worker.join();
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result->has_value());
  EXPECT_NE(menu_bar_widget_of(**bar), nullptr);
}

TEST_F(MenuBarGui, OneBarPerToolkitWindowAndNoneForOtherWindows) {
  auto bar = make_menu_bar(*window);
  ASSERT_TRUE(bar.has_value());
  // The first call marks the window's box, so the second is refused even though no menus have been
  // set.
  EXPECT_FALSE(make_menu_bar(*window).has_value());
  RecordingMainWindow fake;
  EXPECT_FALSE(make_menu_bar(fake).has_value());
}

}  // namespace
}  // namespace pk::desktop
