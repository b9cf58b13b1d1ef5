/*
 * Closes the held descriptor on replacement and destruction.
 */
#include "platform/unique_fd.h"

#include <unistd.h>

namespace pk::platform {

void UniqueFd::reset(int fd) {
  // A moved-from object holds -1, so nothing is closed twice.
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

}  // namespace pk::platform
