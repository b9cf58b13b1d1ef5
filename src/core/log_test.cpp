/*
 * Pins down the exact bytes of a log line through format_log_line, then drives Log over a real
 * file in a temporary folder. The fixture gives each test a folder with its log subfolder already
 * made, since Log::write needs it to exist. The file tests read desktop.log back and check its
 * lines, covering the time stamps, the fallback to standard error and writers on several threads.
 */
#include "core/log.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "core/time_util.h"
#include "platform/testing/temp_dir.h"

namespace pk {
namespace {

namespace fs = std::filesystem;

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name together keep test processes that run at the same time out
    // of each other's folder.
    dir_ = fs::temp_directory_path() / ("pk-log-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Files left by an earlier run with the same process id would add lines to the log being
    // matched.
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "log");
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST(FormatLogLine, Table) {
  EXPECT_EQ(format_log_line(1700000000, "update: ok"), "1700000000 update: ok\n");
  EXPECT_EQ(format_log_line(0, ""), "0 \n");
  // A negative time is clamped to 0, so a line never starts with a minus sign.
  EXPECT_EQ(format_log_line(-5, "x"), "0 x\n");
  EXPECT_EQ(format_log_line(7, "  kept  "), "7   kept  \n");
  EXPECT_EQ(format_log_line(7, "update: пропускаю 1.2.3"), "7 update: пропускаю 1.2.3\n");
}

// A text handed in by a page or the back end stays one line: nothing in it can end the line or
// start a forged one.
TEST(FormatLogLine, OneTextIsOneLine) {
  const struct {
    std::string text, line;
  } cases[] = {
      {"update: пропускаю 1.0\n1700000000 update: поставлено 9.9", "7 update: пропускаю 1.0\\n1700000000 update: поставлено 9.9\n"},
      {"restart: /a\r\nb\tc", "7 restart: /a\\r\\nb\tc\n"},
      {std::string("nul\0esc\x1b[2Jdel\x7f", 15), "7 nul\\x00esc\\x1b[2Jdel\\x7f\n"},
      {"nel\xc2\x85ls\xe2\x80\xa8ps\xe2\x80\xa9", "7 nel\\u0085ls\\u2028ps\\u2029\n"},
      {"bad\xff\xc3", "7 bad\\xff\\xc3\n"},
      {"a\\b", "7 a\\b\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_log_line(7, c.text), c.line) << c.text;
}

TEST(FormatLogLine, ALongTextIsCutAtAWholeCharacter) {
  const std::string exact(kMaxLogTextBytes, 'a');
  // A text of exactly 4096 bytes gets no ellipsis: the loop ends with the text before it tests the
  // limit again.
  EXPECT_EQ(format_log_line(7, exact), "7 " + exact + "\n");
  const std::string huge = "status: " + std::string(20 << 20, 'x');
  const std::string line = format_log_line(7, huge);
  EXPECT_EQ(line, "7 " + huge.substr(0, kMaxLogTextBytes) + "…\n");
  // Two-byte characters across the limit: the cut never splits one.
  std::string cyrillic;
  while (cyrillic.size() < kMaxLogTextBytes + 10) cyrillic += "ж";
  // The leading x puts the two-byte letters at odd offsets: after 2047 of them the output holds
  // 4095 bytes, still under 4096, so one more goes in whole and the kept text ends at 4097 bytes.
  const std::string cut = format_log_line(7, "x" + cyrillic);
  EXPECT_TRUE(cut.ends_with("ж…\n")) << cut.substr(cut.size() - 10);
  // The allowance is two bytes for the "7 " prefix, two for a last letter that runs past the
  // limit, and the closing ellipsis with its line feed.
  EXPECT_LE(cut.size(), kMaxLogTextBytes + 2 + 2 + std::string("…\n").size());
  EXPECT_EQ(std::count(cut.begin(), cut.end(), '\n'), 1);
}

TEST_F(LogTest, AppendsLinesWithTheCurrentSecond) {
  const auto before = unix_now();
  const auto log = make_log(DataLayout(dir_));
  log->write("serve: started");
  log->write("");
  const auto after = unix_now();
  const auto text = pk::testing::read_text(dir_ / "log" / "desktop.log");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(text, m, std::regex("^([0-9]+) serve: started\n([0-9]+) \n$"))) << text;
  // The clock may tick between the calls, so the stamps are bounded by the readings around them
  // instead of compared for equality.
  EXPECT_GE(std::stoll(m[1]), before);
  EXPECT_LE(std::stoll(m[2]), after);
}

TEST_F(LogTest, MissingFolderSendsTheLineToStandardErrorUntilItExistsAgain) {
  fs::remove_all(dir_ / "log");
  const auto log = make_log(DataLayout(dir_));
  ::testing::internal::CaptureStderr();
  log->write("lost");
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(std::regex_match(err, std::regex("^[0-9]+ lost\n$"))) << err;
  EXPECT_FALSE(fs::exists(dir_ / "log"));
  fs::create_directories(dir_ / "log");
  // The same Log works again once the folder is back, and the line that went to standard error is
  // not written to the file later.
  log->write("kept");
  EXPECT_NE(pk::testing::read_text(dir_ / "log" / "desktop.log").find("kept"), std::string::npos);
  EXPECT_EQ(pk::testing::read_text(dir_ / "log" / "desktop.log").find("lost"), std::string::npos);
}

TEST_F(LogTest, ConcurrentWritersNeverInterleave) {
  // Two logs over the same file, as two writers that share nothing.
  const auto first = make_log(DataLayout(dir_));
  const Log second(dir_ / "log" / "desktop.log");
  constexpr int kThreads = 8, kLines = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // The letter follows from the thread number (thread 2 writes c), so a piece of another
      // thread's line shows up as a mismatch.
      const std::string body = "netrelay: thread " + std::to_string(t) + " " + std::string(200, char('a' + t));
      for (int i = 0; i < kLines; ++i) {
        if (i % 2 == 0)
          first->write(body);
        else
          second.write(body);
      }
    });
  }
  for (auto& th : threads) th.join();
  std::istringstream in(pk::testing::read_text(dir_ / "log" / "desktop.log"));
  std::string line;
  int count = 0;
  const std::regex form("^[0-9]+ netrelay: thread ([0-7]) ([a-h])\\2{199}$");
  while (std::getline(in, line)) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, form)) << line.substr(0, 80);
    EXPECT_EQ(m[2].str()[0], 'a' + (m[1].str()[0] - '0'));
    ++count;
  }
  // A lost line would still leave the others well formed; only the total of 8 × 300 = 2400 reveals
  // it.
  EXPECT_EQ(count, kThreads * kLines);
}

}  // namespace
}  // namespace pk
