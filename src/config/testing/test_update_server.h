// The update server of the test programs: the test network's update host and the test key pair
// (tests/fixtures/update-key/). The program users get is built without either. Test code only.
#pragma once

#include "config/context.h"
#include "test_update_server_build.h"

namespace pk::config::testing {

inline UpdateServer test_update_server() {
  return UpdateServer{build::testing::kTestUpdateEndpoint, build::testing::kTestUpdatePubkeyFile};
}

// Makes the test update server the configured one for the rest of the process.
inline void use_test_update_server() { set_test_update_server(test_update_server()); }

}  // namespace pk::config::testing
