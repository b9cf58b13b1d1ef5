// The network relay: a loopback HTTP server through which the back end's processes reach the few
// allowed remote HTTPS hosts. POST /fetch performs one bounded request (fetch.h); POST /download
// streams a release file (download.h). Every request must carry X-Relay-Token equal to the token
// of this run; anything else is answered 403 with X-Relay-Error "forbidden".
//
// Four workers share one server; each serves one request at a time, so at most four are in
// progress and the rest wait in the server. The workers share no mutable state.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "core/data_layout.h"
#include "core/log.h"
#include "core/system_proxy.h"
#include "relay/http_server.h"
#include "relay/https_client.h"

namespace pk::relay {

inline constexpr int kRelayWorkers = 4;

// The download client's receive buffer: libcurl's largest, so a release file crosses the relay in
// few large pieces rather than one send per TLS record.
inline constexpr long kDownloadReceiveBuffer = 512 * 1024;

// The relay's timings; the defaults are the values the program runs with, tests shorten them.
struct RelayTimings {
  std::chrono::milliseconds fetch_connect_timeout{15'000};
  std::chrono::milliseconds download_connect_timeout{20'000};
  std::chrono::milliseconds download_timeout{14'400'000};  // 4 hours for a whole /download
  ServerTimings server;
};

// What every worker shares read-only besides the server.
struct RelaySettings {
  RelayTimings timings;
  std::optional<SystemProxy> proxy;  // the system proxy the clients use (choose_relay_proxy)
};

// What one relay worker owns: its own copy of the token, the run's log, the shared server, and
// the shared settings.
struct RelayContext {
  std::string token;
  SharedLog log;
  std::shared_ptr<HttpServer> server;
  std::shared_ptr<const RelaySettings> settings;
};

struct RelayOptions {
  // The desktop's proxy (read_system_proxy); used only when the proxy variables of the
  // environment name none.
  std::optional<SystemProxy> system_proxy;
  RelayTimings timings;
};

// The running relay: its port and token, and the relay value given to the back end.
class NetRelay {
 public:
  std::uint16_t port() const { return port_; }
  const std::string& token() const { return token_; }
  // "{port}:{token}": the port in decimal, a colon, the 48 token characters. A secret: never
  // logged, only handed to the back end's children.
  std::string value() const;

  // Stops the server and joins every worker thread: when it returns, no thread of the relay's
  // workers (nor of their downloads) is left, not even one still running its exit handlers. Used by
  // tests, for a relay that got the back end's port, and by the program once its event loop has
  // ended (transfers still running end with it). Dropping a NetRelay without stop leaves its
  // workers serving.
  void stop();

  // How many complete requests wait for a free worker.
  std::size_t queued_requests() const { return server_ ? server_->queued_requests() : 0; }

 private:
  friend std::expected<NetRelay, std::string> start_net_relay(SharedLog, RelayOptions);
  struct Workers;
  std::uint16_t port_ = 0;
  std::string token_;
  std::shared_ptr<HttpServer> server_;
  std::shared_ptr<Workers> workers_;
};

// Starts the relay on 127.0.0.1 with a port from the system, a new token and four worker
// threads. When the server cannot be made or has no port, "netrelay: {error}" goes to standard
// error (not to desktop.log) and the error text is returned; the relay then stays off.
std::expected<NetRelay, std::string> start_net_relay(SharedLog log, RelayOptions options = {});

// The body of each worker thread: runs run_net_relay with its context.
void net_relay_thread(RelayContext context);

// Builds the worker's two clients (logging "netrelay: client {error}" and ending when one cannot
// be built), then serves requests until the server stops.
void run_net_relay(RelayContext context);

// Writes relay-test.txt in the data directory: the relay value and nothing else, written whole
// and renamed over an older file, readable by the current user only. Only an isolated run
// calls it. The system's text when the write failed (nothing is left behind).
[[nodiscard]] std::expected<void, std::string> write_relay_test_file(const DataLayout& layout,
                                                                     const std::string& relay_value);

}  // namespace pk::relay
