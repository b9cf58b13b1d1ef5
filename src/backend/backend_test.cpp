/*
 * Checks how the back-end record is built and what environment, arguments, logs and start refusals
 * its children get. The first tests call the functions directly on records with invented paths and
 * compare the values, so no child process is started. The build and spawn tests work in a
 * temporary folder: one stops at errors before any start, the other runs /bin/sh. The
 * BackendCommandLines tests stage a fake back end, start real commands against it and then read
 * its journal and the log files. That fixture changes the environment of the test process itself,
 * because the children's environment is derived from it.
 */
#include "backend/backend.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "fake_backend.h"

namespace pk::backend {
namespace {

namespace fs = std::filesystem;
using fixtures::journal_events;
using nlohmann::json;
using ::testing::ElementsAre;

// Sixteen hex digits three times over, which gives the 48 characters a shell token has.
const std::string kToken = "0123456789abcdef0123456789abcdef0123456789abcdef";
// Has the form "<relay port>:<relay token>", with a 48-character token that differs from kToken,
// so that swapping the two values would show.
const std::string kRelay = "4567:" + std::string(48, 'e');

// Pins every default, so changing a wait in the header fails here until the new value is entered
// on both sides. Chrono compares across units: milliseconds(1000) and seconds(1) are equal, so the
// unit a value is written in does not matter.
TEST(BackendTimings, DefaultsAreTheValuesTheProgramRunsWith) {
  using std::chrono::seconds;
  const BackendTimings t;
  EXPECT_EQ(t.command_poll, milliseconds(50));
  EXPECT_EQ(t.command_timeout, seconds(20));
  EXPECT_EQ(t.event_timeout, seconds(15));
  EXPECT_EQ(t.command_output_grace, seconds(1));
  EXPECT_EQ(t.lifecycle_delay, seconds(5));
  EXPECT_EQ(t.notify_interval, seconds(60));
  EXPECT_EQ(t.status_connect_timeout, milliseconds(500));
  EXPECT_EQ(t.status_io_timeout, seconds(20));
  EXPECT_EQ(t.status_total_timeout, seconds(20));
  EXPECT_EQ(t.status_wait, seconds(30));
  EXPECT_EQ(t.eta_window, seconds(900));
  EXPECT_EQ(t.eta_min_span, seconds(120));
  EXPECT_EQ(t.backoff_first, seconds(1));
  EXPECT_EQ(t.backoff_max, seconds(60));
  EXPECT_EQ(t.long_run, seconds(60));
  EXPECT_EQ(t.ollama_probe_timeout, milliseconds(300));
  EXPECT_EQ(t.ollama_running_recheck, seconds(15));
  EXPECT_EQ(t.ollama_missing_recheck, seconds(5));
  EXPECT_EQ(t.port_connect_timeout, milliseconds(300));
  EXPECT_EQ(t.port_retry, milliseconds(200));
  EXPECT_EQ(t.port_wait, seconds(30));
  EXPECT_EQ(t.port_rewait, seconds(1));
  EXPECT_EQ(t.migration_progress, milliseconds(500));
  EXPECT_EQ(t.migration_end_pause, milliseconds(700));
  EXPECT_EQ(t.selftest_delay, seconds(4));
  EXPECT_EQ(t.stop_grace, seconds(5));
  EXPECT_EQ(t.exit_lines_wait, milliseconds(1000));
  EXPECT_EQ(t.ps_connect_timeout, milliseconds(300));
  EXPECT_EQ(t.ps_read_timeout, seconds(1));
  EXPECT_EQ(t.ps_total_timeout, seconds(2));
  EXPECT_EQ(t.system_json_interval, seconds(30));
  EXPECT_EQ(t.resources_resample_gap, seconds(1));
}

// The address made before the record is the record's: a move shows to everyone who holds it, and
// the ports it left are kept in order.
TEST(MakeBackend, TheAddressGivenIsTheOneHolderOfThePort) {
  // The setup below also names port 1. The address has to win over it: the former ports start with
  // 4123, and 1 appears nowhere.
  const auto address = std::make_shared<BackendAddress>(4123);
  BackendSetup setup{"/opt/pk", DataLayout("/data"), 1, kToken, std::nullopt, std::nullopt};
  setup.address = address;
  const auto b = make_backend(std::move(setup));
  EXPECT_EQ(b->address, address);
  b->address->move_to(4200);
  // Moving to the port already in use must change nothing; otherwise 4200 would stand twice among
  // the former ports.
  b->address->move_to(4200);
  b->address->move_to(4300);
  // The moves went through the record's pointer and are read here through the test's own, so a
  // copied address would still say 4123.
  EXPECT_EQ(address->port(), 4300);
  EXPECT_EQ(address->former_ports(), (std::vector<std::uint16_t>{4123, 4200}));
  // The port is looked up when the environment is built, not when the record is made, so a child
  // started after a move gets the new one.
  EXPECT_EQ(backend_environment(*b, {}, "ru").at("PELIKORD_PORT"), "4300");
}

TEST(MakeBackend, PathsComponentsAndClearState) {
  // The setup is filled by position, so these values follow the order of BackendSetup's fields,
  // and the fields left out keep their defaults. With no address given, the record makes one on
  // port 4123.
  const auto b = make_backend({"/opt/pk", DataLayout("/data"), 4123, kToken, kRelay, SystemProxy{"http://p:8", "127.0.0.1"}});
  EXPECT_EQ(b->php_exe, "/opt/pk/php/php");
  EXPECT_EQ(b->app_dir, "/opt/pk/app");
  EXPECT_EQ(b->layout.root(), "/data");
  EXPECT_EQ(b->address->port(), 4123);
  EXPECT_TRUE(b->address->former_ports().empty());
  ASSERT_EQ(b->components.size(), 3u);
  // The order is part of what is checked: serve, worker, ollama.
  EXPECT_EQ(b->components[0]->name, "serve");
  EXPECT_EQ(b->components[1]->name, "worker");
  EXPECT_EQ(b->components[2]->name, "ollama");
  for (const auto& c : b->components) EXPECT_FALSE(c->slot.has_value());
  EXPECT_EQ(b->component("worker"), b->components[1]);
  // "tray" is a log tag used by one-shot commands, not a supervised component, so the lookup
  // yields nullptr.
  EXPECT_EQ(b->component("tray"), nullptr);
  EXPECT_TRUE(b->children.empty());
  EXPECT_FALSE(b->shutting_down || b->restart_serve || b->stopped);
}

// The filter goes by the exact, case-sensitive prefix "PELIKORD_". The bare prefix counts as a
// match and is dropped, while PELIKORDX, which lacks the underscore, and the lower-case name pass
// through.
TEST(BackendEnvironment, DropsInheritedPelikordNamesAndSetsTheBackEndsOwn) {
  const Environment shell{{"PATH", "/bin"},
                          {"PELIKORD_", "x"},
                          {"PELIKORD_DESKTOP_DATA_DIR", "/iso"},
                          {"PELIKORD_DESKTOP_SELFTEST_JS", "/t.js"},
                          {"PELIKORD_PORT", "1"},
                          {"PELIKORD_NET_RELAY", "9:stale"},
                          {"pelikord_lower", "stays"},
                          {"PELIKORDX", "stays"}};
  auto b = make_backend({"/r", DataLayout("/data"), 4123, kToken, std::nullopt, std::nullopt});
  // PELIKORD_PORT is 4123 from the record, not the shell's 1. The maps are compared whole, so a
  // variable too many fails just as a missing one does.
  const Environment want_common{{"PATH", "/bin"},
                                {"pelikord_lower", "stays"},
                                {"PELIKORDX", "stays"},
                                {"PELIKORD_SYSTEM_LANG", "uk-UA"},
                                {"PELIKORD_DATA_DIR", "/data"},
                                {"PELIKORD_LOCAL", "1"},
                                {"PELIKORD_BIND", "127.0.0.1"},
                                {"PELIKORD_PORT", "4123"},
                                {"PELIKORD_SHELL_TOKEN", kToken}};
  EXPECT_EQ(backend_environment(*b, shell, "uk-UA"), want_common);  // no relay: no PELIKORD_NET_RELAY at all
  b = make_backend({"/r", DataLayout("/data"), 4123, kToken, kRelay, std::nullopt});
  Environment with_relay = want_common;
  // The relay value comes from the record alone; the shell's "9:stale" is dropped in both halves
  // of the test.
  with_relay["PELIKORD_NET_RELAY"] = kRelay;
  EXPECT_EQ(backend_environment(*b, shell, "uk-UA"), with_relay);
}

TEST(AddProxyVariables, OnlyWhenTheShellHasNoProxyOfItsOwn) {
  const SystemProxy proxy{"http://proxy:8080", "127.0.0.1,localhost,::1,.lan"};
  const Environment set{{"HTTPS_PROXY", proxy.url}, {"HTTP_PROXY", proxy.url}, {"NO_PROXY", proxy.bypass}};
  // Each case gives the record's proxy, the shell's environment and what must be added to the
  // child. An empty last column means the child is left as it was.
  const struct {
    std::optional<SystemProxy> proxy;
    Environment shell;
    Environment want_added;
  } cases[] = {
      {std::nullopt, {}, {}},
      {proxy, {}, set},
      {proxy, {{"NO_PROXY", "mine"}}, set},  // NO_PROXY alone is not a proxy of the user's
      {proxy, {{"HTTP_PROXY", ""}}, {}},     // an empty value counts as present
      {proxy, {{"https_proxy", "http://own:1"}}, {}},
      {proxy, {{"All_Proxy", "socks5://own:1"}}, {}},
  };
  for (const auto& c : cases) {
    // KEEP stands for what the child already has; it must survive whether or not proxy variables
    // are added.
    Environment child{{"KEEP", "1"}};
    add_proxy_variables(c.proxy, c.shell, child);
    Environment want{{"KEEP", "1"}};
    want.insert(c.want_added.begin(), c.want_added.end());
    EXPECT_EQ(child, want);
  }
}

// Clears one obstacle at a time, so each call gets as far as the next check: first the back end's
// files, then the log's folder, then the log file itself.
TEST(BuildBackendCommand, FailsWithoutStartingWhenTheBackEndOrTheLogIsMissing) {
  fixtures::TempDir dir;
  const auto b = make_backend({dir.path() / "R", DataLayout(dir.path() / "D"), 4123, kToken, std::nullopt, std::nullopt});
  // Nothing next to the program: the text names what was looked for, and where.
  auto missing = build_backend_command(*b, {"status", "--json"}, "tray");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "рядом с программой нет бэкенда: не найден php/php (" + (dir.path() / "R/php/php").string() +
                                 "), не найдена папка app/ (" + (dir.path() / "R/app").string() + ")");
  fs::create_directories(dir.path() / "R" / "app");
  // An empty file is enough, since the check looks for the path and nothing is run here.
  fixtures::write_file(dir.path() / "R" / "php" / "php", "");
  // No log folder yet.
  auto c = build_backend_command(*b, {"status", "--json"}, "tray");
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error(), "No such file or directory");
  // A folder where the log file should be.
  fs::create_directories(dir.path() / "D" / "log" / "tray.log");
  c = build_backend_command(*b, {"status", "--json"}, "tray");
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error(), "Is a directory");
  EXPECT_FALSE(fs::exists(dir.path() / "D" / "fake"));
}

// The stop gate's refusal is known by its kind, not by its text: a start that fails for another
// reason is no stop, and one the gate refuses starts nothing.
TEST(SpawnBackendChild, TellsTheStopGatesRefusalFromAFailedStart) {
  fixtures::TempDir dir;
  const auto b = make_backend({dir.path() / "R", DataLayout(dir.path() / "D"), 4123, kToken, std::nullopt, std::nullopt});
  const fs::path ran = dir.path() / "ran";
  // Builds a fresh command for each start, because spawn_backend_child takes it by value. The file
  // the shell creates is the evidence that a child really ran.
  const auto mark_ran = [&] {
    return platform::ChildCommand{.program = "/bin/sh", .args = {"-c", "echo > '" + ran.string() + "'"}};
  };

  // The gate is open here, so the error comes from the start itself and stopping stays false.
  const auto failed = spawn_backend_child(*b, platform::ChildCommand{.program = dir.path() / "missing"});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), (ChildStartError{.stopping = false, .text = "No such file or directory"}));

  auto started = spawn_backend_child(*b, mark_ran());
  ASSERT_TRUE(started) << started.error().text;
  // Waiting comes first: until the shell has ended, the file may not be there yet.
  EXPECT_EQ(started->process.wait()->code, 0);
  // Removal succeeds only if the file existed, which proves the run. It also clears the mark, so
  // that its absence at the end means the refused command did not run.
  ASSERT_TRUE(fs::remove(ran));

  // Sets only the flag the gate looks at. No other thread is running here, so start_gate need not
  // be taken.
  b->shutting_down = true;
  const auto refused = spawn_backend_child(*b, mark_ran());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), (ChildStartError{.stopping = true, .text = "бэкенд останавливается"}));
  EXPECT_FALSE(fs::exists(ran));
}

// Runs the commands the shell runs against the fake back end and checks what each process saw.
class BackendCommandLines : public ::testing::Test {
 protected:
  // A failed assertion here keeps the test body from running, so the tests can rely on the staged
  // paths.
  void SetUp() override {
    auto staged = fixtures::stage_fake_backend(dir_.path() / "R");
    ASSERT_TRUE(staged) << staged.error();
    r_ = *staged;
    d_ = dir_.path() / "D";
    fixtures::prepare_data_dir(d_);
    // The shell's own environment: its isolated-run variables and a stale back-end value.
    ::setenv("PELIKORD_DESKTOP_DATA_DIR", d_.c_str(), 1);
    ::setenv("PELIKORD_PORT", "1", 1);
    // A proxy set on the machine running the tests would count as the user's own, and the record's
    // proxy would then not be passed on.
    for (const char* v : {"HTTPS_PROXY", "HTTP_PROXY", "ALL_PROXY", "NO_PROXY", "https_proxy", "http_proxy", "all_proxy"})
      ::unsetenv(v);
  }
  // The environment belongs to the whole process, so values left behind would reach tests that run
  // later in it.
  void TearDown() override {
    ::unsetenv("PELIKORD_DESKTOP_DATA_DIR");
    ::unsetenv("PELIKORD_PORT");
  }
  std::shared_ptr<Backend> backend(std::optional<std::string> relay, std::optional<SystemProxy> proxy) {
    // After the proxy come, by position, default timings, no log (so desktop.log of the layout is
    // used) and the system language.
    return make_backend({r_.root, DataLayout(d_), 4123, kToken, std::move(relay), std::move(proxy), {}, nullptr, "uk-UA"});
  }
  // Runs one command to its end and returns its journal start line.
  json run(const Backend& b, const std::vector<std::string>& args, const std::string& tag) {
    // One test may run several commands into the same journal, so the new line is found by
    // counting the ones before it.
    const auto before = journal_events(d_, "start").size();
    auto c = build_backend_command(b, args, tag);
    EXPECT_TRUE(c) << c.error();
    auto child = platform::spawn_in_job(std::move(*c));
    EXPECT_TRUE(child) << child.error();
    // The journal is read only after the child has ended, when its start line must have been
    // written.
    EXPECT_TRUE(child->process.wait());
    const auto starts = journal_events(d_, "start");
    EXPECT_EQ(starts.size(), before + 1);
    return starts.empty() ? json() : starts.back();
  }

  fixtures::TempDir dir_;
  fixtures::StagedBackend r_;
  fs::path d_;
};

TEST_F(BackendCommandLines, EveryCommandAsTheBackEndSeesIt) {
  // serve and worker end at once in this scenario; the others end by themselves.
  fixtures::write_scenario(d_, {{"serve", {{"neverListen", true}, {"exitAfterMs", 0}}}});
  fixtures::write_file(d_ / "worker.stop", "stop");
  const auto b = backend(kRelay, std::nullopt);
  // What stands between the executable and the command word in every command line. The
  // extension_dir setting is a single argument, with no quoting around its path.
  const std::vector<std::string> ext{"-d", "extension_dir=" + (r_.root / "php" / "ext").string(), r_.script.string()};
  // The tag picks the log file and need not equal the command word: status and pause both write to
  // the tray log.
  const struct {
    std::vector<std::string> args;
    std::string tag;
  } commands[] = {
      {{"serve"}, "serve"},
      {{"worker"}, "worker"},
      {{"migrate", "--progress"}, "migrate"},
      {{"status", "--json"}, "tray"},
      {{"pause", "on"}, "tray"},
      {{"notify", "--json", "--kinds=vip,deadline", "--follow-up-days=5"}, "notify"},
      {{"event", "app_launch", R"({"cold":true})"}, "event"},
      {{"event", "update", R"({"action":"installed","to_version":"0.10.0"})"}, "event"},
  };
  for (const auto& cmd : commands) {
    const json start = run(*b, cmd.args, cmd.tag);
    std::vector<std::string> want{r_.php_exe.string()};
    want.insert(want.end(), ext.begin(), ext.end());
    want.insert(want.end(), cmd.args.begin(), cmd.args.end());
    // Compares the whole argument list in order, so the JSON payloads of the event commands must
    // arrive as one argument with their quotes intact.
    EXPECT_EQ(start["cmdline"], json(want));
    EXPECT_EQ(start["cwd"], r_.app_dir.string());
    EXPECT_EQ(start["stdinNull"], true);
    EXPECT_EQ(start["extensionDir"], (r_.root / "php" / "ext").string());
    EXPECT_EQ(start["pgid"], start["pid"]);  // a process group of its own
    // This is the complete list: PELIKORD_DESKTOP_DATA_DIR, which SetUp put in the shell's
    // environment, must not be in it.
    EXPECT_EQ(start["pelikordVars"],
              json::array({"PELIKORD_BIND", "PELIKORD_DATA_DIR", "PELIKORD_LOCAL", "PELIKORD_NET_RELAY", "PELIKORD_PORT",
                           "PELIKORD_SHELL_TOKEN", "PELIKORD_SYSTEM_LANG"}));
    EXPECT_EQ(start["env"]["PELIKORD_SYSTEM_LANG"], "uk-UA");  // the language the record was given
    EXPECT_EQ(start["env"]["PELIKORD_DATA_DIR"], d_.string());
    EXPECT_EQ(start["env"]["PELIKORD_LOCAL"], "1");
    EXPECT_EQ(start["env"]["PELIKORD_BIND"], "127.0.0.1");
    // SetUp gave the shell port 1; the record's 4123 has to replace it.
    EXPECT_EQ(start["env"]["PELIKORD_PORT"], "4123");
    EXPECT_EQ(start["tokenOk"], true);
    EXPECT_EQ(start["relay"], json({{"portOk", true}, {"tokenOk", true}}));
  }
  // The last event line belongs to the final command of the table, the update event with two keys
  // in its payload.
  EXPECT_EQ(journal_events(d_, "event").back()["payloadCanonical"], true);
}

TEST_F(BackendCommandLines, ProxyVariablesAndNoRelay) {
  const SystemProxy proxy{"http://proxy:8080", "127.0.0.1,localhost,::1"};
  ::setenv("PELIKORD_NET_RELAY", kRelay.c_str(), 1);  // the shell's own value never reaches a child
  json start = run(*backend(std::nullopt, proxy), {"status", "--json"}, "tray");
  ::unsetenv("PELIKORD_NET_RELAY");
  EXPECT_EQ(start["relay"], nullptr);
  EXPECT_EQ(start["env"]["HTTPS_PROXY"], proxy.url);
  EXPECT_EQ(start["env"]["HTTP_PROXY"], proxy.url);
  EXPECT_EQ(start["env"]["NO_PROXY"], proxy.bypass);
  // Only three variables are added; ALL_PROXY is looked at in the shell's environment but not set.
  // A missing key reads as null here, which equals nullptr.
  EXPECT_EQ(start["env"]["ALL_PROXY"], nullptr);

  ::setenv("HTTP_PROXY", "", 1);
  // The shell's HTTP_PROXY is now present but empty, which counts as the user's choice. Nothing is
  // added, and the child inherits the empty value.
  start = run(*backend(std::nullopt, proxy), {"status", "--json"}, "tray");
  ::unsetenv("HTTP_PROXY");
  EXPECT_EQ(start["env"]["HTTPS_PROXY"], nullptr);
  EXPECT_EQ(start["env"]["HTTP_PROXY"], "");
  EXPECT_EQ(start["env"]["NO_PROXY"], nullptr);
}

TEST_F(BackendCommandLines, OutputGoesToTheLogOfItsTagUnlessStdoutIsPiped) {
  const auto b = backend(std::nullopt, std::nullopt);
  fixtures::write_scenario(d_, {{"migrate", {{"lines", {"progress 1 1"}}, {"stderr", {"warn"}}}}});
  run(*b, {"migrate", "--progress"}, "migrate");
  // The second run shares the tag, so its line must follow the first run's output: the log is
  // appended to, not emptied. The tag alone selects the file, even for an unknown command word.
  run(*b, {"bogus"}, "migrate");
  EXPECT_EQ(fixtures::read_file(d_ / "log" / "migrate.log"), "warn\nprogress 1 1\nunknown command: bogus\n");

  auto c = build_backend_command(*b, {"status", "--json"}, "tray");
  ASSERT_TRUE(c);
  // Replaces standard output only; standard error still goes to the tray log opened while the
  // command was built.
  c->pipe_stdout();
  auto child = platform::spawn_in_job(std::move(*c));
  ASSERT_TRUE(child);
  std::string out;
  char buf[512];
  // Reads until the child closes its end of the pipe, and does so before waiting: a child blocked
  // on a full pipe would not end, and the wait would not return.
  for (ssize_t n; (n = ::read(child->stdout_pipe.get(), buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  EXPECT_EQ(child->process.wait()->code, 0);
  EXPECT_THAT(out, ::testing::StartsWith("fake: status\n{\"percent\":40"));
  EXPECT_TRUE(fs::exists(d_ / "log" / "tray.log"));
  // The log exists because building the command opened it, and it stays empty because the output
  // went to the pipe.
  EXPECT_EQ(fixtures::read_file(d_ / "log" / "tray.log"), "");
}

}  // namespace
}  // namespace pk::backend
