#include "core/task_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>

namespace pk {
namespace {

TEST(TaskPool, RunsTasksConcurrentlyAndSurvivesAThrowingTask) {
  std::atomic<int> done{0};
  // Two tasks that wait for each other can only finish when they run at the same time. The
  // promises outlive the pool, whose end lets the tasks finish.
  std::promise<void> a, b;
  auto fa = a.get_future().share();
  auto fb = b.get_future().share();
  {
    TaskPool pool(2, "test-pool");
    pool.spawn([&] { a.set_value(); fb.wait(); ++done; });
    pool.spawn([&] { b.set_value(); fa.wait(); ++done; });
    pool.spawn([] { throw std::runtime_error("task failed"); });
    for (int i = 0; i < 10; ++i) pool.spawn([&] { ++done; });
  }
  EXPECT_EQ(done.load(), 12);
}

}  // namespace
}  // namespace pk
