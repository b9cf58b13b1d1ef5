/*
 * Runs the notices' functions against a sandboxed Core whose notifier and window record what they
 * are asked to do. The reader and the kind switches are checked from tables of input and result;
 * showing and clicking use fixtures, which googletest builds anew for each test. The two halves
 * meet in core.notices->last_target: a show writes it and a tap empties it, so most tests preset
 * or inspect that value. Tests about timing hold the notifier's call open and wait for a thread to
 * block there before they act.
 */
#include "platform/testing/test_paths.h"
#include "shell/notices.h"

#include <gtest/gtest.h>

#include "core/i18n.h"
#include "core/thread.h"
#include "shell/shell_test_support.h"
#include "backend/testing/run_state.h"

namespace pk::shell {
namespace {

using desktop::NotificationExtra;
using desktop::RecordingNotifier;
using testing::Calls;
using testing::ShellSandbox;
using Shown = RecordingNotifier::Shown;

// The expected rows spell out all four fields, so they also pin the default url to "/". An empty
// inner array is accepted as a notice made of defaults, and a null is harmless under an unknown
// key such as "extra".
TEST(NoticeReader, BothFormsAndTheirDefaults) {
  const struct {
    const char* doc;
    std::vector<Notice> want;
  } accepted[] = {
      {"[]", {}},
      {R"([["deadline","Срок"]])", {{"deadline", "Срок", "", "/"}}},
      {R"([{"kind":"vip","extra":null}])", {{"vip", "", "", "/"}}},
      {R"([{"url":"/app/thread/1","body":"b","title":"t","kind":"vip"},["newItem","a","b","/x"],[]])",
       {{"vip", "t", "b", "/app/thread/1"}, {"newItem", "a", "b", "/x"}, {"", "", "", "/"}}},
  };
  // The assertion must come before *read, because an expected that holds an error has no value to
  // compare. Its message calls read.error() only on failure, as googletest skips the streamed
  // operands when the check passes.
  for (const auto& c : accepted) {
    const auto read = read_notices(c.doc);
    ASSERT_TRUE(read) << c.doc << ": " << read.error();
    EXPECT_EQ(*read, c.want) << c.doc;
  }

  // The row with a good object followed by a bare string shows that one bad element costs the good
  // ones too: the result is an error, not a shorter list.
  const struct {
    const char* why;
    const char* doc;
  } rejected[] = {
      {"a null kind", R"([{"kind":null}])"},
      {"a known key twice", R"([{"kind":"vip","kind":"vip"}])"},
      {"a number for a text", R"([{"title":1}])"},
      {"a fifth element", R"([["vip","t","b","/","more"]])"},
      {"null by position", R"([["vip",null]])"},
      {"an element that is no notice", R"([{"kind":"vip"},"vip"])"},
      {"null element", "[null]"},
      {"one notice, not a list", R"({"kind":"vip"})"},
  };
  for (const auto& c : rejected) EXPECT_FALSE(read_notices(c.doc)) << c.why;
  // Elements are counted from 0 in the error text.
  EXPECT_EQ(read_notices("[7]").error(), "element 0: expected struct Notice");
}

TEST(NoticeKinds, EachKindFollowsItsOwnSwitchAndOthersNever) {
  const struct {
    const char* kind;
    const char* key;
  } kinds[] = {
      {"deadline", "notify.deadlines"},   {"newItem", "notify.newItems"},   {"analysisDone", "notify.analysisDone"},
      {"update", "notify.updates"},       {"briefingReady", "notify.briefingReady"}, {"weekly", "notify.weekly"},
      {"cleanup", "notify.cleanup"},      {"followUp", "notify.followUp"}, {"remindDue", "notify.remindDue"},
      {"vip", "notify.vip"},
  };
  // Fields are reached through pointers to members held in a variant. The type check must stay
  // ahead of std::get, which throws when a "notify." field holds another type than bool.
  auto all_switches = [](bool on) {
    Prefs p = default_prefs();
    for (const auto& f : prefs_fields())
      if (f.key.starts_with("notify.") && std::holds_alternative<bool Prefs::*>(f.member))
        p.*std::get<bool Prefs::*>(f.member) = on;
    return p;
  };
  for (const auto& k : kinds) {
    // With one switch on, just the matching kind may pass. A key in the table that named no field
    // would leave every switch off and fail the comparison of the kind with itself, so a misspelt
    // key shows up here.
    Prefs only = all_switches(false);
    for (const auto& f : prefs_fields())
      if (f.key == k.key) only.*std::get<bool Prefs::*>(f.member) = true;
    // The string_view makes == compare the characters; two const char* would be compared as
    // addresses.
    for (const auto& other : kinds)
      EXPECT_EQ(notice_kind_enabled(only, other.kind), std::string_view(other.kind) == k.kind)
          << "switch " << k.key << ", kind " << other.kind;
  }
  // Even with every switch on, a wrong capital or a trailing blank is an unknown kind.
  const Prefs on = all_switches(true);
  for (const char* kind : {"summary", "test", "", "Deadline", "vip "}) EXPECT_FALSE(notice_kind_enabled(on, kind)) << kind;
  EXPECT_TRUE(notice_kind_enabled(default_prefs(), "remindDue"));
}

// The start time comes from the same monotonic clock as shown_at, so a change of the system time
// cannot upset the comparison between them.
class ShowNotice : public ::testing::Test {
 protected:
  ShellSandbox box;
  const std::chrono::steady_clock::time_point before = std::chrono::steady_clock::now();
};

// Markup reaches the notifier unescaped. The three bad urls are a scheme-relative one, an absolute
// one and one with a backslash, which browsers treat like a slash; each becomes "/" in the extra
// and in the stored target alike.
TEST_F(ShowNotice, TextsGoAsTheyAreAndTheUrlSafeOrAsRoot) {
  const struct {
    Notice notice;
    Shown want;
  } cases[] = {
      {{"vip", "", "", "/app/thread/42"}, {"", "", {{"url", "/app/thread/42"}}}},
      {{"vip", "Заголовок", "a <b> & c", "/app/settings?tab=1"}, {"Заголовок", "a <b> & c", {{"url", "/app/settings?tab=1"}}}},
      {{"vip", "t", "b", "//elsewhere.example/x"}, {"t", "b", {{"url", "/"}}}},
      {{"vip", "t", "b", "https://elsewhere.example/"}, {"t", "b", {{"url", "/"}}}},
      {{"vip", "t", "b", "/app\\thread"}, {"t", "b", {{"url", "/"}}}},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(show_notice(*box.core, c.notice));
    // Comparing with a vector of one also proves that a single notification was sent. Taking the
    // list empties it for the next row.
    EXPECT_EQ(box.notifier->take_shown(), std::vector<Shown>{c.want}) << c.notice.url;
    // The window is not focused: the route waits for the focus rule.
    const auto target = box.core->notices->last_target.get();
    ASSERT_TRUE(target);
    EXPECT_EQ(target->route, c.want.extra.at("url"));
    EXPECT_GE(target->shown_at, before);
  }
  EXPECT_TRUE(box.log_lines().empty());
}

// The older target is there so that an empty result means it was removed, not that nothing had
// ever been stored. An unknown focus then counts as no focus, and the new route is kept.
TEST_F(ShowNotice, TheFocusDecidesTheTarget) {
  const Notice notice{"vip", "t", "b", "/app/thread/7"};
  box.core->notices->last_target.set(NoticeTarget{"/older", before});
  box.window->focused = true;
  ASSERT_TRUE(show_notice(*box.core, notice));
  EXPECT_FALSE(box.core->notices->last_target.get()) << "the user already looks at the application";

  box.window->focused = std::nullopt;  // the focus cannot be told
  ASSERT_TRUE(show_notice(*box.core, notice));
  EXPECT_EQ(box.core->notices->last_target.get()->route, "/app/thread/7");
  EXPECT_EQ(box.window->calls(), Calls{}) << "showing a notice does nothing to the window";
}

TEST_F(ShowNotice, AFailureIsLoggedTranslatedAndLeavesTheTarget) {
  load_translations(pk::testing::fake_backend_app_dir());
  set_language("en");
  box.core->notices->last_target.set(NoticeTarget{"/older", before});
  box.notifier->fail_with("org.freedesktop.DBus.Error.ServiceUnknown: no server");
  const auto shown = show_notice(*box.core, Notice{"vip", "t", "b", "/x"});
  // The language is shared by the whole process, so it goes back to Russian before the first
  // ASSERT, which would leave the function on failure and let English leak into later tests. The
  // error text was already translated when show_notice returned.
  set_language("ru");
  ASSERT_FALSE(shown);
  EXPECT_EQ(shown.error(), "Could not show the notification");
  EXPECT_EQ(box.core->notices->last_target.get()->route, "/older");
  EXPECT_EQ(box.log_lines(), Calls{"notify: org.freedesktop.DBus.Error.ServiceUnknown: no server"});
}

// A click on the notice handled before its show has returned: the focus rule must not open the
// route a second time afterwards.
TEST_F(ShowNotice, AClickBeforeTheShowReturnsLeavesNoTarget) {
  // The listener has to be registered before the tap, or the click would reach nobody and the
  // target would stay.
  register_notification_actions(box.core);
  box.notifier->hold(true);
  std::atomic<bool> done{false};
  auto showing = spawn_thread("test-show", [&] {
    EXPECT_TRUE(show_notice(*box.core, Notice{"vip", "t", "b", "/app/thread/7"}));
    done = true;
  });
  // The tap must fall inside the show, so the test waits until the thread is blocked in the
  // notifier. Storing the target plainly after the notifier's return would bring it back after the
  // click had cleared it.
  ASSERT_TRUE(testing::wait_until([&] { return box.notifier->waiting() == 1; }));
  box.notifier->act("tap", NotificationExtra{{"url", "/app/thread/7"}});
  box.notifier->hold(false);
  showing.join();
  ASSERT_TRUE(done);
  EXPECT_FALSE(box.core->notices->last_target.get()) << "the click already opened the route";
}

// The quiet hours span almost the whole day, so the outcome hardly depends on when the test runs.
// The thread's body is called directly, which makes the notice visible as soon as the call
// returns.
TEST_F(ShowNotice, TheTestNoticeIgnoresSwitchesConsentAndQuietHours) {
  ASSERT_TRUE(update_prefs(box.core->prefs_store, [](PrefsFile& f) {
    f.notify_consent = false;
    f.prefs.quiet_enabled = true;
    f.prefs.quiet_from = "00:00";
    f.prefs.quiet_to = "23:59";
  }));
  test_notice_thread(box.core, test_notice());
  const std::vector<Shown> want{
      {"Уведомления работают", "Так Pelikord напомнит о сроках и новых делах.", {{"url", "/app/settings"}}}};
  EXPECT_EQ(box.notifier->take_shown(), want);
}

// A page that calls the test in a loop while the server is slow: one thread shows the notice, and
// the calls made meanwhile add one more notice between them, not one thread each.
TEST_F(ShowNotice, TestNoticesCalledInALoopStartOneThreadAtATime) {
  box.notifier->hold(true);
  start_test_notice(box.core);
  // The first show must be blocked before the loop starts. The 200 calls then all fall into its
  // run and fold into one more notice, which gives 1 + 1 = 2 shown.
  ASSERT_TRUE(testing::wait_until([&] { return box.notifier->waiting() == 1; }));
  for (int i = 0; i < 200; ++i) start_test_notice(box.core);
  EXPECT_EQ(box.notifier->waiting(), 1u);
  box.notifier->hold(false);
  ASSERT_TRUE(testing::wait_until([&] { return box.notifier->shown().size() == 2; }));
  // The count is final only after the runs have ended; until then the thread could still add a
  // third notice, which the next check would miss.
  ASSERT_TRUE(testing::wait_until([&] { return !box.core->notices->test_runs.running(); }));
  EXPECT_EQ(box.notifier->shown().size(), 2u);
  // Once it has ended, the next call shows its notice again.
  start_test_notice(box.core);
  EXPECT_TRUE(testing::wait_until([&] { return box.notifier->shown().size() == 3; }));
}

class NotificationClick : public ::testing::Test {
 protected:
  void SetUp() override {
    // A target is stored up front so that the tests can tell a cleared one from one left alone.
    box.core->notices->last_target.set(NoticeTarget{"/app/thread/1", std::chrono::steady_clock::now()});
    register_notification_actions(box.core);
  }
  ShellSandbox box;
};

// A missing extra, an empty one, a number in place of the string and a url leading to another host
// all end at "/".
TEST_F(NotificationClick, ATapOpensTheRouteItCarriesOnce) {
  const struct {
    std::optional<NotificationExtra> extra;
    const char* route;
  } cases[] = {
      {NotificationExtra{{"url", "/app/thread/42"}}, "/app/thread/42"},
      {std::nullopt, "/"},
      {NotificationExtra{}, "/"},
      {NotificationExtra{{"url", 42}}, "/"},
      {NotificationExtra{{"url", "//elsewhere.example"}}, "/"},
  };
  for (const auto& c : cases) {
    // The previous tap emptied the target, so each row needs a new one for its own check to mean
    // anything.
    box.core->notices->last_target.set(NoticeTarget{"/app/thread/1", std::chrono::steady_clock::now()});
    box.notifier->act("tap", c.extra);
    EXPECT_FALSE(box.core->notices->last_target.get()) << "the focus rule must not open it again";
    // Before the back end is ready the route waits and the window comes forward.
    EXPECT_EQ(box.core->run.pending_route(), c.route);
    EXPECT_EQ(box.window->take_calls(), Calls{"present"});
    EXPECT_EQ(box.log_lines().back(), std::string("notify: щелчок по уведомлению → ") + c.route);
  }
  // Once the back end is ready, the tap navigates at once. The calls are compared in order: the
  // page's leaving hook runs before the navigation replaces the page, and the window comes forward
  // last. The script tests for the hook first, so a page without one raises no error.
  backend::testing::mark_backend_ready(box.core->run);
  box.notifier->act("tap", NotificationExtra{{"url", "/app/thread/9"}});
  EXPECT_EQ(box.window->take_calls(), (Calls{"run_script window.pkLeaving && window.pkLeaving();",
                                             "navigate http://127.0.0.1:4123/app/thread/9", "present"}));
}

// The action's name is matched exactly, so "Tap" does nothing. The target from SetUp must survive
// all four actions.
TEST_F(NotificationClick, AnyOtherActionChangesNothing) {
  for (const char* action : {"default", "dismiss", "", "Tap"})
    box.notifier->act(action, NotificationExtra{{"url", "/app/thread/42"}});
  EXPECT_EQ(box.core->notices->last_target.get()->route, "/app/thread/1");
  EXPECT_FALSE(box.core->run.pending_route());
  EXPECT_EQ(box.window->calls(), Calls{});
  EXPECT_TRUE(box.log_lines().empty());
}

}  // namespace
}  // namespace pk::shell
