/*
 * Checks the exact script text built for the start page, then the calls a recording window sees
 * when the report functions run. The script tests compare whole strings, so a change in escaping
 * or spacing fails them. One test switches the UI language, which is shared by the process, and
 * puts Russian back because other tests compare Russian labels.
 */
#include "backend/start_page.h"

#include <gtest/gtest.h>


#include "core/i18n.h"
#include "desktop/recording_main_window.h"
#include "platform/testing/test_paths.h"

namespace pk::backend {
namespace {

using desktop::RecordingMainWindow;
using Calls = std::vector<std::string>;

TEST(PageHooks, StageScripts) {
  EXPECT_EQ(stage_script("Готовлю базу…", "work"), R"(window.pkStage && window.pkStage("Готовлю базу…", "work");)");
  EXPECT_EQ(stage_script_with_retry("Страница «Pelikord» не отвечает.", "Попробовать снова"),
            R"(window.pkStage && window.pkStage("Страница «Pelikord» не отвечает.", "error", "Попробовать снова");)");
  // Quotation marks, backslashes and control characters arrive as JSON escapes, nothing else changes.
  EXPECT_EQ(stage_script("a\"b\\c\nd\x01</script>", "error"),
            R"(window.pkStage && window.pkStage("a\"b\\c\nd\u0001</script>", "error");)");
  EXPECT_EQ(std::string(kLeavingScript), "window.pkLeaving && window.pkLeaving();");
  // A list of string-first pairs becomes a JSON object, here with one key.
  EXPECT_EQ(work_script({{"quitting", "Закончу обновление и сразу закроюсь."}}),
            R"(window.pkWork && window.pkWork({"quitting":"Закончу обновление и сразу закроюсь."});)");
}

TEST(PageHooks, MigrationProgressObject) {
  EXPECT_EQ(migration_progress(3, 10).dump(),
            R"({"done":3,"label":"шаг 4 из 10","note":"Pelikord готовит ваши данные к новой версии. )"
            R"(Не закрывайте приложение — обычно это минута-другая.","title":"Обновляю базу","total":10})");
  // The edges of the step number: 13 of 12 is capped at 12, 0 of 0 stays 0, and the largest count
  // would wrap to 0 if 1 were added in 32 bits.
  struct Case {
    std::uint32_t done, total;
    const char* label;
  } cases[] = {
      {0, 12, "шаг 1 из 12"},
      {12, 12, "шаг 12 из 12"},
      {13, 12, "шаг 12 из 12"},
      {0, 0, "шаг 0 из 0"},
      {4294967295u, 4294967295u, "шаг 4294967295 из 4294967295"},
  };
  for (const Case& c : cases) EXPECT_EQ(migration_progress(c.done, c.total)["label"], c.label) << c.done;
}

TEST(PageHooks, MigrationTextsAreTranslatedAndTheKeysStay) {
  load_translations(pk::testing::fake_backend_app_dir());
  ASSERT_TRUE(set_language("en"));
  const auto o = migration_progress(0, 3);
  // The texts were translated when o was built, so it stays English after this switch.
  set_language("ru");
  EXPECT_EQ(o["title"], "Updating the database");
  EXPECT_EQ(o["label"], "step 1 of 3");
  // The second object is built in Russian, so a note left untranslated would make the two equal.
  EXPECT_NE(o["note"], migration_progress(0, 3)["note"]);
  std::vector<std::string> keys;
  for (auto it = o.begin(); it != o.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (Calls{"done", "label", "note", "title", "total"}));
}

TEST(PageHooks, OnlyAnErrorStageShowsTheWindowAndNeverFocusesIt) {
  RecordingMainWindow window;
  report_stage(&window, "Запускаю…", kStageWork);
  // Taking the calls also empties the record, so each check sees only what came after the previous
  // one.
  EXPECT_EQ(window.take_calls(), (Calls{R"(run_script window.pkStage && window.pkStage("Запускаю…", "work");)"}));
  EXPECT_FALSE(window.is_visible());
  report_stage(&window, "Pelikord не запустился", kStageError);
  EXPECT_EQ(window.take_calls(),
            (Calls{R"(run_script window.pkStage && window.pkStage("Pelikord не запустился", "error");)", "show"}));
  report_stage_with_retry(&window, "Не отвечает", "Попробовать снова");
  EXPECT_EQ(window.take_calls(),
            (Calls{R"(run_script window.pkStage && window.pkStage("Не отвечает", "error", "Попробовать снова");)",
                   "show"}));
  show_migration_progress(&window, 0, 2);
  const Calls calls = window.take_calls();
  // Stops here on a wrong count, since calls[0] below needs an element; a single call also means
  // progress adds no show.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_TRUE(calls[0].starts_with(R"(run_script window.pkWork && window.pkWork({"done":0,"label":"шаг 1 из 2",)"))
      << calls[0];
}

}  // namespace
}  // namespace pk::backend
