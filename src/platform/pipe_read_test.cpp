#include "platform/pipe_read.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace pk::platform {
namespace {

using namespace std::chrono_literals;

struct Pipe {
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    read_end.reset(fds[0]);
    write_end.reset(fds[1]);
  }
  void write(const std::string& s) { ASSERT_EQ(::write(write_end.get(), s.data(), s.size()), static_cast<ssize_t>(s.size())); }
  UniqueFd read_end, write_end;
};

TEST(ReadPipeToEnd, ReadsEverythingUntilTheLastWriterCloses) {
  Pipe p;
  const std::string big(1 << 20, 'x');  // more than the pipe holds: the writer blocks until it is read
  std::thread writer([&] {
    p.write(big);
    p.write_end.reset();
  });
  ReadStop stop;
  const PipeBytes got = read_pipe_to_end(p.read_end.get(), stop);
  writer.join();
  EXPECT_TRUE(got.complete);
  EXPECT_FALSE(got.error);
  EXPECT_EQ(got.bytes, big);
}

TEST(ReadPipeToEnd, AStopTakesWhatIsWaitingWhileAWriterStillHoldsThePipe) {
  Pipe p;
  p.write("already there");
  ReadStop stop;
  PipeBytes got;
  std::thread reader([&] { got = read_pipe_to_end(p.read_end.get(), stop); });
  std::this_thread::sleep_for(20ms);  // let the reader block in its wait, then stop it
  const auto asked = std::chrono::steady_clock::now();
  stop.request();
  reader.join();
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 200ms);
  EXPECT_FALSE(got.complete);
  EXPECT_EQ(got.bytes, "already there");

  // A stop asked for before the read begins still takes what waits.
  p.write("more");
  EXPECT_EQ(read_pipe_to_end(p.read_end.get(), stop).bytes, "more");
}

TEST(ReadPipeSome, TakesAtMostTheLimitAndTellsTheEndFromAStop) {
  Pipe p;
  p.write("abcdef");
  ReadStop stop;
  EXPECT_EQ(read_pipe_some(p.read_end.get(), 4, stop).bytes, "abcd");
  EXPECT_EQ(read_pipe_some(p.read_end.get(), 4, stop).bytes, "ef");

  // Nothing waiting while a writer holds the pipe: the read waits until it is stopped.
  PipeBytes got;
  std::thread reader([&] { got = read_pipe_some(p.read_end.get(), 4, stop); });
  std::this_thread::sleep_for(20ms);
  stop.request();
  reader.join();
  EXPECT_TRUE(got.bytes.empty());
  EXPECT_FALSE(got.complete);
  EXPECT_FALSE(got.error);

  // After the stop what is waiting is still taken, without a wait; then the end is seen.
  p.write("gh");
  EXPECT_EQ(read_pipe_some(p.read_end.get(), 4, stop).bytes, "gh");
  p.write_end.reset();
  const PipeBytes end = read_pipe_some(p.read_end.get(), 4, stop);
  EXPECT_TRUE(end.bytes.empty());
  EXPECT_TRUE(end.complete);
}

}  // namespace
}  // namespace pk::platform
