// The open dialogs on a real display: the toolkit's own chooser (no portal runs on the test's bus).
#include "desktop/dialogs.h"

#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "platform/testing/temp_dir.h"
#include "desktop/dialogs_test_support.h"
#include "desktop/message_dialog.h"

namespace pk::desktop {
namespace {

using testing::choose_in_dialog;
using testing::wait_until;

// The pickers block their caller until the dialog closes, so these tests run them on worker
// threads and play the user from the test's own thread, where the toolkit was initialised.
class DialogsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(gtk_init_check(nullptr, nullptr)); }
  // The tests count open dialogs, so one left behind by a failed assertion would upset the count
  // in the next test.
  void TearDown() override { testing::cancel_file_dialogs(); }

  // A dialog call on a thread of its own (detached, so a failed assertion never waits for it).
  struct Call {
    // Guards answer, which the worker writes while the test polls ready().
    std::mutex mutex;
    std::optional<std::expected<DialogChoice, std::string>> answer;
    bool ready() {
      std::lock_guard lock(mutex);
      return answer.has_value();
    }
    // Call it only after ready() has returned true: dereferencing an empty optional is undefined.
    std::expected<DialogChoice, std::string> get() {
      std::lock_guard lock(mutex);
      return *answer;
    }
  };
  // The worker and the test share ownership of the Call, so it stays valid for a detached thread
  // that finishes after its test has returned.
  static std::shared_ptr<Call> start(std::function<std::expected<DialogChoice, std::string>()> dialog) {
    auto call = std::make_shared<Call>();
    std::thread([call, dialog] {
      // Runs before the lock is taken. Holding the mutex while the dialog is open would make
      // ready() block the very thread that has to close it.
      auto answer = dialog();
      std::lock_guard lock(call->mutex);
      call->answer = std::move(answer);
    }).detach();
    return call;
  }

  pk::testing::TempDir tmp{"pk-dialogs"};
};

TEST_F(DialogsTest, AFileDialogShowsItsOneFilterAndAnswersTheChosenPath) {
  // The upper-case ending differs from the filter's "mbox" in letter case only.
  const std::filesystem::path file = tmp.path() / "box.MBOX";
  std::ofstream(file) << "x";
  auto result = start([] {
    return pick_file_blocking(FileFilter{"mbox, eml", {"mbox", "mbx", "eml"}});
  });
  ASSERT_TRUE(wait_until([] { return testing::open_file_dialogs().size() == 1; }));
  GtkWidget* dialog = testing::open_file_dialogs().front();
  EXPECT_FALSE(gtk_window_get_modal(GTK_WINDOW(dialog)));
  EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(dialog)), nullptr);
  EXPECT_EQ(testing::filter_names(dialog), std::vector<std::string>{"mbox, eml"});
  // The returned list belongs to the caller but its filters belong to the chooser, so freeing the
  // list leaves the filter pointer usable while the dialog lives.
  GSList* filters = gtk_file_chooser_list_filters(GTK_FILE_CHOOSER(dialog));
  ASSERT_NE(filters, nullptr);
  auto* filter = GTK_FILE_FILTER(filters->data);
  g_slist_free(filters);
  // Asks the filter directly, without a file on disk; contains tells it that only display_name is
  // filled in.
  const auto passes = [&](const char* name) {
    GtkFileFilterInfo info{};
    info.contains = GTK_FILE_FILTER_DISPLAY_NAME;
    info.display_name = name;
    return gtk_file_filter_filter(filter, &info) != FALSE;
  };
  EXPECT_TRUE(passes("a.eml"));
  // "mbx" became the pattern "*.[mM][bB][xX]", which accepts "Mbx".
  EXPECT_TRUE(passes("a.Mbx"));
  EXPECT_FALSE(passes("a.txt"));
  // A name equal to an extension fails because the pattern requires the dot.
  EXPECT_FALSE(passes("mbox"));

  ASSERT_TRUE(choose_in_dialog(dialog, file));
  ASSERT_TRUE(wait_until([&] { return result->ready(); }));
  const auto chosen = result->get();
  ASSERT_TRUE(chosen.has_value()) << chosen.error();
  EXPECT_EQ(*chosen, file.string());
}

TEST_F(DialogsTest, CancelAnswersNothingAndAPathThatIsNotUtf8GetsReplacementCharacters) {
  auto cancelled = start([] { return pick_file_blocking(std::nullopt); });
  ASSERT_TRUE(wait_until([] { return testing::open_file_dialogs().size() == 1; }));
  gtk_dialog_response(GTK_DIALOG(testing::open_file_dialogs().front()), GTK_RESPONSE_CANCEL);
  ASSERT_TRUE(wait_until([&] { return cancelled->ready(); }));
  const auto none = cancelled->get();
  // Cancelling is a value holding nothing, not an error, so both levels are checked.
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(*none, std::nullopt);

  // The byte 0xFF cannot occur in valid UTF-8. The expected text below has EF BF BD in its place,
  // the encoding of U+FFFD.
  const std::filesystem::path odd = tmp.path() / "a\xff.eml";
  std::ofstream(odd) << "x";
  auto chosen = start([] { return pick_file_blocking(std::nullopt); });
  ASSERT_TRUE(wait_until([] { return testing::open_file_dialogs().size() == 1; }));
  ASSERT_TRUE(choose_in_dialog(testing::open_file_dialogs().front(), odd));
  ASSERT_TRUE(wait_until([&] { return chosen->ready(); }));
  const auto text = chosen->get();
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, (tmp.path() / "a\xEF\xBF\xBD.eml").string());
}

TEST_F(DialogsTest, TwoFolderDialogsAreOpenAtOnceAndEachAnswersOnItsOwn) {
  std::filesystem::create_directory(tmp.path() / "chosen");
  auto first = start([] { return pick_folder_blocking(); });
  auto second = start([] { return pick_folder_blocking(); });
  ASSERT_TRUE(wait_until([] { return testing::open_file_dialogs().size() == 2; }));
  for (GtkWidget* d : testing::open_file_dialogs())
    EXPECT_EQ(gtk_file_chooser_get_action(GTK_FILE_CHOOSER(d)), GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER);
  // The two threads may open their dialogs in either order, so it is unknown which call this
  // cancels. The checks that follow therefore ask only that exactly one of them has answered.
  gtk_dialog_response(GTK_DIALOG(testing::open_file_dialogs().front()), GTK_RESPONSE_CANCEL);
  ASSERT_TRUE(wait_until([&] { return first->ready() || second->ready(); }));
  EXPECT_FALSE(first->ready() && second->ready());
  ASSERT_EQ(testing::open_file_dialogs().size(), 1u);
  // The remaining dialog must still work after the other one was closed.
  ASSERT_TRUE(choose_in_dialog(testing::open_file_dialogs().front(), tmp.path() / "chosen"));
  ASSERT_TRUE(wait_until([&] { return first->ready() && second->ready(); }));
  std::vector<DialogChoice> answers;
  for (const auto& f : {first, second}) {
    auto a = f->get();
    ASSERT_TRUE(a.has_value());
    answers.push_back(*a);
  }
  // An empty optional sorts before one with a value, so the cancelled answer comes first whichever
  // call received it.
  std::sort(answers.begin(), answers.end());
  EXPECT_EQ(answers, (std::vector<DialogChoice>{std::nullopt, (tmp.path() / "chosen").string()}));
}

// The message dialogs shown now.
std::vector<GtkWidget*> message_dialogs() {
  std::vector<GtkWidget*> out;
  GList* all = gtk_window_list_toplevels();
  // Hidden top-level windows are skipped, so a dialog counts as closed once it is no longer
  // visible.
  for (GList* l = all; l != nullptr; l = l->next)
    if (GTK_IS_MESSAGE_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data))) out.push_back(GTK_WIDGET(l->data));
  // Frees the list only; the widgets in it are not owned here.
  g_list_free(all);
  return out;
}

TEST_F(DialogsTest, AMessageDialogAskedForFromAnotherThreadIsShownWithoutWaitingAndClosesOnItsButton) {
  const auto dialogs = make_message_dialogs();
  std::atomic<bool> returned = false;
  // The join is part of the test: it holds up the main thread, so a show_message that waited for
  // the user would hang here, with nobody able to press the button.
  std::thread([&] {
    dialogs->show_message("Обновления Pelikord", "У вас последняя версия — Pelikord 0.10.0.");
    returned = true;
  }).join();
  EXPECT_TRUE(returned);  // the caller did not wait for the user
  // The dialog is looked for only after the caller has returned, since showing it is left to the
  // main thread.
  ASSERT_TRUE(wait_until([] { return message_dialogs().size() == 1; }));
  GtkWidget* dialog = message_dialogs().front();
  EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(dialog)), "Обновления Pelikord");
  EXPECT_FALSE(gtk_window_get_modal(GTK_WINDOW(dialog)));
  EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(dialog)), nullptr);
  // g_object_get hands out a copy of the string, which has to be freed.
  gchar* text = nullptr;
  g_object_get(dialog, "text", &text, nullptr);
  EXPECT_STREQ(text, "У вас последняя версия — Pelikord 0.10.0.");
  g_free(text);
  // Stands in for a press of the OK button; the dialog must then vanish without further help from
  // the test.
  gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
  EXPECT_TRUE(wait_until([] { return message_dialogs().empty(); }));
}

}  // namespace
}  // namespace pk::desktop
