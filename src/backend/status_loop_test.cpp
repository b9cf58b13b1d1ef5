#include "backend/status_loop.h"

#include <gtest/gtest.h>

#include "core/i18n.h"

namespace pk::backend {
namespace {

using namespace std::chrono_literals;
using std::chrono::steady_clock;

const steady_clock::time_point t0 = steady_clock::time_point{} + 10000s;

Status st(std::string_view json) {
  auto s = parse_status(json);
  EXPECT_TRUE(s) << json;
  return s.value_or(Status{});
}

TEST(StatusLoopTexts, EveryRowWithItsState) {
  set_language("ru");
  const struct {
    const char* json;
    std::optional<std::int64_t> eta;
    const char* text;
    TrayState state;
  } rows[] = {
      {R"({"account":{},"errors":2,"paused":true})", std::nullopt, "Нужно войти в аккаунт", TrayState::attention},
      {R"({"errors":[1],"errorText":"  нет сети \n"})", std::nullopt, "Нужна помощь: нет сети", TrayState::attention},
      {R"({"errors":{"a":1},"errorText":"  "})", std::nullopt, "Нужна помощь — откройте Pelikord",
       TrayState::attention},
      {R"({"errors":1,"paused":true,"pending":5})", std::nullopt, "Нужна помощь — откройте Pelikord",
       TrayState::attention},
      {R"({"paused":true,"percent":40})", std::nullopt, "На паузе", TrayState::paused},
      {R"({"paused":true,"percent":40,"pending":60})", 5, "На паузе · разобрано 40%", TrayState::paused},
      {R"({"analysisWaits":"quiet","pending":3})", std::nullopt, "Разбор ждёт конца тихих часов · в очереди 3",
       TrayState::paused},
      {R"({"analysisWaits":"memory","pending":3})", std::nullopt, "Разбор ждёт свободной памяти · в очереди 3",
       TrayState::paused},
      {R"({"analysisWaits":"budget","pending":3})", std::nullopt,
       "Разбор ждёт: модель больше лимита памяти · в очереди 3", TrayState::paused},
      {R"({"analysisWaits":"battery","pending":3})", std::nullopt, "Разбор ждёт зарядки · в очереди 3",
       TrayState::paused},
      {R"({"analysisWaits":"Quiet","pending":3})", std::nullopt, "Разбор ждёт · в очереди 3", TrayState::paused},
      {R"({"analysisWaits":"quiet","pending":3,"syncing":true,"percent":9})", std::nullopt,
       "Разобрано 9% · в очереди 3", TrayState::working},
      {R"({"analysisWaits":"","pending":3,"percent":1})", std::nullopt, "Разобрано 1% · в очереди 3",
       TrayState::working},
      {R"({"analysisWaits":"quiet","pending":0})", std::nullopt, "Всё разобрано", TrayState::idle},
      {R"({"syncing":true})", std::nullopt, "Забираю почту…", TrayState::working},
      {R"({"pending":-3})", std::nullopt, "Всё разобрано", TrayState::idle},
      {R"({"percent":40,"pending":60})", 12, "Разобрано 40% · ~12 мин", TrayState::working},
      {R"({"percent":-5,"pending":60,"account":{"signedIn":true}})", std::nullopt, "Разобрано -5% · в очереди 60",
       TrayState::working},
  };
  for (const auto& r : rows) {
    const Status s = st(r.json);
    EXPECT_EQ(status_text(s, r.eta), r.text) << r.json;
    EXPECT_EQ(tray_state(s), r.state) << r.json;
  }
}

TEST(StatusLoopTexts, EtaInMinutesThenRoundedHours) {
  set_language("ru");
  EXPECT_EQ(eta_text(1), "~1 мин");
  EXPECT_EQ(eta_text(59), "~59 мин");
  EXPECT_EQ(eta_text(60), "~1 ч");
  EXPECT_EQ(eta_text(89), "~1 ч");
  EXPECT_EQ(eta_text(90), "~2 ч");
  EXPECT_EQ(eta_text(INT64_MAX), "~153722867280912930 ч");
}

TEST(StatusLoopEta, NeedsTwoMinutesOfProgressAndFollowsTheLastFifteen) {
  std::deque<EtaSample> q;
  const auto eta = [&](std::chrono::seconds at, std::int64_t processed, std::int64_t pending = 100) {
    return update_eta(q, t0 + at, processed, pending, 900s, 120s);
  };
  EXPECT_EQ(eta(0s, 0), std::nullopt) << "one sample";
  EXPECT_EQ(eta(119s, 50), std::nullopt) << "less than 120 s";
  // 60 items in 120 s: 0.5 a second; 100 pending take 200 s, 3.33 minutes, rounded up.
  EXPECT_EQ(eta(120s, 60), 4);
  EXPECT_EQ(eta(121s, 60, 0), std::nullopt) << "nothing pending";
  EXPECT_EQ(q.size(), 4u);

  // A sample exactly 900 s old stays; one more second drops it.
  EXPECT_EQ(eta(900s, 60), 25);  // 60 in 900 s, 100 pending: 1500 s
  EXPECT_EQ(q.front().time, t0);
  EXPECT_EQ(eta(901s, 60), 131);  // the oldest is now the 119 s sample: 10 in 782 s, 7820 s
  EXPECT_EQ(q.front().time, t0 + 119s);

  // No progress over the kept samples.
  q.clear();
  EXPECT_EQ(eta(0s, 5), std::nullopt);
  EXPECT_EQ(eta(500s, 5), std::nullopt);

  // Counts that went back: start again, no estimate until 120 s of new progress.
  q.clear();
  EXPECT_EQ(eta(0s, 400), std::nullopt);
  EXPECT_EQ(eta(200s, 500), 4);
  EXPECT_EQ(eta(260s, 20), std::nullopt);
  EXPECT_EQ(q.size(), 1u);
  EXPECT_EQ(eta(350s, 40), std::nullopt);
  EXPECT_EQ(eta(380s, 80), 4);  // from the 260 s sample: 60 in 120 s
}

TEST(StatusLoopEta, ExtremesWrapOrSaturateWithoutOverflow) {
  std::deque<EtaSample> q;
  update_eta(q, t0, INT64_MIN, 1, 900s, 120s);
  // The whole signed range as progress: a tiny remainder is still one minute.
  EXPECT_EQ(update_eta(q, t0 + 120s, INT64_MAX, 1000, 900s, 120s), 1);
  // One item in 900 s with the largest pending count: held at the largest value.
  q.clear();
  update_eta(q, t0, 0, 1, 900s, 120s);
  EXPECT_EQ(update_eta(q, t0 + 900s, 1, INT64_MAX, 900s, 120s), INT64_MAX);
  // A sample from the future counts as new and is kept.
  q.clear();
  update_eta(q, t0 + 5000s, 0, 1, 900s, 120s);
  EXPECT_EQ(update_eta(q, t0, 10, 1, 900s, 120s), std::nullopt);
  EXPECT_EQ(q.size(), 2u);
}

}  // namespace
}  // namespace pk::backend
