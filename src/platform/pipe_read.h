// Reading the output of a child through its pipe, to the end or until the reader is told to stop.
//
// A pipe ends only when every process that holds its write end has closed it: a grandchild that
// inherited the write end keeps it open after the child itself has ended. So a reader can be
// told from another thread to stop; it then takes what is already waiting in the pipe and returns.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/unique_fd.h"

namespace pk::platform {

// Tells a read_pipe_to_end running on another thread to stop. Stays set once requested.
class ReadStop {
 public:
  ReadStop();
  ReadStop(const ReadStop&) = delete;
  ReadStop& operator=(const ReadStop&) = delete;

  void request();
  bool requested() const { return requested_.load(); }
  int wake_fd() const { return wake_.get(); }  // readable once requested; may be missing

 private:
  std::atomic<bool> requested_{false};
  UniqueFd wake_;
};

struct PipeBytes {
  std::string bytes;                 // everything read
  bool complete = false;             // the pipe reached its end
  std::optional<std::string> error;  // the system's text when a read failed (bytes hold what came before)
};

// The error of a read that went past its limit.
inline constexpr const char* kLargerThanTheLimit = "larger than the limit";

// Reads the descriptor until its end, a failed read, or a stop request (after which only what is
// already waiting is taken). Interrupted calls are repeated. The descriptor is not closed here.
// More than max_bytes is a failure: the reader stops, keeps no bytes and gives kLargerThanTheLimit.
PipeBytes read_pipe_to_end(int fd, const ReadStop& stop, std::size_t max_bytes = SIZE_MAX);

// Waits until the pipe has bytes, reaches its end, fails or the reader is told to stop, then takes
// at most `max` bytes with one read. Bytes are empty only at the end (complete), after a failed
// read (error), or when a stop finds nothing waiting. After a stop it no longer waits: each call
// takes only what is already there. Interrupted calls are repeated; the descriptor is not closed.
PipeBytes read_pipe_some(int fd, std::size_t max, const ReadStop& stop);

}  // namespace pk::platform
