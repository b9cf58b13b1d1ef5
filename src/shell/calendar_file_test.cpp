/*
 * Pins the edges of the accepted event names and calendar texts with tables of cases; nothing is
 * written to disk.
 */
#include "shell/calendar_file.h"

#include <gtest/gtest.h>

namespace pk::shell {
namespace {

TEST(CalendarFile, Names) {
  // The limit of 64 applies after the ending is dropped, so this name plus ".ics", 68 bytes, still
  // passes.
  const std::string sixty_four(64, 'a');
  const struct {
    std::string name;
    std::optional<std::string> file;
  } cases[] = {
      {"Meeting.ics", "Meeting.ics"},
      {"Meeting", "Meeting.ics"},
      {"a-b_C9", "a-b_C9.ics"},
      {sixty_four, sixty_four + ".ics"},
      {sixty_four + ".ics", sixty_four + ".ics"},
      {sixty_four + "a", std::nullopt},
      {"a.ics.ics", std::nullopt},
      {".ics", std::nullopt},
      {"", std::nullopt},
      {"X.ICS", std::nullopt},
      {"my meeting", std::nullopt},
      {"встреча", std::nullopt},
      {"../evil", std::nullopt},
      {std::string("a\0b", 3), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ics_file_name(c.name), c.file) << c.name;
}

TEST(CalendarFile, Contents) {
  const std::string body = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nEND:VCALENDAR";
  std::string largest = "BEGIN:VCALENDAR\r\n";
  // 17 bytes of opening, 65506 of filler and 13 of ending make exactly 65536, the largest accepted
  // size; one more line break is refused.
  largest += std::string(65536 - largest.size() - 13, 'x');
  largest += "END:VCALENDAR";
  ASSERT_EQ(largest.size(), 65536u);
  const struct {
    std::string content;
    bool accepted;
  } cases[] = {
      {body, true},
      {body + "\r\n", true},
      {body + "  \n\t", true},
      {largest, true},
      {largest + "\n", false},
      {"BEGIN:VCALENDAR\nVERSION:2.0\nEND:VCALENDAR", false},
      {"BEGIN:VCALENDAR\r\n", false},
      {"BEGIN:VCALENDAR\r\nEND:VCALENDAR", true},
      {"begin:vcalendar\r\nEND:VCALENDAR", false},
      {body + "\r\nX", false},
      {"", false},
  };
  // Shows at most 60 bytes of a failing text, as the largest case would flood the output.
  for (const auto& c : cases) EXPECT_EQ(is_ics_content(c.content), c.accepted) << c.content.substr(0, 60);
}

}  // namespace
}  // namespace pk::shell
