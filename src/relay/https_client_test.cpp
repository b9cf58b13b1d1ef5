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
#include <chrono>
#include <fstream>

#include "core/url.h"
#include "platform/testing/temp_dir.h"

namespace pk::relay {
namespace {

using Clock = std::chrono::steady_clock;

// In the forked child: resolv.conf names a silent server on 127.0.0.7 with a long wait; a
// transfer asked to stop 300 ms in must end within 20 s although the look-up waits 60 s. The exit
// code: 0 ended in time, 2 too late, 3-6 the set-up failed (skipped).
int transfer_stopped_during_look_up(const std::filesystem::path& folder) {
  if (::unshare(CLONE_NEWNS) != 0) return 3;
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 3;
  const std::filesystem::path conf = folder / "resolv.conf";
  std::ofstream(conf) << "nameserver 127.0.0.7\noptions timeout:30 attempts:2\n";
  if (::mount(conf.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0) return 4;
  const int silent = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(53);
  ::inet_pton(AF_INET, "127.0.0.7", &at.sin_addr);
  if (silent < 0 || ::bind(silent, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) return 5;

  const auto began = Clock::now();
  ClientSettings settings;
  settings.stopping = [began] { return Clock::now() - began > std::chrono::milliseconds(300); };
  auto client = HttpsClient::build(std::move(settings));
  if (!client) return 6;
  UpstreamRequest request;
  request.url = *parse_url("https://never-answered.example/");
  request.timeout = std::chrono::seconds(120);
  ResponseSink sink;
  sink.on_head = [](const UpstreamHead&) { return true; };
  sink.on_body = [](std::string_view) { return true; };
  const TransferResult result = client->send(request, sink);
  const bool in_time = Clock::now() - began < std::chrono::seconds(20);
  return result.error && in_time ? 0 : 2;
}

TEST(HttpsClient, ATransferStoppedDuringAHangingNameLookUpEndsAtOnce) {
  pk::testing::TempDir folder;
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(transfer_stopped_during_look_up(folder.path()));
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) >= 3) GTEST_SKIP() << "no mount namespace or name server port here: " << WEXITSTATUS(status);
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the transfer waited for the resolver";
}

}  // namespace
}  // namespace pk::relay
