// The pool of worker threads on which the asynchronous commands and the update flows run.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace pk {

// A fixed number of workers taking tasks in the order they were spawned; they start with the
// first task. A task that throws is a panic of its worker thread: it is reported and the worker
// goes on with the next task. The destructor lets queued tasks finish, then joins the workers.
class TaskPool {
 public:
  explicit TaskPool(std::size_t workers, std::string name = "task");
  ~TaskPool();
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  void spawn(std::function<void()> task);

 private:
  void work();

  std::string name_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  std::size_t worker_count_;
  std::vector<std::thread> workers_;  // started by the first spawn
};

}  // namespace pk
