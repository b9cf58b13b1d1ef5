#include "shell/tray_mark.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <thread>

#include "backend/backend_test_support.h"
#include "core/i18n.h"
#include "shell/shell_test_support.h"
#include "shell/tray_icon.h"

namespace pk::shell {
namespace {

using namespace std::chrono_literals;
using testing::Calls;
using testing::ShellSandbox;
using ::testing::ElementsAre;

// A 36 × 36 picture of one colour (not the tray's own, so cleared and painted pixels both show).
RgbaImage grey36() {
  RgbaImage image{36, 36, {}};
  for (int i = 0; i < 36 * 36; ++i) image.pixels.insert(image.pixels.end(), {100, 110, 120, 200});
  return image;
}

std::array<std::uint8_t, 4> px(const RgbaImage& image, int col, int row) {
  const std::size_t at = (std::size_t(row) * image.width + col) * 4;
  return {image.pixels[at], image.pixels[at + 1], image.pixels[at + 2], image.pixels[at + 3]};
}

constexpr std::array<std::uint8_t, 4> kBlack{0, 0, 0, 255};
constexpr std::array<std::uint8_t, 4> kGrey{100, 110, 120, 200};
constexpr std::array<std::uint8_t, 4> kCleared{100, 110, 120, 0};

TEST(TrayMark, EachStatesShapeOnA36PixelPicture) {
  // Centre (29.38, 6.62), r 6.12, ring from 3.42 to 6.12, clearing radius 7.38.
  const struct {
    TrayState state;
    int col, row;
    std::array<std::uint8_t, 4> want;
  } cases[] = {
      {TrayState::paused, 29, 6, kCleared},     // dx 0.12: between the bars
      {TrayState::paused, 31, 6, kBlack},       // dx 2.12, dy −0.12: the right bar
      {TrayState::paused, 26, 6, kBlack},       // dx −2.88: the left bar
      {TrayState::paused, 29, 0, kCleared},     // dy −6.12: above the bars, inside the disc
      {TrayState::working, 29, 6, kCleared},    // the ring is hollow
      {TrayState::working, 34, 6, kBlack},      // d 5.12
      {TrayState::working, 29, 12, kBlack},     // d 5.88
      {TrayState::working, 35, 10, kCleared},   // d 6.99: outside the ring, inside the clearing
      {TrayState::attention, 29, 6, kBlack},    // the filled dot
      {TrayState::attention, 35, 10, kCleared},
      {TrayState::attention, 20, 6, kGrey},     // d 8.88: outside everything
      {TrayState::attention, 29, 20, kGrey},
  };
  for (const auto& c : cases) {
    RgbaImage image = grey36();
    draw_tray_mark(image, c.state);
    EXPECT_EQ(px(image, c.col, c.row), c.want) << int(c.state) << " at " << c.col << "," << c.row;
  }

  RgbaImage idle = grey36();
  draw_tray_mark(idle, TrayState::idle);
  EXPECT_EQ(idle.pixels, grey36().pixels);

  for (RgbaImage empty : {RgbaImage{0, 36, {}}, RgbaImage{36, 0, {}}, RgbaImage{}}) {
    const RgbaImage before = empty;
    draw_tray_mark(empty, TrayState::attention);
    EXPECT_EQ(empty.pixels, before.pixels);
  }
}

TEST(RefreshTray, DrawsOnACopyOncePerStateWithTheTooltip) {
  set_language("ru");
  ShellSandbox s;
  auto& tray = s.with_tray();
  auto h = s.handles();
  refresh_tray(*h, TrayState::working);
  refresh_tray(*h, TrayState::working);
  EXPECT_THAT(tray.take_calls(), ElementsAre("icon 36x36", "tooltip Pelikord — разбирает почту"));
  EXPECT_EQ(tray.icon().pixels, tray_picture(tray_icon_image(), TrayState::working).pixels);
  EXPECT_EQ(h->base_image.pixels, tray_icon_image().pixels) << "the base picture stays unmarked";

  const std::pair<TrayState, const char*> tips[] = {
      {TrayState::idle, "tooltip Pelikord"},
      {TrayState::attention, "tooltip Pelikord — нужна помощь"},
      {TrayState::paused, "tooltip Pelikord — на паузе или ждёт"},
  };
  for (const auto& [state, tip] : tips) {
    refresh_tray(*h, state);
    EXPECT_THAT(tray.take_calls(), ElementsAre("icon 36x36", tip));
  }
  EXPECT_EQ(tray.icon().pixels, tray_picture(tray_icon_image(), TrayState::paused).pixels);

  // An empty base picture is handed over unchanged.
  h->base_image = RgbaImage{};
  refresh_tray(*h, TrayState::attention);
  EXPECT_THAT(tray.take_calls(), ElementsAre("icon 0x0", "tooltip Pelikord — нужна помощь"));
}

// A tray that hands every call to a RecordingTray but the icon change, which is the test's own.
class WrappedTray : public desktop::Tray {
 public:
  explicit WrappedTray(desktop::TraySpec spec) : inner(std::move(spec)) {}
  void set_text(std::string_view id, std::string_view t) override { inner.set_text(id, t); }
  void set_enabled(std::string_view id, bool e) override { inner.set_enabled(id, e); }
  void insert(std::string_view id, std::size_t p) override { inner.insert(id, p); }
  void remove(std::string_view id) override { inner.remove(id); }
  void set_visible(bool v) override { inner.set_visible(v); }
  void set_tooltip(std::string_view t) override { inner.set_tooltip(t); }
  std::vector<desktop::MenuEntry> entries() const override { return inner.entries(); }
  bool shown() const override { return inner.shown(); }
  desktop::RecordingTray inner;
};

// A tray whose icon change waits for the main thread, which is busy with a language change (it
// retitles the tray and so takes drawn_state).
class MainThreadTray final : public WrappedTray {
 public:
  using WrappedTray::WrappedTray;
  void set_icon(const RgbaImage& image) override {
    // The retitle draws the mark again (a second set_icon, which only records).
    if (icon_calls++ > 0) return inner.set_icon(image);
    // Detached: with the fault the retitle would wait for ever, and the test must fail, not hang.
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> finished = done->get_future();
    std::thread([this, done] {
      retitle_tray(*core);
      done->set_value();
    }).detach();
    if (finished.wait_for(10s) != std::future_status::ready) retitle_finished = false;
    inner.set_icon(image);
  }
  Core* core = nullptr;
  int icon_calls = 0;
  bool retitle_finished = true;
};

TEST(RefreshTray, ATrayThatWaitsForALanguageChangeOnTheMainThreadDoesNotHang) {
  ShellSandbox s;
  std::shared_ptr<MainThreadTray> made;
  auto built = build_tray(s.core, [&](desktop::TraySpec spec) -> std::expected<std::shared_ptr<desktop::Tray>, std::string> {
    made = std::make_shared<MainThreadTray>(std::move(spec));
    made->core = s.core.get();
    return made;
  });
  ASSERT_TRUE(built);
  s.core->menus->tray.set(*built);
  refresh_tray(**built, TrayState::attention);
  EXPECT_TRUE(made->retitle_finished);
  // The language change ran after the state was stored, so it drew the mark again.
  EXPECT_EQ(made->icon_calls, 2);
  EXPECT_EQ((*built)->drawn_state, static_cast<std::uint8_t>(TrayState::attention));
}

// A tray that keeps one icon change waiting (as a main thread busy elsewhere would) until the
// test lets it go; every other call only records.
class HeldTray final : public WrappedTray {
 public:
  using WrappedTray::WrappedTray;
  void set_icon(const RgbaImage& image) override {
    if (hold.exchange(false)) {
      entered.set_value();
      released.wait();
    }
    inner.set_icon(image);
  }
  std::atomic<bool> hold{false};
  std::promise<void> entered;
  std::shared_future<void> released;
};

// The status loop and a language change draw at the same time: one thread's icon change is held
// up while the other stores a newer state. The tray ends with the newer state's picture and
// tooltip, whichever thread drew first.
TEST(RefreshTray, TheNewestStateIsShownLastWhenTwoThreadsDraw) {
  set_language("ru");
  const std::pair<const char*, std::function<void(TrayHandles&)>> first_draws[] = {
      {"the status loop", [](TrayHandles& h) { refresh_tray(h, TrayState::working); }},
      {"a language change", [](TrayHandles& h) { redraw_tray_mark(h); }},
  };
  for (const auto& [who, first_draw] : first_draws) {
    ShellSandbox s;
    std::shared_ptr<HeldTray> made;
    auto built = build_tray(s.core, [&](desktop::TraySpec spec) -> std::expected<std::shared_ptr<desktop::Tray>, std::string> {
      made = std::make_shared<HeldTray>(std::move(spec));
      return made;
    });
    ASSERT_TRUE(built);
    TrayHandles& h = **built;
    refresh_tray(h, TrayState::attention);

    std::promise<void> release;
    made->released = release.get_future().share();
    made->hold = true;
    std::future<void> entered = made->entered.get_future();
    std::thread first([&, draw = first_draw] { draw(h); });
    ASSERT_EQ(entered.wait_for(30s), std::future_status::ready) << who;
    refresh_tray(h, TrayState::paused);  // the newer state, while the first icon change waits
    release.set_value();
    first.join();

    EXPECT_EQ(made->inner.icon().pixels, tray_picture(tray_icon_image(), TrayState::paused).pixels) << who;
    std::vector<std::string> tooltips;
    for (const auto& call : made->inner.take_calls())
      if (call.starts_with("tooltip ")) tooltips.push_back(call);
    ASSERT_FALSE(tooltips.empty());
    EXPECT_EQ(tooltips.back(), "tooltip Pelikord — на паузе или ждёт") << who;
    EXPECT_EQ(h.drawn_state, static_cast<std::uint8_t>(TrayState::paused));
  }
}

TEST(PauseItem, TextFollowsThePausedValueAndTheItemIsEnabled) {
  set_language("ru");
  ShellSandbox s;
  auto& tray = s.with_tray();
  set_pause_item(*s.handles(), true);
  EXPECT_THAT(tray.take_calls(), ElementsAre("text pause Продолжить забор", "enabled pause 1"));
  EXPECT_EQ(s.handles()->pause_state.get(), true);
  set_pause_item(*s.handles(), false);
  EXPECT_THAT(tray.take_calls(), ElementsAre("text pause Пауза забора", "enabled pause 1"));
  EXPECT_EQ(s.handles()->pause_state.get(), false);
}

TEST(PauseResult, OkWithTheCodeOrTheErrorAsAnEscapedString) {
  using Result = std::expected<backend::CommandOutput, std::string>;
  const std::pair<Result, std::string> cases[] = {
      {backend::CommandOutput{0, "ok"}, "Ok(Some(0))"},
      {backend::CommandOutput{137, ""}, "Ok(Some(137))"},
      {std::unexpected("pause on не ответил за 20s"), "Err(\"pause on не ответил за 20s\")"},
      {std::unexpected("a \"q\" \\ b\nc\rd\te\x01\x1f\x7f"), "Err(\"a \\\"q\\\" \\\\ b\\nc\\rd\\te\\u0001\\u001f\\u007f\")"},
      {std::unexpected("c1 \xC2\x85 end"), "Err(\"c1 \\u0085 end\")"},
  };
  for (const auto& [result, text] : cases) EXPECT_EQ(pause_result_text(result), text);
}

TEST(TogglePause, RunsTheCommandShowsTheOutcomeAndWakesTheLoop) {
  set_language("ru");
  const struct {
    bool pause;
    int exit_code;
    const char* log;
    const char* item;
    bool paused;
  } cases[] = {
      {true, 0, "pause on: Ok(Some(0))", "text pause Продолжить забор", true},
      {true, 1, "pause on: Ok(Some(1))", "text pause Пауза забора", false},
      {false, 0, "pause off: Ok(Some(0))", "text pause Пауза забора", false},
      {false, 2, "pause off: Ok(Some(2))", "text pause Продолжить забор", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.log);
    backend::test_support::BackendSandbox b;
    fixtures::write_scenario(b.data, {{"pause", {{"exitCode", c.exit_code}}}});
    ShellSandbox s(default_prefs(), nullptr, b.backend);
    auto& tray = s.with_tray();
    auto h = s.handles();
    h->pause_busy.store(true);
    toggle_fetch_pause(s.core, h, c.pause);
    EXPECT_THAT(s.log_lines(), ElementsAre(c.log));
    EXPECT_THAT(tray.take_calls(), ElementsAre(c.item, "enabled pause 1"));
    EXPECT_EQ(h->pause_state.get(), c.paused);
    EXPECT_FALSE(h->pause_busy.load());
    EXPECT_TRUE(h->wake.flag);
    EXPECT_EQ(fixtures::journal_events(b.data, "pause").at(0)["arg"], c.pause ? "on" : "off");
  }

  // A command that does not end in time: Err with its text, the item shows running again.
  backend::test_support::BackendSandbox b;
  b.backend->timings.command_timeout = 200ms;
  fixtures::write_scenario(b.data, {{"pause", {{"sleepMs", 5000}}}});
  ShellSandbox s(default_prefs(), nullptr, b.backend);
  s.with_tray();
  toggle_fetch_pause(s.core, s.handles(), true);
  EXPECT_THAT(s.log_lines(), ElementsAre("pause on: Err(\"pause on не ответил за 200ms\")"));
  EXPECT_EQ(s.handles()->pause_state.get(), false);
}

}  // namespace
}  // namespace pk::shell
