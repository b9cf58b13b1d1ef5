/*
 * Runs notification escaping over a small table: quotes and Cyrillic pass unchanged, while text
 * that already looks escaped is escaped again.
 */
#include "desktop/notifications.h"

#include <gtest/gtest.h>

namespace pk::desktop {
namespace {

TEST(NotificationMarkup, OnlyTheThreeMarkupCharactersAreEscaped) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"", ""},
      {"plain text, «кавычки» 'and' \"quotes\"", "plain text, «кавычки» 'and' \"quotes\""},
      {"<b>bold</b> & <img src=\"http://x/y.png\">", "&lt;b&gt;bold&lt;/b&gt; &amp; &lt;img src=\"http://x/y.png\"&gt;"},
      {"&amp; stays visible as typed", "&amp;amp; stays visible as typed"},
  };
  // The input is printed on failure, because the loop alone would not tell which row broke.
  for (const auto& c : cases) EXPECT_EQ(escape_notification_markup(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace pk::desktop
