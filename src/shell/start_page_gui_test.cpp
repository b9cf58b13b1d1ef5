// The real main window on the embedded start page, driven by the shell's own hooks, filter and
// theme. Screenshots of the page's states go to build/screenshots.
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <unistd.h>

#include "config/assets.h"
#include "desktop/gui_test_support.h"
#include "desktop/main_window_gtk.h"
#include "desktop/toolkit.h"
#include "platform/proc_tree.h"
#include "platform/testing/fake_xdg_open.h"
#include "platform/testing/temp_dir.h"
#include "platform/testing/test_paths.h"
#include "shell/navigation.h"
#include "backend/start_page.h"
#include "shell/theme.h"
#include "shell/window.h"

namespace pk::shell {
namespace {

using desktop::testing::eval_js;
using desktop::testing::save_snapshot;
using desktop::testing::wait_for_js;
using desktop::testing::wait_until;

// What the page shows, read from its elements.
constexpr const char* kShown = R"((() => {
  const el = (id) => document.getElementById(id);
  const visible = (e) => !!e && getComputedStyle(e).display !== 'none' && !e.closest('[hidden]');
  return {
    stage: visible(el('stage')) ? el('stage-text').textContent : null,
    error: el('stage').classList.contains('error'),
    spinner: visible(document.querySelector('.spin')),
    retry: visible(el('retry')) ? el('retry').textContent : null,
    work: visible(el('work')),
    title: el('work-title').textContent,
    note: el('work-note').textContent,
    label: el('work-label').textContent,
    fill: el('work-fill').style.width,
  };
})())";

class StartPage : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(desktop::init_toolkit()) << "no display"; }

  void SetUp() override {
    MainWindowOptions options;
    options.layout = DataLayout(tmp.path());
    options.isolated = true;
    options.address = std::make_shared<backend::BackendAddress>(4123);
    options.theme = "dark";
    options.args = {"/usr/bin/pelikord"};
    options.on_retry = [this] { retry_requested.store(true); };
    auto created = create_main_window(options);
    ASSERT_TRUE(created.has_value()) << created.error();
    EXPECT_FALSE(created->start_hidden);
    window = std::move(created->window);
    view = desktop::web_view_of(*window);
    ASSERT_TRUE(page_ready());
  }
  void TearDown() override { window.reset(); }

  // The start page has loaded completely, its script included.
  bool page_ready() {
    const std::string ready = "\"" + std::string(config::kStartPageUrl) + " complete function\"";
    return wait_for_js(view, "location.href + ' ' + document.readyState + ' ' + typeof window.pkWork", ready) == ready;
  }

  // A fresh page: its state (one reveal per page) starts over.
  void reload() {
    eval_js(view, "window.testOldPage = true");
    window->navigate(std::string(config::kStartPageUrl));
    ASSERT_EQ(wait_for_js(view, "window.testOldPage === undefined && document.readyState", "\"complete\""),
              "\"complete\"");
    ASSERT_TRUE(page_ready());
  }

  // Set by the window's retry request.
  std::atomic<bool> retry_requested{false};

  nlohmann::json shown() { return nlohmann::json::parse(eval_js(view, kShown)); }

  // Waits until what the page shows has the member with the value.
  nlohmann::json wait_shown(const std::string& member, const nlohmann::json& value) {
    nlohmann::json last;
    wait_until([&] {
      last = shown();
      return last[member] == value;
    });
    return last;
  }

  // The page's clock, set by the test: the creeping share of a step then depends on it alone.
  void set_clock(int ms) { eval_js(view, "window.testNow = " + std::to_string(ms) + "; performance.now = () => window.testNow;"); }

  void screenshot(const std::string& name) {
    // Two animation frames, so that what was just changed has been painted.
    eval_js(view, "new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)))");
    EXPECT_TRUE(save_snapshot(view, pk::testing::screenshot_dir() / (name + ".png"))) << name;
  }

  pk::testing::TempDir tmp{"pk-start-page-gui"};
  std::unique_ptr<desktop::MainWindow> window;
  WebKitWebView* view = nullptr;
};

TEST_F(StartPage, StagesErrorsAndTheRetryButton) {
  nlohmann::json s = shown();
  EXPECT_EQ(s["stage"], "Запускаю…");
  EXPECT_EQ(s["spinner"], true);
  EXPECT_EQ(s["error"], false);
  EXPECT_EQ(s["retry"], nullptr);
  EXPECT_EQ(s["work"], false);
  EXPECT_EQ(eval_js(view, "document.title + '|' + document.querySelector('h1').textContent"), "\"Pelikord|Pelikord\"");
  screenshot("start-page-1-starting");

  backend::report_stage(window.get(), "Готовлю базу…", backend::kStageWork);
  s = wait_shown("stage", "Готовлю базу…");
  EXPECT_EQ(s["spinner"], true);
  screenshot("start-page-2-stage");

  const std::string failure =
      "Страница Pelikord не отвечает. Нажмите «Попробовать снова» или перезапустите приложение; если не поможет — "
      "«Справка → Сообщить о проблеме».";
  backend::report_stage_with_retry(window.get(), failure, "Попробовать снова");
  s = wait_shown("stage", failure);
  EXPECT_EQ(s["error"], true);
  EXPECT_EQ(s["spinner"], false);
  EXPECT_EQ(s["retry"], "Попробовать снова");
  EXPECT_EQ(eval_js(view, "getComputedStyle(document.getElementById('stage')).color"), "\"rgb(255, 138, 131)\"");
  screenshot("start-page-3-error-retry");

  // The press reaches the shell's filter; the page stays with its texts, the button goes.
  ASSERT_FALSE(retry_requested.load());
  eval_js(view, "document.getElementById('retry').click()");
  EXPECT_TRUE(wait_until([this] { return retry_requested.load(); }));
  s = wait_shown("retry", nullptr);
  EXPECT_EQ(s["stage"], failure);
  EXPECT_EQ(eval_js(view, "location.href"), "\"" + std::string(config::kStartPageUrl) + "\"");

  backend::report_stage(window.get(), "Запускаю…", backend::kStageWork);
  s = wait_shown("error", false);
  EXPECT_EQ(s["spinner"], true);
  EXPECT_EQ(s["retry"], nullptr);
  // A text with quotes and backslashes arrives as written; the leave hook is absent and harmless.
  backend::report_stage(window.get(), R"(C:\путь "в кавычках" </p>)", backend::kStageWork);
  wait_shown("stage", R"(C:\путь "в кавычках" </p>)");
  window->run_script(std::string(backend::kLeavingScript));
  EXPECT_EQ(shown()["stage"], R"(C:\путь "в кавычках" </p>)");
}

TEST_F(StartPage, MigrationProgressCreepsWithinAStepAndThePanelReplacesTheStatusLine) {
  set_clock(1000);
  backend::show_migration_progress(window.get(), 2, 5);
  nlohmann::json s = wait_shown("work", true);
  EXPECT_EQ(s["stage"], nullptr) << "the panel replaces the status line";
  EXPECT_EQ(s["title"], "Обновляю базу");
  EXPECT_EQ(s["note"],
            "Pelikord готовит ваши данные к новой версии. Не закрывайте приложение — обычно это минута-другая.");
  EXPECT_EQ(s["label"], "40% · шаг 3 из 5");
  EXPECT_EQ(s["fill"], "40%");
  EXPECT_EQ(eval_js(view, "document.querySelector('.bar').getAttribute('aria-valuenow')"), "\"40\"");
  screenshot("start-page-4-migration-dark");

  set_clock(9000);  // 8 s into the step
  EXPECT_EQ(wait_shown("label", "51% · шаг 3 из 5")["label"], "51% · шаг 3 из 5");
  backend::show_migration_progress(window.get(), 2, 5);  // the same step again: its clock runs on
  set_clock(21000);
  EXPECT_EQ(wait_shown("label", "57% · шаг 3 из 5")["label"], "57% · шаг 3 из 5");
  backend::show_migration_progress(window.get(), 3, 5);  // a new step starts its clock
  EXPECT_EQ(wait_shown("label", "60% · шаг 4 из 5")["label"], "60% · шаг 4 из 5");

  apply_theme(window.get(), "light");
  EXPECT_EQ(wait_for_js(view, "getComputedStyle(document.body).backgroundColor", "\"rgb(245, 246, 248)\""),
            "\"rgb(245, 246, 248)\"");
  screenshot("start-page-5-migration-light");
  apply_theme(window.get(), "dark");
  EXPECT_EQ(wait_for_js(view, "getComputedStyle(document.body).backgroundColor", "\"rgb(13, 14, 17)\""),
            "\"rgb(13, 14, 17)\"");

  // One step of one: 57 %, 83 % and 90 % after 8, 20 and 60 s; never more than 90 % of a step.
  reload();
  set_clock(0);
  backend::report_work(window.get(), {{"done", 0}, {"total", 1}, {"label", "L"}});
  EXPECT_EQ(wait_shown("label", "0% · L")["label"], "0% · L");
  for (auto [ms, label] : {std::pair{8000, "57% · L"}, {20000, "83% · L"}, {60000, "90% · L"}, {600000, "90% · L"}}) {
    set_clock(ms);
    EXPECT_EQ(wait_shown("label", label)["label"], label) << ms;
  }
  backend::report_work(window.get(), {{"done", 1}, {"total", 1}, {"label", "L"}});
  EXPECT_EQ(wait_shown("label", "100% · L")["fill"], "100%");
  backend::report_work(window.get(), {{"done", 7}, {"total", 5}});
  EXPECT_EQ(wait_shown("label", "100% · ")["label"], "100% · ");
  // Nothing to count: the texts change, the bar and the label stay.
  backend::report_work(window.get(), {{"done", 0}, {"total", 0}, {"title", "T"}, {"note", "N"}, {"label", "X"}});
  s = wait_shown("title", "T");
  EXPECT_EQ(s["note"], "N");
  EXPECT_EQ(s["label"], "100% · ");
}

TEST_F(StartPage, WorkEndingWithinTheRevealDelayNeverShowsThePanel) {
  // Both calls in one script: the stage comes well within the 400 ms.
  window->run_script(backend::work_script({{"done", 0}, {"total", 3}, {"title", "T"}}) + backend::stage_script("Открываю…", "work") +
                     "setTimeout(() => { window.testLate = true; }, 700);");
  ASSERT_EQ(wait_for_js(view, "window.testLate === true", "true"), "true");
  nlohmann::json s = shown();
  EXPECT_EQ(s["work"], false);
  EXPECT_EQ(s["stage"], "Открываю…");
  // Later reports paint the hidden panel but never reveal it again.
  backend::show_migration_progress(window.get(), 1, 3);
  eval_js(view, "setTimeout(() => { window.testLater = true; }, 700);");
  ASSERT_EQ(wait_for_js(view, "window.testLater === true", "true"), "true");
  s = shown();
  EXPECT_EQ(s["work"], false);
  EXPECT_EQ(s["stage"], "Открываю…");
  EXPECT_TRUE(s["label"].get<std::string>().ends_with("% · шаг 2 из 3")) << s["label"];
}

TEST_F(StartPage, TheQuitNoticeWaitsForProgressAndStaysItsNote) {
  backend::report_work(window.get(), {{"quitting", "Закончу обновление и сразу закроюсь."}});
  eval_js(view, "setTimeout(() => { window.testLate = true; }, 600);");
  ASSERT_EQ(wait_for_js(view, "window.testLate === true", "true"), "true");
  nlohmann::json s = shown();
  EXPECT_EQ(s["work"], false) << "a quit notice alone changes nothing visible";
  EXPECT_EQ(s["stage"], "Запускаю…");
  backend::show_migration_progress(window.get(), 0, 4);
  s = wait_shown("work", true);
  EXPECT_EQ(s["note"], "Закончу обновление и сразу закроюсь.");
  EXPECT_EQ(s["title"], "Обновляю базу");
  screenshot("start-page-6-quitting");
}

TEST_F(StartPage, LinksThatLeaveTheApplicationGoToTheDesktop) {
  platform::FakeXdgOpen xdg;
  eval_js(view,
          "const a = document.createElement('a'); a.href = 'https://example.invalid/help?a=1&b=2'; "
          "document.body.append(a); a.click();");
  ASSERT_TRUE(wait_until([&] { return !xdg.calls().empty(); }));  // the main loop must run meanwhile
  EXPECT_EQ(xdg.calls(), (std::vector<std::vector<std::string>>{{"https://example.invalid/help?a=1&b=2"}}));
  EXPECT_EQ(eval_js(view, "location.href"), "\"" + std::string(config::kStartPageUrl) + "\"");
  EXPECT_EQ(shown()["stage"], "Запускаю…");
}

// A page that sends the top frame away by script: the URL goes to the desktop and no request of
// the web view reaches the outside host (a one-time link stays unspent, no cookie of that host is
// sent). Another port of 127.0.0.1 than the back end's is outside.
TEST_F(StartPage, AScriptThatLeavesTheApplicationIsHandedOutBeforeAnyRequest) {
  platform::FakeXdgOpen xdg;
  desktop::testing::LoopbackPages outside;
  outside.put("/once", {"<p>spent</p>"});
  const std::string link = outside.url("/once?token=1");
  eval_js(view, "location.href = '" + link + "';");
  ASSERT_TRUE(wait_until([&] { return !xdg.calls().empty(); }));
  EXPECT_EQ(xdg.calls(), (std::vector<std::vector<std::string>>{{link}}));
  EXPECT_TRUE(wait_until([&] { return !webkit_web_view_is_loading(view); }));
  EXPECT_TRUE(outside.requests().empty()) << "requested: " << outside.requests().front().path;
  EXPECT_EQ(eval_js(view, "location.href"), "\"" + std::string(config::kStartPageUrl) + "\"");
  EXPECT_EQ(shown()["stage"], "Запускаю…");
}

TEST_F(StartPage, OutsideLinksLeaveNoZombieBehindAndTheWebViewRuns) {
  // As in the shell, this process adopts the orphans of its descendants; the launcher leaves a
  // child behind each time, as one that starts a browser does.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0), 0);
  platform::FakeXdgOpen xdg({.leave_child = true});
  for (int i = 0; i < 20; ++i)
    eval_js(view, "{ const a = document.createElement('a'); a.href = 'https://example.invalid/" + std::to_string(i) +
                      "'; document.body.append(a); a.click(); a.remove(); }");
  ASSERT_TRUE(wait_until([&] { return xdg.calls().size() == 20; }));
  const auto self = static_cast<std::uint32_t>(::getpid());
  // What the launchers left, running or ended but not reaped.
  auto left_behind = [&] {
    std::size_t n = 0;
    for (const platform::ProcEntry& e : platform::read_proc_snapshot()) n += e.ppid == self && e.comm == "sleep" ? 1 : 0;
    return n;
  };
  // The background children end a moment later and are reaped; meanwhile and after, the page answers.
  EXPECT_TRUE(wait_until([&] { return left_behind() == 0; })) << left_behind() << " left behind";
  EXPECT_EQ(eval_js(view, "1 + 1"), "2");
  EXPECT_EQ(shown()["stage"], "Запускаю…");
}

TEST_F(StartPage, StartedAtLoginTheWindowStaysHidden) {
  MainWindowOptions options;
  options.layout = DataLayout(tmp.path());
  options.isolated = true;
  options.args = {"/usr/bin/pelikord", "--hidden"};
  auto created = create_main_window(options);
  ASSERT_TRUE(created.has_value()) << created.error();
  EXPECT_TRUE(created->start_hidden);
  EXPECT_FALSE(created->window->is_visible());
  EXPECT_TRUE(window->is_visible()) << "the window of a normal start is shown";
}

}  // namespace
}  // namespace pk::shell
