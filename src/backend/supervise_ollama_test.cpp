// The model server's supervisor with the fake model server on 127.0.0.1:11434.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>

#include "backend/backend_test_support.h"
#include "backend/supervise.h"
#include "platform/process.h"
#include "platform/unique_fd.h"

namespace pk::backend {
namespace {

using namespace test_support;
using nlohmann::json;
using ::testing::Contains;

// Reads the journal afresh at each call, so wait_until can poll it while the server is still
// writing. An entry without "ev" counts as "" and matches no event asked for here.
std::vector<json> ollama_events(const fs::path& data, const std::string& ev) {
  std::vector<json> out;
  for (auto& j : fixtures::read_ollama_journal(data))
    if (j.value("ev", "") == ev) out.push_back(std::move(j));
  return out;
}

TEST(SuperviseOllama, StartsTheNamedServerRecordsItAndTheStopKillsItAfterTheGrace) {
  BackendSandbox s;
  // Canonical, because the supervisor resolves the named path before it starts and records it; the
  // argv, log and children.pid checks below compare with that form.
  const fs::path exe = fs::canonical(fixtures::install_fake_ollama(s.data));
  // Named through "..": the real path is what starts.
  fixtures::write_file(s.data / "ollama" / "current.json",
                       json{{"exe", (s.data / "ollama" / "bin" / ".." / "bin" / "ollama").string()}}.dump());
  SupervisorThread ollama(supervise_ollama, s.backend->component("ollama"), s.backend);
  // Waits for "listening" rather than "start", so that the server is fully up before its start
  // entry is read and the stop is timed.
  ASSERT_TRUE(fixtures::wait_until([&] { return ollama_events(s.data, "listening").size() == 1; }));
  const auto start = ollama_events(s.data, "start").at(0);
  const auto pid = start["pid"].get<std::uint32_t>();
  EXPECT_EQ(start["argv"], json({exe.string(), "serve"}));
  EXPECT_EQ(start["cwd"], exe.parent_path().string());
  EXPECT_EQ(start["env"]["OLLAMA_HOST"], "127.0.0.1:11434");
  EXPECT_EQ(start["env"]["OLLAMA_MODELS"], (s.data / "ollama-models").string());
  EXPECT_EQ(start["env"]["OLLAMA_KV_CACHE_TYPE"], "q8_0");
  EXPECT_THAT(log_lines(s.data), Contains("ollama start pid=" + std::to_string(pid) + " " + exe.string()));
  EXPECT_EQ(fixtures::read_file(s.data / "children.pid"), "ollama " + std::to_string(pid) + " " + exe.string() + "\n");

  // It gets no stop request: it lives to the end of the grace and is then killed.
  const auto begin = std::chrono::steady_clock::now();
  stop_backend(*s.backend, [] { return false; });
  EXPECT_GE(std::chrono::steady_clock::now() - begin, s.backend->timings.stop_grace);
  EXPECT_TRUE(gone_soon(pid));
  // The supervisor's end comes before the log is read: its own thread writes the exit line after
  // reaping the child, which may be later than stop_backend's return.
  EXPECT_TRUE(ollama.ends_within(1s));
  const auto lines = log_lines(s.data);
  EXPECT_THAT(lines, Contains("pid=" + std::to_string(pid) + " SIGKILL"));
  // None, as a child ended by SIGKILL has no exit code.
  EXPECT_THAT(lines, Contains("ollama exit Ok(None)"));
  EXPECT_EQ(fixtures::read_file(s.data / "children.pid"), "");
}

TEST(SuperviseOllama, AServerThatEndsIsStartedAgainAfterTheBackoffWithoutAnEvent) {
  BackendSandbox s;
  fixtures::install_fake_ollama(s.data);
  // Code 1 would bring an app_crash for serve or worker; the model server's supervisor sends none.
  fixtures::write_ollama_scenario(s.data, {{"exitAfterMs", 100}, {"exitCode", 1}});
  SupervisorThread ollama(supervise_ollama, s.backend->component("ollama"), s.backend);
  // At least 3, since the count may grow between two polls. A third start means that two runs have
  // ended, so the exit line is already in the log.
  ASSERT_TRUE(fixtures::wait_until([&] { return ollama_events(s.data, "start").size() >= 3; }));
  EXPECT_THAT(log_lines(s.data), Contains("ollama exit Ok(Some(1))"));
  EXPECT_TRUE(fixtures::read_journal(s.data).empty());  // no back-end command ran: no event
}

// Accepts and counts connections on 127.0.0.1:11434, as a model server started by someone else.
class OtherServer {
 public:
  OtherServer() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(kOllamaPort);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Lets the bind succeed while connections of an earlier test on this fixed port still linger
    // in TIME_WAIT.
    int one = 1;
    ::setsockopt(fd_.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    EXPECT_EQ(::bind(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::listen(fd_.get(), 16);
    // Started last, when the socket already listens and the flag and counter that the thread uses
    // are initialised.
    thread_ = std::thread([this] {
      while (!done_) {
        pollfd p{fd_.get(), POLLIN, 0};
        // The 20 ms limit lets the loop look at done_ regularly; a blocking accept would leave the
        // destructor's join waiting for one more connection.
        if (::poll(&p, 1, 20) > 0) {
          // The connection is closed at the end of this block with nothing read or sent: being
          // accepted is all that the supervisor's look needs.
          platform::UniqueFd c(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
          if (c) ++accepted_;
        }
      }
    });
  }
  ~OtherServer() {
    // Set before the join, or the loop would not end. The socket is closed only afterwards, with
    // the members, so the thread does not poll a closed descriptor.
    done_ = true;
    thread_.join();
  }
  int accepted() const { return accepted_; }

 private:
  platform::UniqueFd fd_;
  std::atomic<bool> done_{false};
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

TEST(SuperviseOllama, AServerAlreadyAnsweringIsNotStartedTwice) {
  BackendSandbox s;
  fixtures::install_fake_ollama(s.data);
  // Must listen before the supervisor starts, or the first look would find the port silent and
  // start the installed server.
  OtherServer other;
  SupervisorThread ollama(supervise_ollama, s.backend->component("ollama"), s.backend);
  // It looks again after each recheck, and never starts its own.
  ASSERT_TRUE(fixtures::wait_until([&] { return other.accepted() >= 3; }));
  EXPECT_TRUE(fixtures::read_ollama_journal(s.data).empty());
  // With no child recorded, the stop has no grace to sit out, hence the short limit below.
  EXPECT_FALSE(s.backend->component("ollama")->slot);
  const auto asked = std::chrono::steady_clock::now();
  stop_backend(*s.backend, [] { return false; });
  EXPECT_TRUE(ollama.ends_within(1s));
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 300ms);
}

TEST(SuperviseOllama, OnTheProgramsTimingsItLooksAgainEveryFiveOrFifteenSecondsAndAStopEndsTheWaitAtOnce) {
  HeldClockBackend h;  // no current.json: nothing to start
  SupervisorThread ollama(supervise_ollama, h.s.backend->component("ollama"), h.s.backend);
  h.pass({5s});
  ASSERT_EQ(h.clock.next_wait(), 5s);
  {
    // Someone else's server answers from now on: the supervisor looks at it every 15 s.
    OtherServer other;
    // Ends the second 5 s wait; the look that follows finds the server, so the next wait is the 15
    // s one.
    h.clock.advance(5s);
    h.pass({15s});
    ASSERT_EQ(h.clock.next_wait(), 15s);
    // Only 7 of the 15 s pass, so the supervisor is still waiting when the stop comes.
    h.clock.advance(7s);
    stop_backend(*h.s.backend, [] { return false; });
    // Joined while the other server still lives, so the port answers until the supervisor has
    // ended.
    ollama.join();
  }
  // 32 s in all; a wait that ran its full length would make it 40 s.
  EXPECT_EQ(h.clock.slept(), 5s + 5s + 15s + 7s);  // woken by the stop, not by time
  // Neither a missing executable nor a server found running leaves a log line; the only one comes
  // from the stop.
  EXPECT_THAT(log_lines(h.s.data), ::testing::ElementsAre("stopped"));
  EXPECT_TRUE(fixtures::read_ollama_journal(h.s.data).empty());
}

TEST(SuperviseOllama, AnExecutableOutsideTheOllamaFolderIsNeverRun) {
  BackendSandbox s;
  const fs::path inside = fixtures::install_fake_ollama(s.data);
  // A copy outside the folder keeps its journal in <data>/fake-calls.jsonl.
  const fs::path outside = s.data / "elsewhere" / "ollama";
  fs::create_directories(outside.parent_path());
  // The script is copied with its library, so the copy could really run and its missing journal
  // means that it was not started.
  for (const char* name : {"ollama", "fakelib.php"}) fs::copy_file(inside.parent_path() / name, outside.parent_path() / name);
  fs::create_symlink(outside, inside.parent_path() / "escape");
  const auto outside_ran = [&] { return fs::exists(s.data / "fake-calls.jsonl"); };

  SupervisorThread ollama(supervise_ollama, s.backend->component("ollama"), s.backend);
  // Three names for the same outside file: its plain path, one that begins inside the folder and
  // leaves it through "..", and a link that lies inside. Only resolving the path shows the last
  // two to be outside.
  for (const fs::path& named : {outside, s.data / "ollama" / ".." / "elsewhere" / "ollama", inside.parent_path() / "escape"}) {
    fixtures::write_file(s.data / "ollama" / "current.json", json{{"exe", named.string()}}.dump());
    EXPECT_FALSE(fixtures::wait_until(outside_ran, 200ms)) << named;
  }
  // The supervisor kept looking: the one inside the folder starts as soon as it is named.
  fixtures::write_file(s.data / "ollama" / "current.json", json{{"exe", inside.string()}}.dump());
  EXPECT_TRUE(fixtures::wait_until([&] { return ollama_events(s.data, "start").size() == 1; }));
  EXPECT_FALSE(outside_ran());
}

}  // namespace
}  // namespace pk::backend
