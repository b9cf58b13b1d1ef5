/*
 * Fills a buffer by calling getrandom until no bytes remain.
 */
#include "platform/random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace pk::platform {

void system_random_bytes(void* buffer, std::size_t length) {
  auto* p = static_cast<unsigned char*>(buffer);
  while (length > 0) {
    const ssize_t n = getrandom(p, length, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::fputs("random: getrandom failed\n", stderr);
      std::abort();
    }
    // A call may return fewer bytes: after 256 of 1000, the next asks for 744.
    p += n;
    length -= static_cast<std::size_t>(n);
  }
}

}  // namespace pk::platform
