// The shell as the end-to-end tests run it: the program itself, with the relay's test network set
// from the file that PK_E2E_NETWORK names, {"hosts": {"<host>": <port>}, "ca": "<PEM>"}: each
// named host is played by a loopback server whose certificate the test CA signed. Without the
// variable every host is refused before any name look-up, so nothing a test runs leaves
// 127.0.0.1. Its update server is the tests' (an update host of the test network, the test key
// pair). The program users get has neither seam.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "app/run_app.h"
#include "config/testing/test_update_server.h"
#include "platform/crash.h"
#include "platform/job.h"
#include "relay/test_network.h"

namespace {

// The test network of the file, or the reason it does not read.
std::optional<pk::relay::TestNetwork> read_network(const char* path, std::string& why) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    why = "cannot read " + std::string(path);
    return std::nullopt;
  }
  std::stringstream text;
  text << in.rdbuf();
  const auto doc = nlohmann::json::parse(text.str(), nullptr, false);
  if (!doc.is_object() || !doc.contains("hosts") || !doc["hosts"].is_object() || !doc.contains("ca") ||
      !doc["ca"].is_string()) {
    why = "want {\"hosts\": {\"<host>\": <port>}, \"ca\": \"<PEM>\"}";
    return std::nullopt;
  }
  pk::relay::TestNetwork network;
  for (const auto& [host, port] : doc["hosts"].items()) {
    if (!port.is_number_unsigned() || port.get<std::uint64_t>() == 0 || port.get<std::uint64_t>() > 65535) {
      why = "the port of " + host + " is not a port";
      return std::nullopt;
    }
    network.hosts[host] = static_cast<std::uint16_t>(port.get<std::uint64_t>());
  }
  network.ca_pem = doc["ca"].get<std::string>();
  return network;
}

}  // namespace

int main(int argc, char** argv) {
  pk::platform::init_process_job();
  pk::relay::TestNetwork network;  // no host mapped: every one refused
  if (const char* path = std::getenv("PK_E2E_NETWORK")) {
    std::string why;
    auto read = read_network(path, why);
    if (!read) {
      std::fprintf(stderr, "PK_E2E_NETWORK: %s\n", why.c_str());
      return 2;
    }
    network = std::move(*read);
  }
  pk::relay::set_test_network(std::move(network));
  pk::config::testing::use_test_update_server();
  const int code = pk::app::run_app(argc, argv);
  std::fflush(nullptr);
  pk::platform::exit_now(code);
}
