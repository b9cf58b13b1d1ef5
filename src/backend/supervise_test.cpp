#include "backend/supervise.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <future>
#include <mutex>

#include "backend/backend_test_support.h"
#include "platform/testing/other_user_listener.h"
#include "platform/unique_fd.h"

namespace pk::backend {
namespace {

using namespace test_support;
using fixtures::journal_events;
using nlohmann::json;
using std::chrono::seconds;
using namespace std::chrono_literals;

TEST(Backoff, DoublesUpToTheLongestAndStartsOverAfterALongRun) {
  const BackendTimings t;  // the values the program runs with
  std::vector<long> waits;
  milliseconds delay = t.backoff_first;
  for (int i = 0; i < 9; ++i) {
    const milliseconds wait = backoff_wait(delay, milliseconds(20), t);  // a child that fails at once
    waits.push_back(std::chrono::duration_cast<seconds>(wait).count());
    delay = next_backoff_delay(wait, t);
  }
  EXPECT_THAT(waits, ::testing::ElementsAre(1, 2, 4, 8, 16, 32, 60, 60, 60));

  // After a run of more than 60 s the wait is 1 s again and the one after it 2 s; exactly 60 s is short.
  EXPECT_EQ(backoff_wait(seconds(60), seconds(61), t), seconds(1));
  EXPECT_EQ(next_backoff_delay(seconds(1), t), seconds(2));
  EXPECT_EQ(backoff_wait(seconds(32), seconds(60), t), seconds(32));
  // A restart request makes the wait the first one, so the next is 2 s.
  EXPECT_EQ(next_backoff_delay(t.backoff_first, t), seconds(2));
}

std::uint32_t pid_of(const json& start) { return start["pid"].get<std::uint32_t>(); }

TEST(SuperviseComponent, ServeKilledFromOutsideIsStartedAgainAfterTheBackoff) {
  BackendSandbox s;
  SupervisorThread serve(supervise_component, s.backend->component("serve"), s.backend);
  ASSERT_TRUE(fixtures::wait_until([&] { return journal_events(s.data, "listening").size() == 1; }));
  const auto first = pid_of(journal_events(s.data, "start", "serve").at(0));
  EXPECT_EQ(fixtures::read_file(s.data / "children.pid"),
            "serve " + std::to_string(first) + " " + s.backend->php_exe.string() + "\n");
  EXPECT_EQ(slot_of(*s.backend->component("serve")), first);

  const auto killed_at = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill(static_cast<pid_t>(first), SIGKILL), 0);
  ASSERT_TRUE(fixtures::wait_until([&] { return journal_events(s.data, "listening").size() == 2; }));
  EXPECT_GE(std::chrono::steady_clock::now() - killed_at, s.backend->timings.backoff_first);
  const auto second = pid_of(journal_events(s.data, "start", "serve").at(1));
  EXPECT_THAT(log_lines(s.data), ::testing::ElementsAre("serve start pid=" + std::to_string(first), "serve exit Ok(None)",
                                                        "serve start pid=" + std::to_string(second)));
  // A signal is no exit code 0: the back end hears of the crash.
  ASSERT_TRUE(fixtures::wait_until([&] { return journal_events(s.data, "event").size() == 1; }));
  const auto crash = journal_events(s.data, "event").at(0);
  EXPECT_EQ(crash["name"], "app_crash");
  EXPECT_EQ(crash["payloadRaw"], R"({"error_code":"E_PROC_SERVE_EXIT"})");

  // Killed by the stop: the exit is logged, nothing is sent and the supervisor ends.
  stop_backend(*s.backend, [] { return false; });
  EXPECT_TRUE(serve.ends_within(1s));
  const auto lines = log_lines(s.data);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "serve exit Ok(None)"), 2);
  EXPECT_EQ(fixtures::read_file(s.data / "children.pid"), "");
  EXPECT_FALSE(slot_of(*s.backend->component("serve")));
  EXPECT_FALSE(fixtures::wait_until([&] { return journal_events(s.data, "event").size() > 1; }, 500ms));
}

TEST(SuperviseComponent, ACrashLoopBacksOffAlongTheSteps) {
  BackendSandbox s;  // waits of 50, 100, 200, 400, 400 ms
  // Four crashes, one clean end, then a worker that keeps running.
  fixtures::write_scenario(s.data, {{"worker", {{"exitCodesByStart", {3, 3, 3, 3, 0}}}}});
  SupervisorThread worker(supervise_component, s.backend->component("worker"), s.backend);
  ASSERT_TRUE(fixtures::wait_until([&] { return journal_events(s.data, "start", "worker").size() == 6; }, 60s));
  const auto starts = journal_events(s.data, "start", "worker");
  // Each start came at least its wait after the one before. How much later it came depends on how
  // long the runtime takes to start on the machine; the steps and their cap are checked above.
  const long want[] = {50, 100, 200, 400, 400};
  for (std::size_t i = 0; i < 5; ++i) {
    const auto gap = starts[i + 1]["t"].get<long>() - starts[i]["t"].get<long>();
    EXPECT_GE(gap, want[i]) << "wait " << i;
  }
  const auto lines = log_lines(s.data);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "worker exit Ok(Some(3))"), 4);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "worker exit Ok(Some(0))"), 1);
  // One app_crash per crash; the clean end (started 400 ms ago) sent none.
  ASSERT_TRUE(fixtures::wait_until([&] { return journal_events(s.data, "exit", "event").size() == 4; }));
  for (const auto& e : journal_events(s.data, "event")) EXPECT_EQ(e["payloadRaw"], R"({"error_code":"E_PROC_WORKER_EXIT"})");
  EXPECT_EQ(journal_events(s.data, "event").size(), 4u);
}

TEST(SuperviseComponent, ARestartRequestCutsServesBackoff) {
  BackendTimings t = fast_timings();
  // Back-offs far longer than a start takes on a loaded machine, so that only the request can
  // explain a start within them.
  t.backoff_first = 30s;
  t.backoff_max = 120s;
  BackendSandbox s(t);
  fixtures::write_scenario(s.data, {{"serve", {{"neverListen", true}, {"exitAfterMs", 300}}}});
  SupervisorThread serve(supervise_component, s.backend->component("serve"), s.backend);
  ASSERT_TRUE(fixtures::wait_until([&] { return journal_events(s.data, "start", "serve").size() == 1; }));
  // Asked for while serve runs: it stays set and cuts the next back-off (30 s) to nothing.
  restart_serve(*s.backend);
  ASSERT_TRUE(fixtures::wait_until([&] { return journal_events(s.data, "start", "serve").size() == 2; }, 20s));
  EXPECT_FALSE(s.backend->restart_serve);
  // Asked for during the next back-off (60 s): serve starts again at once.
  ASSERT_TRUE(fixtures::wait_until([&] { return journal_events(s.data, "exit", "serve").size() == 2; }));
  const auto asked = std::chrono::steady_clock::now();
  restart_serve(*s.backend);
  ASSERT_TRUE(fixtures::wait_until([&] { return journal_events(s.data, "start", "serve").size() == 3; }, 25s));
  EXPECT_LT(std::chrono::steady_clock::now() - asked, t.backoff_first);
}

TEST(SuperviseComponent, AChildThatCannotStartIsTriedAgainAndAStopEndsTheBackoff) {
  BackendSandbox s;
  fs::remove(s.backend->php_exe);
  SupervisorThread worker(supervise_component, s.backend->component("worker"), s.backend);
  ASSERT_TRUE(fixtures::wait_until([&] { return log_lines(s.data).size() >= 2; }));
  for (const auto& line : log_lines(s.data))
    EXPECT_EQ(line, "worker spawn error: рядом с программой нет бэкенда: не найден php/php (" + s.backend->php_exe.string() + ")");
  const auto asked = std::chrono::steady_clock::now();
  stop_backend(*s.backend, [] { return false; });
  EXPECT_TRUE(worker.ends_within(1s));
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 200ms);
  EXPECT_FALSE(fs::exists(s.data / "children.pid"));  // never started, never recorded
}

// On the program's own timings and the fake clock: each wait is seen as it begins, and only the
// test moves the time past it.
TEST(SuperviseComponent, AChildThatCannotStartWaitsTheStepsAndAStopEndsTheWaitAtOnce) {
  HeldClockBackend h;
  fs::remove(h.s.backend->php_exe);
  SupervisorThread worker(supervise_component, h.s.backend->component("worker"), h.s.backend);
  h.pass({1s, 2s, 4s, 8s, 16s, 32s, 60s, 60s});
  ASSERT_EQ(h.clock.next_wait(), 60s);
  // A restart request is serve's: the worker looks again and waits on with all of its 60 s left.
  restart_serve(*h.s.backend);
  ASSERT_EQ(h.clock.next_wait(), 60s);
  h.clock.advance(20s);
  EXPECT_TRUE(h.s.backend->restart_serve);
  stop_backend(*h.s.backend, [] { return false; });
  worker.join();
  EXPECT_EQ(h.clock.slept(), 1s + 2s + 4s + 8s + 16s + 32s + 60s + 60s + 20s);  // woken by the stop, not by time
  const auto lines = log_lines(h.s.data);
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.starts_with("worker spawn error: "); }), 9);
}

TEST(SuperviseComponent, ARestartRequestEndsServesWaitAtOnceAndTheWaitAfterItIsTwoSeconds) {
  HeldClockBackend h;
  fs::remove(h.s.backend->php_exe);
  SupervisorThread serve(supervise_component, h.s.backend->component("serve"), h.s.backend);
  h.pass({1s, 2s, 4s, 8s, 16s});
  ASSERT_EQ(h.clock.next_wait(), 32s);
  h.clock.advance(10s);
  restart_serve(*h.s.backend);
  // Tried again at once (no time passed), and the next wait is the one after the first.
  ASSERT_EQ(h.clock.next_wait(), 2s);
  EXPECT_EQ(h.clock.slept(), 1s + 2s + 4s + 8s + 16s + 10s);
  EXPECT_FALSE(h.s.backend->restart_serve);
  EXPECT_EQ(log_lines(h.s.data).size(), 7u);
}

// Creates the folder tree of a data directory with the fake model server in D/ollama/bin and a
// copy of it outside the ollama folder.
struct OllamaPlaces {
  OllamaPlaces() : data(dir.path() / "data") {
    fixtures::prepare_data_dir(data);
    exe = fs::canonical(fixtures::install_fake_ollama(data));
    outside = data / "outside" / "ollama";
    fs::create_directories(outside.parent_path());
    fs::copy_file(exe, outside);
  }
  void point_to(const std::string& member_json) {
    fixtures::write_file(data / "ollama" / "current.json", member_json);
  }
  void point_to_path(const fs::path& p) { point_to(json{{"exe", p.string()}}.dump()); }
  fixtures::TempDir dir{"pk-ollama"};
  fs::path data, exe, outside;
};

// After a move: serve answers on its new port, the outsider's is not taken for the back end and
// received nothing; then the stop ends the supervisor.
void expect_moved_away_from(std::uint16_t taken, platform::OtherUserListener& outsider, BackendSandbox& s,
                            SupervisorThread& serve) {
  const std::uint16_t now = s.backend->address->port();
  EXPECT_NE(now, taken);
  EXPECT_EQ(journal_events(s.data, "listening").back()["port"], now);
  EXPECT_TRUE(wait_for_port(*s.backend, now, 1s));
  EXPECT_FALSE(wait_for_port(*s.backend, taken, 300ms)) << "the outsider is not taken for the back end";
  EXPECT_EQ(outsider.bytes_received(), 0u);
  stop_backend(*s.backend, [] { return false; });
  EXPECT_TRUE(serve.ends_within(1s));
}

// A program that is none of the job's holds the port before serve starts: this very user's on
// 127.0.0.1, or another user's (this user's where the test cannot switch users) on the IPv4
// wildcard in an IPv6 socket's form. It gets nothing, and serve starts on a new port, which the
// bridge is told.
TEST(SuperviseComponent, ServeMovesToANewPortWhenAnotherProgramHoldsItsPort) {
  using Owner = platform::OtherUserListener::Owner;
  const Owner other = ::geteuid() == 0 ? Owner::other_user : Owner::this_user;
  const std::pair<Owner, const char*> outsiders[] = {{Owner::this_user, "127.0.0.1"}, {other, "::ffff:0.0.0.0"}};
  for (const auto& [owner, address] : outsiders) {
    SCOPED_TRACE(address);
    BackendSandbox s;
    const std::uint16_t taken = s.backend->address->port();
    platform::OtherUserListener outsider(taken, owner, {address});
    ASSERT_TRUE(outsider.available());
    std::vector<std::uint16_t> moved;
    std::mutex moved_mutex;
    s.backend->on_port_moved = [&](std::uint16_t port) {
      std::lock_guard lock(moved_mutex);
      moved.push_back(port);
    };
    SupervisorThread serve(supervise_component, s.backend->component("serve"), s.backend);
    ASSERT_TRUE(fixtures::wait_until([&] { return journal_events(s.data, "listening").size() == 1; }));
    const std::uint16_t now = s.backend->address->port();
    {
      std::lock_guard lock(moved_mutex);
      EXPECT_THAT(moved, ::testing::ElementsAre(now));
    }
    EXPECT_EQ(log_lines(s.data).at(0), "serve: порт " + std::to_string(taken) +
                                           " занят чужим процессом — перехожу на порт " + std::to_string(now));
    expect_moved_away_from(taken, outsider, s, serve);
  }
}

// Serve is killed and, before it is started again, another user (this user where the test cannot
// switch users) binds its port on the IPv4 wildcard in an IPv6 socket's form, which receives
// every connection to 127.0.0.1: serve comes back on a new port and the outsider gets nothing.
TEST(SuperviseComponent, ServeKilledAndItsPortTakenOnTheMappedWildcardComesBackOnANewPort) {
  using Owner = platform::OtherUserListener::Owner;
  BackendSandbox s;
  s.backend->timings.backoff_first = 3s;  // room to bind the port between the kill and the restart
  SupervisorThread serve(supervise_component, s.backend->component("serve"), s.backend);
  ASSERT_TRUE(fixtures::wait_until([&] { return journal_events(s.data, "listening").size() == 1; }));
  const std::uint16_t taken = s.backend->address->port();
  ASSERT_EQ(::kill(static_cast<pid_t>(pid_of(journal_events(s.data, "start", "serve").at(0))), SIGKILL), 0);
  // Reaped, so its socket is closed.
  ASSERT_TRUE(fixtures::wait_until([&] {
    const auto lines = log_lines(s.data);
    return std::find(lines.begin(), lines.end(), "serve exit Ok(None)") != lines.end();
  }));
  platform::OtherUserListener outsider(taken, ::geteuid() == 0 ? Owner::other_user : Owner::this_user,
                                       {"::ffff:0.0.0.0"});
  ASSERT_TRUE(outsider.available());
  ASSERT_TRUE(fixtures::wait_until([&] { return journal_events(s.data, "listening").size() == 2; }, 20s))
      << ::testing::PrintToString(log_lines(s.data)) << fixtures::read_file(s.data / "fake" / "calls.jsonl");
  expect_moved_away_from(taken, outsider, s, serve);
}

// After a move the worker, which was started with the old port in its environment, starts again
// with the new one, and that end sends no app_crash.
TEST(SuperviseComponent, AfterAMoveTheWorkerStartsAgainWithTheNewPort) {
  BackendSandbox s;
  const std::uint16_t taken = s.backend->address->port();
  platform::OtherUserListener outsider(taken, platform::OtherUserListener::Owner::this_user);
  ASSERT_TRUE(outsider.available());
  const auto worker_ports = [&] {
    std::vector<std::string> ports;
    for (const auto& e : journal_events(s.data, "start", "worker")) ports.push_back(e["env"].value("PELIKORD_PORT", ""));
    return ports;
  };
  SupervisorThread worker(supervise_component, s.backend->component("worker"), s.backend);
  ASSERT_TRUE(fixtures::wait_until([&] { return worker_ports().size() == 1; }));
  EXPECT_EQ(worker_ports().at(0), std::to_string(taken));

  SupervisorThread serve(supervise_component, s.backend->component("serve"), s.backend);
  ASSERT_TRUE(fixtures::wait_until([&] { return journal_events(s.data, "listening").size() == 1; }));
  const std::uint16_t now = s.backend->address->port();
  ASSERT_TRUE(fixtures::wait_until([&] { return worker_ports().size() == 2; }));
  EXPECT_EQ(worker_ports().at(1), std::to_string(now));
  std::this_thread::sleep_for(300ms);  // an app_crash would be under way by now
  EXPECT_TRUE(journal_events(s.data, "start", "event").empty());
  EXPECT_EQ(worker_ports().size(), 2u);
  expect_moved_away_from(taken, outsider, s, serve);
  EXPECT_TRUE(worker.ends_within(1s));
}

TEST(OllamaExecutable, OnlyAnExistingFileWhoseRealPathLiesInsideTheOllamaFolder) {
  OllamaPlaces p;
  const fs::path bin = p.data / "ollama" / "bin";
  fs::create_symlink(p.outside, bin / "escape-link");
  fs::create_symlink(p.exe, bin / "inner-link");
  struct Case {
    fs::path named;
    std::optional<fs::path> started;
  };
  const Case cases[] = {
      {bin / "ollama", p.exe},
      {bin / ".." / "bin" / "ollama", p.exe},  // the real path is what starts
      {bin / "inner-link", p.exe},
      {p.outside, std::nullopt},
      {p.data / "ollama" / ".." / "outside" / "ollama", std::nullopt},  // lexically inside, really not
      {bin / "escape-link", std::nullopt},
      {bin, std::nullopt},                           // a folder
      {bin / "missing", std::nullopt},
      {"ollama/bin/ollama", std::nullopt},          // not a full path
      {p.data / "ollama", std::nullopt},             // the folder itself
  };
  for (const auto& c : cases) {
    p.point_to_path(c.named);
    EXPECT_EQ(ollama_executable(DataLayout(p.data)), c.started) << c.named;
  }
  for (const char* text : {"", "{}", "not json", R"({"exe":null})", R"({"exe":5})", R"([1])",
                           R"({"exe":"/a","exe":"/b"})"}) {
    p.point_to(text);
    EXPECT_EQ(ollama_executable(DataLayout(p.data)), std::nullopt) << text;
  }
  p.point_to(json{{"exe", p.exe.string()}, {"version", "0.5"}}.dump());  // other members are ignored
  EXPECT_EQ(ollama_executable(DataLayout(p.data)), p.exe);
  fs::remove(p.data / "ollama" / "current.json");
  EXPECT_EQ(ollama_executable(DataLayout(p.data)), std::nullopt);

  // A data directory reached through a link still finds its own model server.
  const fs::path alias = p.dir.path() / "alias";
  fs::create_directory_symlink(p.data, alias);
  p.point_to_path(alias / "ollama" / "bin" / "ollama");
  EXPECT_EQ(ollama_executable(DataLayout(alias)), p.exe);
}

TEST(OllamaCommand, ServeInItsFolderWithItsSettingsAndTheProxy) {
  for (const char* name : {"HTTPS_PROXY", "HTTP_PROXY", "ALL_PROXY", "https_proxy", "http_proxy", "all_proxy"})
    ::unsetenv(name);
  ::setenv("PK_SHELL_OWN", "kept", 1);
  fixtures::TempDir dir;
  fs::create_directories(dir.path() / "log");
  const auto d = make_backend({"/r", DataLayout(dir.path()), 4123, kTestToken, std::nullopt, SystemProxy{"http://p:3128", "127.0.0.1,localhost,::1"}});
  const auto c = ollama_command(*d, "/m/ollama/bin/ollama");
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c->program, "/m/ollama/bin/ollama");
  EXPECT_EQ(c->args, std::vector<std::string>{"serve"});
  EXPECT_EQ(c->cwd, "/m/ollama/bin");
  const std::map<std::string, std::string> want{
      {"OLLAMA_HOST", "127.0.0.1:11434"}, {"OLLAMA_MAX_LOADED_MODELS", "1"}, {"OLLAMA_NUM_PARALLEL", "1"},
      {"OLLAMA_FLASH_ATTENTION", "1"},    {"OLLAMA_KV_CACHE_TYPE", "q8_0"},   {"HTTPS_PROXY", "http://p:3128"},
      {"HTTP_PROXY", "http://p:3128"},    {"NO_PROXY", "127.0.0.1,localhost,::1"},
      {"OLLAMA_MODELS", (dir.path() / "ollama-models").string()}, {"PK_SHELL_OWN", "kept"}};
  for (const auto& [name, value] : want) EXPECT_EQ(c->env.at(name), value) << name;
  EXPECT_TRUE(c->stdout_fd && c->stderr_fd);

  // No log folder: the open error, nothing to start.
  fs::remove_all(dir.path() / "log");
  const auto none = ollama_command(*d, "/m/ollama/bin/ollama");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "No such file or directory");
}

// A socket listening on a loopback port (a free one when none is given) until it goes away.
class Listener {
 public:
  explicit Listener(std::uint16_t port = 0) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int one = 1;
    ::setsockopt(fd_.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_.get(), 16);
    socklen_t len = sizeof addr;
    ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  std::uint16_t port() const { return port_; }

 private:
  platform::UniqueFd fd_;
  std::uint16_t port_ = 0;
};

TEST(WaitForPort, TrueOnceSomethingListensFalseAfterTheLimitAndAtOnceAtTheStop) {
  BackendSandbox s;
  Backend& b = *s.backend;
  Listener listening;
  EXPECT_TRUE(wait_for_port(b, listening.port(), 1s));

  const std::uint16_t silent = fixtures::free_loopback_port();
  auto begin = std::chrono::steady_clock::now();
  EXPECT_FALSE(wait_for_port(b, silent, 300ms));
  const auto took = std::chrono::steady_clock::now() - begin;
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 600ms);

  begin = std::chrono::steady_clock::now();
  EXPECT_FALSE(wait_for_port(b, listening.port(), 0ms));  // no try at all, though it would answer
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 50ms);

  // A server that comes up while the wait runs: the refused tries are repeated.
  const std::uint16_t late_port = fixtures::free_loopback_port();
  std::atomic<bool> found{false};
  begin = std::chrono::steady_clock::now();  // before the starter's sleep begins
  std::thread starter([&] {
    std::this_thread::sleep_for(150ms);
    Listener late(late_port);
    while (!found) std::this_thread::sleep_for(5ms);
  });
  EXPECT_TRUE(wait_for_port(b, late_port, 2s));
  EXPECT_GE(std::chrono::steady_clock::now() - begin, 150ms);
  found = true;
  starter.join();

  // The stop ends a long wait at once, and a wait begun after it makes no try.
  std::future<bool> waiting = std::async(std::launch::async, [&] { return wait_for_port(b, silent, 600s); });
  EXPECT_EQ(waiting.wait_for(100ms), std::future_status::timeout);
  stop_backend(b, [] { return false; });
  ASSERT_EQ(waiting.wait_for(20s), std::future_status::ready) << "the wait did not hear the stop";
  EXPECT_FALSE(waiting.get());
  EXPECT_FALSE(wait_for_port(b, listening.port(), 1s));
}

}  // namespace
}  // namespace pk::backend
