#include "platform/error_text.h"

#include <cstring>

namespace pk::platform {

std::string error_text(int error) {
  // strerror's buffer is shared between threads; strerror_r writes into ours (the GNU form may
  // return a static text of its own instead).
  char buffer[256];
  return ::strerror_r(error, buffer, sizeof buffer);
}

}  // namespace pk::platform
