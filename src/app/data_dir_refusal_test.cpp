#include <gtest/gtest.h>

#include "app/setup.h"
#include "core/i18n.h"
#include "platform/testing/test_paths.h"

namespace pk::app {
namespace {

TEST(DataDirRefusal, TheLineStaysEnglishAndTheUserGetsTheReasonInTheirLanguage) {
  load_translations(pk::testing::fake_backend_app_dir());
  const DataDirRefusal in_use = data_dir_in_use("/home/u/.local/share/pelikord", "4242 \n");
  const DataDirRefusal unusable = data_dir_unusable("the data folder /x cannot be used: Not a directory");
  EXPECT_EQ(in_use.line, "the data folder /home/u/.local/share/pelikord is in use by another running Pelikord (pid 4242)");
  EXPECT_EQ(data_dir_in_use("/d", "").line, "the data folder /d is in use by another running Pelikord");
  EXPECT_EQ(unusable.line, "the data folder /x cannot be used: Not a directory");

  const struct {
    const char* lang;
    const char* in_use;
    const char* unusable;
  } cases[] = {
      {"ru",
       "Папка данных /home/u/.local/share/pelikord уже занята: с ней работает другой запущенный Pelikord. Закройте "
       "его и запустите Pelikord снова.",
       "Pelikord не может работать с папкой данных: the data folder /x cannot be used: Not a directory"},
      {"en",
       "The data folder /home/u/.local/share/pelikord is already taken: another running Pelikord works with it. "
       "Close that one and start Pelikord again.",
       "Pelikord cannot work with its data folder: the data folder /x cannot be used: Not a directory"},
      {"uk",
       "Тека даних /home/u/.local/share/pelikord уже зайнята: з нею працює інший запущений Pelikord. Закрийте його "
       "і запустіть Pelikord знову.",
       "Pelikord не може працювати з текою даних: the data folder /x cannot be used: Not a directory"},
  };
  for (const auto& c : cases) {
    set_language(c.lang);
    EXPECT_EQ(translate_with(in_use.text, in_use.values), c.in_use) << c.lang;
    EXPECT_EQ(translate_with(unusable.text, unusable.values), c.unusable) << c.lang;
  }
  set_language("ru");
}

}  // namespace
}  // namespace pk::app
