// Random bytes from the system's cryptographic generator.
#pragma once

#include <cstddef>

namespace pk::platform {

// Fills the buffer from getrandom(2); retries on interruption and never returns short. A failing
// generator is a broken system: the process ends rather than hand out predictable bytes.
void system_random_bytes(void* buffer, std::size_t length);

}  // namespace pk::platform
