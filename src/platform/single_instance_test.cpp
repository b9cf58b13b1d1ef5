#include "platform/single_instance.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <fstream>
#include <map>
#include <set>
#include <string>

#include "platform/testing/env_lookup.h"
#include "platform/testing/instance_inbox.h"
#include "platform/testing/temp_dir.h"

namespace pk::platform {
namespace {

namespace fs = std::filesystem;
using Inbox = pk::testing::InstanceInbox;
using pk::testing::TempDir;

constexpr const char* kId = "app.pelikord.test";

using pk::testing::env_of;

// What a listener received, waited for without sleeping.
TEST(InstancePaths, RuntimeFolderOrAPrivateOne) {
  TempDir dir;
  auto p = instance_paths(kId, env_of({{"XDG_RUNTIME_DIR", dir.path().string()}}));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->socket, dir.path() / "app.pelikord.test.sock");
  EXPECT_EQ(p->lock, dir.path() / "app.pelikord.test.lock");

  // Unset, empty or relative: a folder of the user's own under TMPDIR, made private.
  for (const char* runtime : {"", "relative/run"}) {
    std::map<std::string, std::string> vars = {{"TMPDIR", dir.path().string()}};
    if (*runtime) vars["XDG_RUNTIME_DIR"] = runtime;
    p = instance_paths(kId, env_of(vars));
    ASSERT_TRUE(p) << p.error();
    EXPECT_EQ(p->folder, dir.path() / ("app.pelikord.test-" + std::to_string(::geteuid())));
    struct stat st{};
    ASSERT_EQ(::lstat(p->folder.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
  }
  const fs::path own = dir.path() / ("app.pelikord.test-" + std::to_string(::geteuid()));

  // A folder of that name that others may enter, or a link, is refused.
  ::chmod(own.c_str(), 0755);
  EXPECT_FALSE(instance_paths(kId, env_of({{"TMPDIR", dir.path().string()}})));
  fs::remove(own);
  fs::create_directory(dir.path() / "elsewhere");
  fs::create_directory_symlink(dir.path() / "elsewhere", own);
  EXPECT_FALSE(instance_paths(kId, env_of({{"TMPDIR", dir.path().string()}})));

  EXPECT_FALSE(instance_paths(kId, env_of({{"XDG_RUNTIME_DIR", "/" + std::string(120, 'r')}})));
}

class SingleInstance : public ::testing::Test {
 protected:
  void SetUp() override {
    auto p = instance_paths(kId, env_of({{"XDG_RUNTIME_DIR", dir_.path().string()}}));
    ASSERT_TRUE(p);
    paths_ = *p;
  }
  // A connection to the socket, as a peer that sends nothing yet; -1 when it fails.
  int connect_peer() const {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, paths_.socket.c_str());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }
  TempDir dir_;
  InstancePaths paths_;
};

TEST_F(SingleInstance, SecondClaimHandsItsMessageToTheFirst) {
  Inbox inbox;
  auto first = claim_single_instance(paths_, {{"pelikord"}, "/"}, inbox.on_message(), inbox.on_problem());
  ASSERT_TRUE(first);
  ASSERT_EQ(first->outcome, ClaimOutcome::kFirst);

  const InstanceMessage mine{{"/opt/pelikord", "--hidden", "pelikord://open/deadlines", "", std::string("a\0b", 3)},
                             "/home/u/work dir"};
  Inbox unused;
  auto second = claim_single_instance(paths_, mine, unused.on_message(), unused.on_problem());
  ASSERT_TRUE(second) << second.error().text;
  EXPECT_EQ(second->outcome, ClaimOutcome::kHandedOver);
  EXPECT_EQ(second->listener, nullptr);
  EXPECT_EQ(inbox.next_message(), mine);

  // Gone with its listener: the socket file is removed and the next claim is first again.
  first->listener.reset();
  EXPECT_FALSE(fs::exists(paths_.socket));
  auto again = claim_single_instance(paths_, mine, unused.on_message(), unused.on_problem());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->outcome, ClaimOutcome::kFirst);
}

TEST_F(SingleInstance, StaleSocketOfACrashedCopyIsReplaced) {
  {
    // A socket bound and never removed, as a copy that crashed leaves it.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, paths_.socket.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    ::close(fd);
  }
  ASSERT_TRUE(fs::is_socket(paths_.socket));
  Inbox inbox;
  auto first = claim_single_instance(paths_, {{"p"}, "/"}, inbox.on_message(), inbox.on_problem());
  ASSERT_TRUE(first) << first.error().text;
  EXPECT_EQ(first->outcome, ClaimOutcome::kFirst);
  ASSERT_TRUE(hand_over_to_running_copy(paths_.socket, {{"p", "pelikord://thread/1"}, "/"}));
  EXPECT_EQ(inbox.next_message(), (InstanceMessage{{"p", "pelikord://thread/1"}, "/"}));
}

TEST_F(SingleInstance, SomethingElseAtTheSocketPathIsLeftAlone) {
  std::ofstream(paths_.socket) << "keep me";
  Inbox inbox;
  auto claim = claim_single_instance(paths_, {{"p"}, "/"}, inbox.on_message(), inbox.on_problem());
  ASSERT_FALSE(claim);
  EXPECT_FALSE(claim.error().copy_running);
  std::ifstream in(paths_.socket);
  std::string kept;
  std::getline(in, kept);
  EXPECT_EQ(kept, "keep me");
}

TEST_F(SingleInstance, MalformedHandOverIsRefused) {
  Inbox inbox;
  auto first = claim_single_instance(paths_, {{"p"}, "/"}, inbox.on_message(), inbox.on_problem());
  ASSERT_TRUE(first);
  const int fd = connect_peer();
  ASSERT_GE(fd, 0);
  const char junk[] = "PKSI1\xff\xff\xff\xff";
  ASSERT_GT(::send(fd, junk, sizeof(junk) - 1, MSG_NOSIGNAL), 0);
  ::shutdown(fd, SHUT_WR);
  char answer = 0;
  EXPECT_EQ(::recv(fd, &answer, 1, 0), 0);  // closed without confirming
  ::close(fd);
  EXPECT_EQ(inbox.next_problem(), "refused a malformed hand-over");
  // The listener goes on serving.
  ASSERT_TRUE(hand_over_to_running_copy(paths_.socket, {{"p"}, "/x"}));
  EXPECT_EQ(inbox.next_message(), (InstanceMessage{{"p"}, "/x"}));
}

TEST_F(SingleInstance, SlowAndSilentPeersDoNotHoldUpALaunch) {
  Inbox inbox;
  auto first = claim_single_instance(paths_, {{"p"}, "/"}, inbox.on_message(), inbox.on_problem());
  ASSERT_TRUE(first);
  const int silent = connect_peer();
  const int slow = connect_peer();
  ASSERT_GE(silent, 0);
  ASSERT_GE(slow, 0);
  // One byte of a message every 4 s: each byte comes before a per-read time-out would run out.
  std::atomic<bool> stop{false};
  std::thread dripping([&] {
    for (char byte : std::string("PKSI1")) {
      if (::send(slow, &byte, 1, MSG_NOSIGNAL) != 1) return;
      for (int i = 0; i < 40 && !stop; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (stop) return;
    }
  });

  const InstanceMessage link{{"p", "pelikord://thread/7"}, "/"};
  const auto handed = hand_over_to_running_copy(paths_.socket, link);
  EXPECT_TRUE(handed) << handed.error();
  EXPECT_EQ(inbox.next_message(), link);
  // Each of the two is given up at its own deadline; the two deadlines fall in one burst.
  EXPECT_EQ(inbox.next_problem(), "hand-over not received in time");
  EXPECT_EQ(inbox.next_problem(), "and 1 more refused or broken hand-overs in the same burst");
  stop = true;
  dripping.join();
  ::close(silent);
  ::close(slow);
}

// A peer that churns connections, each closed at once and so each a refused hand-over, is told
// once per burst (the first refusal, then how many more came), not once per refusal; a launch
// still goes through afterwards.
TEST_F(SingleInstance, AChurningPeerIsToldOncePerBurst) {
  Inbox inbox;
  auto first = claim_single_instance(paths_, {{"p"}, "/"}, inbox.on_message(), inbox.on_problem());
  ASSERT_TRUE(first);
  constexpr std::size_t kChurn = 500;
  for (std::size_t i = 0; i < kChurn; ++i) {
    const int fd = connect_peer();
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  // Each connection is one problem: a malformed hand-over, or one dropped because too many waited.
  const std::set<std::string> first_lines = {"refused a malformed hand-over", "too many hand-overs at once"};
  const std::string more = "and ", more_end = " more refused or broken hand-overs in the same burst";
  std::size_t told = 0, lines = 0;
  // A loaded machine may split the churn into a few bursts; every refusal is still counted.
  while (told < kChurn) {
    const auto line = inbox.next_problem();
    ASSERT_TRUE(line) << told << " of " << kChurn << " told";
    ++lines;
    if (first_lines.contains(*line)) {
      ++told;
    } else {
      ASSERT_TRUE(line->starts_with(more) && line->ends_with(more_end)) << *line;
      told += std::stoul(line->substr(more.size(), line->size() - more.size() - more_end.size()));
    }
  }
  EXPECT_EQ(told, kChurn);
  EXPECT_LE(lines, 6u) << "a line per burst, not per refusal";
  ASSERT_TRUE(hand_over_to_running_copy(paths_.socket, {{"p"}, "/after"}));
  EXPECT_EQ(inbox.next_message(), (InstanceMessage{{"p"}, "/after"}));
}

TEST_F(SingleInstance, NothingListening) {
  const auto r = hand_over_to_running_copy(paths_.socket, {{"p"}, "/"});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("cannot connect"), std::string::npos) << r.error();
}

}  // namespace
}  // namespace pk::platform
