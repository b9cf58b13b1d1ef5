// The network seam of the relay's tests. Only test code includes this header; the program never
// calls it, and no setting, variable, file or argument of the program turns it on.
//
// While a test network is set, every upstream connection of the relay goes to the loopback
// server mapped for its host name (port 443 of that name), while the URL, the Host header and
// the name the certificate must carry stay those of the real host; certificates are checked
// against the test CA only; no proxy is used; and a host that is not mapped is refused at once,
// without a name look-up.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace pk::relay {

struct TestNetwork {
  std::map<std::string, std::uint16_t> hosts;  // real host name → port on 127.0.0.1
  std::filesystem::path ca_file;               // PEM file of the test CA
  std::string ca_pem;                          // or the PEM text itself, used when not empty
};

// Sets (or with nothing clears) the process-wide test network.
void set_test_network(std::optional<TestNetwork> network);

// The test network in force, if any (read by the relay's HTTPS client at every request).
std::optional<TestNetwork> current_test_network();

}  // namespace pk::relay
