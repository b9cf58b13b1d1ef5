/*
 * Keeps one optional network for the whole process behind a mutex; readers get a copy, which later
 * sets leave unchanged.
 */
#include "relay/test_network.h"

#include <mutex>

namespace pk::relay {

namespace {
std::mutex g_mu;
std::optional<TestNetwork> g_network;
}  // namespace

void set_test_network(std::optional<TestNetwork> network) {
  std::lock_guard lock(g_mu);
  g_network = std::move(network);
}

std::optional<TestNetwork> current_test_network() {
  std::lock_guard lock(g_mu);
  return g_network;
}

}  // namespace pk::relay
