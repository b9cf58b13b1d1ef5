/*
 * Runs tasks on threads that share one queue guarded by mu_. spawn appends a task and wakes a
 * worker; work takes the oldest one and runs it with the lock released, so tasks can overlap and
 * may spawn others.
 */
#include "core/task_pool.h"

#include "core/panic.h"
#include "platform/system_thread.h"

namespace pk {

TaskPool::TaskPool(std::size_t workers, std::string name) : name_(std::move(name)), worker_count_(workers) {}

TaskPool::~TaskPool() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  for (auto& w : workers_) w.join();
}

void TaskPool::spawn(std::function<void()> task) {
  {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(task));
    // The workers start with the first task: a pool made at the program's start costs it nothing.
    if (workers_.empty())
      for (std::size_t i = 0; i < worker_count_; ++i) workers_.push_back(platform::start_thread(name_, [this] { work(); }));
  }
  cv_.notify_one();
}

void TaskPool::work() {
  while (true) {
    std::function<void()> task;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      // An empty queue here means stopping_ is set; tasks still queued at that point are run
      // first.
      if (queue_.empty()) return;
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    run_thread_body(name_, task);
  }
}

}  // namespace pk
