// The system's message for an errno value, safe to call from any thread.
#pragma once

#include <string>

namespace pk::platform {

// "No such file or directory" for ENOENT; a numbered text for a value the system does not know.
std::string error_text(int error);

}  // namespace pk::platform
