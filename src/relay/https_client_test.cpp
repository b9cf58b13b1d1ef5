// The HTTPS client's end while a name look-up hangs: the look-up is made to wait by a name server
// on loopback that never answers, in a mount namespace of the test's own whose resolv.conf names it.
#include "relay/https_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "core/url.h"
#include "platform/testing/temp_dir.h"

namespace pk::relay {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kInNamespace = "PK_TEST_HANGING_RESOLVER";

// Run by the test below in a mount namespace whose resolv.conf names a server on 127.0.0.7 that
// never answers, with a long wait: a transfer asked to stop 300 ms in must end within 20 s
// although the look-up waits 60 s.
TEST(HttpsClient, DISABLED_StoppedDuringAHangingLookUp) {
  if (std::getenv(kInNamespace) == nullptr) GTEST_SKIP() << "runs only in the namespace its parent test makes";
  const int silent = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(53);
  ::inet_pton(AF_INET, "127.0.0.7", &at.sin_addr);
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);

  const auto began = Clock::now();
  ClientSettings settings;
  settings.stopping = [began] { return Clock::now() - began > std::chrono::milliseconds(300); };
  auto client = HttpsClient::build(std::move(settings));
  ASSERT_TRUE(client);
  UpstreamRequest request;
  request.url = *parse_url("https://never-answered.example/");
  request.timeout = std::chrono::seconds(120);
  ResponseSink sink;
  sink.on_head = [](const UpstreamHead&) { return true; };
  sink.on_body = [](std::string_view) { return true; };
  const TransferResult result = client->send(request, sink);
  EXPECT_TRUE(result.error);
  EXPECT_LT(Clock::now() - began, std::chrono::seconds(20)) << "the transfer waited for the resolver";
  ::close(silent);
}

// The look-up is made to hang in a child: its own mount namespace gets the resolv.conf above, and
// the test binary runs the case there (a new program, so the child starts no thread of a forked
// copy). Exit codes 3 and 4: the namespace could not be made here.
TEST(HttpsClient, ATransferStoppedDuringAHangingNameLookUpEndsAtOnce) {
  pk::testing::TempDir folder;
  const std::filesystem::path conf = folder.path() / "resolv.conf";
  std::ofstream(conf) << "nameserver 127.0.0.7\noptions timeout:30 attempts:2\n";
  // Made before the fork: the child of a process with threads makes only system calls.
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) env_text.emplace_back(*e);
  env_text.push_back(std::string(kInNamespace) + "=1");
  std::vector<char*> env;
  for (auto& e : env_text) env.push_back(e.data());
  env.push_back(nullptr);
  std::string arg0 = "pk_relay_test", arg1 = "--gtest_also_run_disabled_tests",
              arg2 = "--gtest_filter=HttpsClient.DISABLED_StoppedDuringAHangingLookUp";
  char* argv[] = {arg0.data(), arg1.data(), arg2.data(), nullptr};
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(3);
    if (::mount(conf.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0) ::_exit(4);
    ::execve("/proc/self/exe", argv, env.data());
    ::_exit(5);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 3 || WEXITSTATUS(status) == 4)
    GTEST_SKIP() << "no mount namespace can be made here";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the case in the namespace failed (its output is above)";
}

}  // namespace
}  // namespace pk::relay
