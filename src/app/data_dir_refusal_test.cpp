/*
 * Checks the refusals built when the data folder is taken or unusable. Each one carries a finished
 * English line, and a text with values that is translated only when it is shown. The test
 * therefore builds its refusals once and translates the same objects under each language in turn.
 * The translations are loaded first, and the language is set back at the end.
 */
#include <gtest/gtest.h>

#include "app/setup.h"
#include "core/i18n.h"
#include "platform/testing/test_paths.h"

namespace pk::app {
namespace {

// Every refusal names the folder, on standard error and to the user alike; only a per-user folder
// that cannot be found has none to name.
TEST(DataDirRefusal, TheLineStaysEnglishAndTheUserGetsTheReasonAndTheFolderInTheirLanguage) {
  load_translations(pk::testing::fake_backend_app_dir());
  // The pid text comes with a blank and a line break, yet the line has to say "(pid 4242)", so the
  // ends are trimmed.
  const DataDirRefusal in_use = data_dir_in_use("/home/u/.local/share/pelikord", "4242 \n");
  const DataDirRefusal unusable = data_dir_unusable("/x", "Read-only file system");
  const DataDirRefusal nowhere = data_dir_unusable(std::nullopt, "HOME is not set");
  EXPECT_EQ(in_use.line, "the data folder /home/u/.local/share/pelikord is in use by another running Pelikord (pid 4242)");
  // An empty pid drops the whole bracketed part instead of leaving "(pid )".
  EXPECT_EQ(data_dir_in_use("/d", "").line, "the data folder /d is in use by another running Pelikord");
  EXPECT_EQ(unusable.line, "the data folder /x cannot be used: Read-only file system");
  EXPECT_EQ(nowhere.line, "HOME is not set");

  const struct {
    const char* lang;
    const char* in_use;
    const char* unusable;
    const char* nowhere;
  } cases[] = {
      {"ru",
       "Папка данных /home/u/.local/share/pelikord уже занята: с ней работает другой запущенный Pelikord. Закройте "
       "его и запустите Pelikord снова.",
       "Pelikord не может работать с папкой данных /x: Read-only file system",
       "Pelikord не может работать с папкой данных: HOME is not set"},
      {"en",
       "The data folder /home/u/.local/share/pelikord is already taken: another running Pelikord works with it. "
       "Close that one and start Pelikord again.",
       "Pelikord cannot work with its data folder /x: Read-only file system",
       "Pelikord cannot work with its data folder: HOME is not set"},
      {"uk",
       "Тека даних /home/u/.local/share/pelikord уже зайнята: з нею працює інший запущений Pelikord. Закрийте його "
       "і запустіть Pelikord знову.",
       "Pelikord не може працювати з текою даних /x: Read-only file system",
       "Pelikord не може працювати з текою даних: HOME is not set"},
  };
  // A refusal that stored its text already translated would fail here as soon as the language
  // changes.
  for (const auto& c : cases) {
    set_language(c.lang);
    EXPECT_EQ(translate_with(in_use.text, in_use.values), c.in_use) << c.lang;
    EXPECT_EQ(translate_with(unusable.text, unusable.values), c.unusable) << c.lang;
    EXPECT_EQ(translate_with(nowhere.text, nowhere.values), c.nowhere) << c.lang;
  }
  // The language outlasts this test; without this line, later tests in the same process would run
  // with "uk", the last case.
  set_language("ru");
}

}  // namespace
}  // namespace pk::app
