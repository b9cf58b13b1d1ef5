/*
 * Pins the time helpers with fixed inputs: the clamp before 1970, the calendar formatter, the
 * HH:MM parser and the quiet window. The tables are walked by one loop that prints the failing
 * input, so a new case needs just a new row. The checks on unix_now and local_minute_of_day read
 * the real clock and therefore assert a bound, not a value.
 */
#include "core/time_util.h"

#include <gtest/gtest.h>

namespace pk {
namespace {

TEST(UnixTime, BeforeEpochIsZero) {
  EXPECT_EQ(unix_seconds_from_ns(-1), 0);
  // Plain division would give -5 here, so this row proves the clamp; -1 ns would truncate to 0
  // even without it.
  EXPECT_EQ(unix_seconds_from_ns(-5'000'000'000), 0);
  EXPECT_EQ(unix_seconds_from_ns(0), 0);
  EXPECT_EQ(unix_seconds_from_ns(1'999'999'999), 1);
  EXPECT_GT(unix_now(), 1'700'000'000);
}

TEST(UnixTime, LocalMinuteIsInRange) { EXPECT_LT(local_minute_of_day(), 1440u); }

// The leap rows cover both century rules: 2000 has a 29 February, 2100 has none.
TEST(FormatUtcTimestamp, Table) {
  const struct {
    std::int64_t s;
    const char* want;
  } cases[] = {
      {0, "1970-01-01T00:00:00Z"},
      {951782400, "2000-02-29T00:00:00Z"},
      {-1, "1969-12-31T23:59:59Z"},
      {1'798'761'599, "2026-12-31T23:59:59Z"},
      {-62'135'596'800, "0001-01-01T00:00:00Z"},
      {253'402'300'799, "9999-12-31T23:59:59Z"},
      {4'107'542'400, "2100-03-01T00:00:00Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_utc_timestamp(c.s), c.want) << c.s;
}

TEST(ParseHhmm, Table) {
  const struct {
    const char* text;
    std::optional<std::uint32_t> want;
  } cases[] = {
      {"23:00", 1380},   {" 7:5 ", 425},   {"+07:+30", 450}, {"007:0005", 425}, {"00:00", 0},
      {"\t23:59\n", 1439}, {"24:00", {}},  {"12:60", {}},    {"07:00:00", {}},  {"07 : 00", {}},
      {"-1:00", {}},     {"+:00", {}},     {":30", {}},      {"0730", {}},      {"", {}},
      {"99999999999:00", {}}, {"1:", {}},  {"a1:00", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_hhmm(c.text), c.want) << '"' << c.text << '"';
}

// 23:00 is minute 1380 and 07:00 is 420, so 1380 and 419 are inside while 1379 and 420 are not.
TEST(QuietHours, Table) {
  const struct {
    QuietHours q;
    std::uint32_t minute;
    bool want;
  } cases[] = {
      {{true, "23:00", "07:00"}, 1380, true},
      {{true, "23:00", "07:00"}, 1379, false},
      {{true, "23:00", "07:00"}, 0, true},
      {{true, "23:00", "07:00"}, 419, true},
      {{true, "23:00", "07:00"}, 420, false},
      {{true, "09:00", "17:00"}, 540, true},
      {{true, "09:00", "17:00"}, 1020, false},
      {{true, "09:00", "17:00"}, 539, false},
      {{true, "22:00", "22:00"}, 1320, false},
      {{true, "22:00", "22:00"}, 0, false},
      {{true, "23:00", "7"}, 0, false},
      {{true, "bad", "07:00"}, 0, false},
      {{false, "23:00", "07:00"}, 0, false},
      {{false, "00:00", "23:59"}, 600, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(in_quiet_hours(c.q, c.minute), c.want) << c.q.from << "-" << c.q.to << " at " << c.minute;
}

}  // namespace
}  // namespace pk
