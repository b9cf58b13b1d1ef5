// The resource figures through the real binary: system.json as the back end reads it, and the
// tray's resources line as the stand-in tray host shows it when its menu is about to open.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <regex>
#include <set>
#include <sstream>

#include "desktop/tray_test_support.h"
#include "staged_shell.h"

namespace pk::e2e {
namespace {

using namespace std::chrono_literals;
using desktop::testing::FakeTrayHost;
using desktop::testing::RegisteredItem;
using fixtures::journal_events;
using nlohmann::json;

// A figure of /proc/meminfo in KiB.
std::uint64_t meminfo_kib(const std::string& name) {
  std::istringstream in(fixtures::read_file("/proc/meminfo"));
  for (std::string key, value, unit; in >> key >> value;) {
    if (key == name + ":") return std::stoull(value);
    std::getline(in, unit);
  }
  ADD_FAILURE() << "no " << name << " in /proc/meminfo";
  return 0;
}

// The processes of the machine as /proc shows them: parent, name and user plus system ticks.
struct ProcRow {
  int ppid = 0;
  std::string comm;
  long long ticks = 0;
};
std::map<int, ProcRow> proc_rows() {
  std::map<int, ProcRow> out;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    const std::string stat = fixtures::read_file(entry.path() / "stat");
    const auto open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) continue;
    std::istringstream in(stat.substr(close + 1));
    std::vector<std::string> f;  // from field 3 (the state) on
    for (std::string x; in >> x;) f.push_back(x);
    if (f.size() < 13) continue;
    out[std::stoi(name)] = {std::stoi(f[1]), stat.substr(open + 1, close - open - 1), std::stoll(f[11]) + std::stoll(f[12])};
  }
  return out;
}

// The percent of the whole machine that the shell's descendants and the processes named
// "ollama…" used between two listings, each process once; and the part of it that the model
// server's processes inside the shell's tree used (what counting them twice would add).
struct Shares {
  double combined = 0;
  double own_model_server = 0;
};
Shares measured_shares(const std::map<int, ProcRow>& before, const std::map<int, ProcRow>& after, int shell,
                       double seconds) {
  std::set<int> tree;
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& [pid, row] : after)
      if ((row.ppid == shell || tree.contains(row.ppid)) && pid != shell && tree.insert(pid).second) grew = true;
  }
  const double scale = 100.0 / static_cast<double>(::sysconf(_SC_CLK_TCK)) / seconds /
                       static_cast<double>(::sysconf(_SC_NPROCESSORS_ONLN));
  Shares s;
  for (const auto& [pid, row] : after) {
    const bool model_server = row.comm.rfind("ollama", 0) == 0;
    if (!tree.contains(pid) && !model_server) continue;
    const auto was = before.find(pid);
    const double used = static_cast<double>(row.ticks - (was == before.end() ? 0 : was->second.ticks)) * scale;
    s.combined += used;
    if (model_server && tree.contains(pid)) s.own_model_server += used;
  }
  return s;
}

class ResourcesE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    staged_.stage();
    ASSERT_TRUE(host_.ready());
  }

  const fs::path& data() const { return staged_.data(); }

  std::unique_ptr<ShellRun> start_shell() {
    auto shell = staged_.start({"--hidden"});
    item_ = host_.wait_for_item(60s);
    EXPECT_TRUE(item_.has_value()) << "the shell's tray item did not register";
    return shell;
  }

  // The text of the tray's resources line as the host reads it.
  std::string resources_line() {
    const auto layout = desktop::testing::menu_layout(*item_);
    return layout.size() > 2 ? layout[2].label : "";
  }

  // Runs the main loop until the resources line matches.
  bool wait_for_line(const std::regex& pattern, std::chrono::milliseconds limit = 30s) {
    return desktop::testing::wait_until([&] { return std::regex_match(resources_line(), pattern); }, limit);
  }

  void open_menu() { desktop::testing::menu_about_to_show(*item_); }

  // The model server's /api/ps requests that one process sent: every program on the machine that
  // samples its resources asks port 11434, the shells of tests that run beside this one too.
  int ps_requests(pid_t from) {
    int n = 0;
    for (const auto& e : fixtures::read_ollama_journal(data()))
      if (e.value("ev", "") == "http" && e.value("target", "") == "/api/ps" && e.contains("peerPid") &&
          e["peerPid"].is_number_integer() && e["peerPid"].get<pid_t>() == from)
        ++n;
    return n;
  }

  std::vector<std::string> system_json_reads() {
    std::vector<std::string> out;
    for (const auto& e : journal_events(data(), "system-json")) out.push_back(e.value("raw", ""));
    return out;
  }

  StagedShell staged_;
  FakeTrayHost host_;
  std::optional<RegisteredItem> item_;
};

TEST_F(ResourcesE2e, SystemJsonEveryCycleWhileServeNeverListensAndTheLineWithoutAModelServer) {
  fixtures::write_scenario(data(), {{"serve", {{"neverListen", true}}},
                                          {"worker", {{"readSystemJson", true}, {"pollMs", 50}}}});
  auto shell = start_shell();
  ASSERT_TRUE(item_);
  const fs::path file = data() / "system.json";

  ASSERT_TRUE(fixtures::wait_until([&] { return !system_json_reads().empty(); }, 60s));
  const std::string first = system_json_reads().front();
  const std::regex form(
      R"re(\{"at":([0-9]+),"battery":\{"onAc":true,"percent":null\},"memory":\{"pressure":"(normal|warn|critical)","swapMb":([0-9]+),"totalMb":([0-9]+),"usedMb":([0-9]+)\}\})re");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(first, m, form)) << first;
  EXPECT_EQ(std::stoull(m[4]), meminfo_kib("MemTotal") >> 10);
  // Swap in use, not the commit charge (which on a machine without swap is far above 0).
  EXPECT_NEAR(static_cast<double>(std::stoull(m[3])),
              static_cast<double>((meminfo_kib("SwapTotal") - meminfo_kib("SwapFree")) >> 10), 64.0);
  EXPECT_LE(std::stoull(m[5]), std::stoull(m[4]));
  const long long first_at = std::stoll(m[1]);

  // The next cycle rewrites it whole, and no temporary file stays.
  ASSERT_TRUE(fixtures::wait_until([&] { return system_json_reads().size() >= 2; }, 60s));
  const std::string second = system_json_reads()[1];
  ASSERT_TRUE(std::regex_match(second, m, form)) << second;
  EXPECT_GT(std::stoll(m[1]), first_at);
  EXPECT_LE(std::stoll(m[1]), first_at + 31);
  EXPECT_FALSE(fs::exists(data() / "system.json.tmp"));

  // Measured at the start: the line holds the figures before its menu ever opens, so the first
  // open shows a whole line rather than one that grows while the menu is up.
  const std::regex no_model_line("Модель не запущена · процессор [0-9]+%");
  EXPECT_TRUE(wait_for_line(no_model_line)) << resources_line();
  // The menu about to open: the line of a machine without a model server.
  open_menu();
  EXPECT_TRUE(wait_for_line(no_model_line)) << resources_line();

  // A folder where the file goes: the next cycle cannot write, and the shell keeps running.
  fs::remove(file);
  fs::create_directory(file);
  std::this_thread::sleep_for(35s);
  EXPECT_FALSE(shell->wait_exit(0ms).has_value()) << "the shell ended";
  EXPECT_TRUE(fs::is_directory(file));
  EXPECT_FALSE(fs::exists(data() / "system.json.tmp"));
  EXPECT_TRUE(shell->terminate(30s).has_value());
}

TEST_F(ResourcesE2e, TheModelLineSamplesByAgeAndCountsABusyModelServerOnce) {
  fixtures::install_fake_ollama(data());
  fixtures::write_ollama_scenario(data(), {{"burnCpu", true}});
  auto shell = start_shell();
  ASSERT_TRUE(item_);
  ASSERT_TRUE(fixtures::wait_until(
      [&] {
        const auto j = fixtures::read_ollama_journal(data());
        return std::any_of(j.begin(), j.end(), [](const json& e) { return e.value("ev", "") == "listening"; });
      },
      60s));
  ASSERT_TRUE(fixtures::wait_until(
      [&] {
        const auto j = fixtures::read_ollama_journal(data());
        return std::any_of(j.begin(), j.end(), [](const json& e) { return e.value("ev", "") == "burn"; });
      },
      10s));
  // The start's own refresh (measured before the menu first opens) has shown its line; an open
  // 10 s after its samples finds them old and samples twice.
  ASSERT_TRUE(wait_for_line(std::regex("Модель.* · процессор [0-9]+%"), 60s)) << resources_line();
  desktop::testing::wait_until([] { return false; }, 10500ms);
  const int at_start = ps_requests(shell->pid());

  // An open that must not sample has to reach the shell less than 2 s after the sample before it.
  // The test cannot see when the shell samples, only that it is after the open that asked for it
  // began: when the opens that must not sample return too late after that for the claim to hold
  // (on a machine loaded far beyond what the test command asks of it), one of them may rightly
  // sample, and that one is allowed.
  const auto in_time = [](std::chrono::steady_clock::time_point sample_not_before) {
    return std::chrono::steady_clock::now() - sample_not_before < 1500ms;
  };

  // First open: two samples a second apart, two questions to the model server, then the line.
  const std::regex model_line("Модель: 3,7 ГБ · процессор ([0-9]+)%");
  const auto t0 = std::chrono::steady_clock::now();
  const auto before = proc_rows();
  open_menu();
  // Five more opens at once as soon as the second question has reached the model server: they come
  // while that refresh finishes or just after it, within 2 s of its sample, so none samples again.
  ASSERT_TRUE(fixtures::wait_until([&] { return ps_requests(shell->pid()) >= at_start + 2; }, 30s));
  for (int i = 0; i < 5; ++i) open_menu();
  const bool five_in_time = in_time(t0 + 1s);  // the second sample comes the resample gap after the first
  ASSERT_TRUE(wait_for_line(model_line)) << resources_line();
  const auto after = proc_rows();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const int first = ps_requests(shell->pid());
  EXPECT_TRUE(first == at_start + 2 || (first == at_start + 3 && !five_in_time)) << first - at_start << " questions";

  // The model server's busy process is in both groups; the line counts it once. On an idle machine
  // that is 100 / processors ± 3 (the rest of the shell's tree idles); on a loaded one the burning
  // process gets less than a core, so the line is held against what /proc says over the same time.
  std::smatch m;
  const std::string line = resources_line();
  ASSERT_TRUE(std::regex_match(line, m, model_line));
  const double shown = std::stod(m[1]);
  const Shares shares = measured_shares(before, after, shell->pid(), seconds);
  EXPECT_NEAR(shown, shares.combined, std::max(3.0, shares.combined / 4))
      << line << " against a measured " << shares.combined << " % (" << shares.own_model_server
      << " % of it the model server's, which counted twice would give "
      << shares.combined + shares.own_model_server << " %)";

  // One 4 s later samples once; one right after it does not.
  std::this_thread::sleep_for(4s);
  const auto asked = std::chrono::steady_clock::now();
  open_menu();
  ASSERT_TRUE(fixtures::wait_until([&] { return ps_requests(shell->pid()) >= first + 1; }, 30s));
  open_menu();
  const bool right_after_in_time = in_time(asked);
  // A last open 4 s later samples once more: had any open above sampled as well, there would be more.
  std::this_thread::sleep_for(4s);
  open_menu();
  ASSERT_TRUE(fixtures::wait_until([&] { return ps_requests(shell->pid()) >= first + 2; }, 30s));
  desktop::testing::wait_until([] { return false; }, 1500ms);  // room for a wrong extra sample to show
  const int last = ps_requests(shell->pid());
  EXPECT_TRUE(last == first + 2 || (last == first + 3 && !right_after_in_time)) << last << " questions";
  EXPECT_TRUE(std::regex_match(resources_line(), model_line)) << resources_line();
  EXPECT_TRUE(shell->terminate(30s).has_value());
}

}  // namespace
}  // namespace pk::e2e
