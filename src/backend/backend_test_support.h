// Helpers for the back end's tests: a staged fake back end with a data directory, the record
// built on it with shortened timings, the shell's log lines and supervisor threads that always
// end. Test code only.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "backend/backend.h"
#include "backend/stop.h"
#include "platform/process.h"
#include "platform/testing/fake_clock.h"
#include "backend/start_page.h"
#include "fake_backend.h"

namespace pk::backend::test_support {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline const std::string kTestToken = "0123456789abcdef0123456789abcdef0123456789abcdef";

// Waits short enough for a test, in the proportions of the ones the program runs with.
inline BackendTimings fast_timings() {
  BackendTimings t;
  t.command_output_grace = 300ms;
  t.event_timeout = 2s;
  t.lifecycle_delay = 10ms;
  t.backoff_first = 50ms;
  t.backoff_max = 400ms;
  t.ollama_running_recheck = 50ms;
  t.ollama_missing_recheck = 20ms;
  t.port_retry = 20ms;
  t.stop_grace = 1s;
  return t;
}

// The fake back end in <tmp>/res, the data directory <tmp>/data with its log folder.
class BackendSandbox {
 public:
  // With a clock, every wait of the back end's threads takes its time from it.
  explicit BackendSandbox(BackendTimings timings = fast_timings(), platform::WaitClock* clock = nullptr)
      : data(dir.path() / "data") {
    const auto staged = fixtures::stage_fake_backend(dir.path() / "res");
    EXPECT_TRUE(staged.has_value()) << staged.error();
    fixtures::prepare_data_dir(data);
    BackendSetup setup{dir.path() / "res", DataLayout(data), fixtures::free_loopback_port(), kTestToken, std::nullopt,
                       std::nullopt, timings};
    setup.clock = clock;
    backend = make_backend(std::move(setup));
  }
  fixtures::TempDir dir{"pk-backend"};
  fs::path data;
  std::shared_ptr<Backend> backend;
};

// The back end on the program's own timings and a held fake clock: every wait of its threads
// blocks until the test passes it (or something wakes it).
struct HeldClockBackend {
  HeldClockBackend() { clock.hold_waits(); }
  // Sees each wait begin with the given length, in order, and lets it pass.
  void pass(std::initializer_list<milliseconds> waits) {
    for (const milliseconds want : waits) {
      const auto begun = clock.next_wait();
      ASSERT_EQ(begun, want);
      clock.advance(want);
    }
  }
  pk::testing::FakeClock clock;
  BackendSandbox s{BackendTimings{}, &clock};
};

// The lines of desktop.log without their time stamps.
inline std::vector<std::string> log_lines(const fs::path& data_dir) {
  std::vector<std::string> out;
  std::istringstream in(fixtures::read_file(data_dir / "log" / "desktop.log"));
  for (std::string line; std::getline(in, line);) {
    const auto blank = line.find(' ');
    out.push_back(blank == std::string::npos ? line : line.substr(blank + 1));
  }
  return out;
}

inline bool log_has(const fs::path& data_dir, const std::string& line) {
  for (const auto& l : log_lines(data_dir))
    if (l == line) return true;
  return false;
}

// The call a RecordingMainWindow writes down for the start page's migration progress.
inline std::string migration_progress_call(std::uint32_t done, std::uint32_t total) {
  return "run_script " + work_script(migration_progress(done, total));
}

// The component's running child, read under its lock (its supervisor may be writing it).
inline std::optional<std::uint32_t> slot_of(BackendComponent& component) {
  std::lock_guard lock(component.slot_mutex);
  return component.slot;
}

// Whether the process is gone within a moment: a SIGKILL is delivered, not waited for.
inline bool gone_soon(std::uint32_t pid) {
  return fixtures::wait_until([&] { return !platform::is_process_alive(pid); }, 2s);
}

// A supervisor thread that is stopped (stop_backend) and joined when the test ends.
class SupervisorThread {
 public:
  template <class Body>
  SupervisorThread(Body body, std::shared_ptr<BackendComponent> component, std::shared_ptr<Backend> backend)
      : backend_(backend), thread_([=, finished = finished_] {
          body(component, backend);
          finished->store(true);
        }) {}
  ~SupervisorThread() {
    stop_backend(*backend_, [] { return false; });
    join();
  }
  void join() {
    if (thread_.joinable()) thread_.join();
  }
  // Whether the thread has ended within the limit.
  bool ends_within(std::chrono::milliseconds limit) {
    const bool ended = fixtures::wait_until([&] { return finished_->load(); }, limit);
    if (ended) join();
    return ended;
  }

 private:
  std::shared_ptr<Backend> backend_;
  std::shared_ptr<std::atomic<bool>> finished_ = std::make_shared<std::atomic<bool>>(false);
  std::thread thread_;
};

}  // namespace pk::backend::test_support
