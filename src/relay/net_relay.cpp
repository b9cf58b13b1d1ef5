#include "relay/net_relay.h"

#include <cstdio>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "core/data_layout.h"
#include "core/panic.h"
#include "core/thread.h"
#include "core/token.h"
#include "platform/environment.h"
#include "platform/files.h"
#include "relay/download.h"
#include "relay/fetch.h"
#include "relay/replies.h"

namespace pk::relay {

// The worker threads of one relay. stop() joins them; a relay that is dropped without stop()
// leaves them serving until the process ends.
struct NetRelay::Workers {
  std::mutex mu;  // one stop() joins at a time (copies of a NetRelay share their workers)
  std::vector<std::thread> threads;
  ~Workers() {
    for (std::thread& t : threads)
      if (t.joinable()) t.detach();
  }
};

namespace {

void report_start_failure(const std::string& error) {
  const std::string line = "netrelay: " + error + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

bool has_token(const Request& request, const std::string& token) {
  const auto sent = find_request_header(request.headers(), "X-Relay-Token");
  return sent && constant_time_equal(*sent, token);
}

}  // namespace

std::string NetRelay::value() const { return std::to_string(port_) + ":" + token_; }

void NetRelay::stop() {
  if (server_) server_->stop();
  if (!workers_) return;
  // Joined, not merely seen leaving their loop: a thread's exit handlers (OpenSSL's per-thread
  // clean-up among them) must be over before the caller goes on, or they can run while the
  // process exits and the libraries' global clean-up frees what they use.
  std::lock_guard lock(workers_->mu);
  for (std::thread& t : workers_->threads)
    if (t.joinable()) t.join();
}

std::expected<NetRelay, std::string> start_net_relay(SharedLog log, RelayOptions options) {
  auto server = HttpServer::listen("127.0.0.1:0", options.timings.server);
  if (!server) {
    report_start_failure(server.error());
    return std::unexpected(server.error());
  }

  auto settings = std::make_shared<RelaySettings>();
  settings->timings = options.timings;
  settings->proxy = choose_relay_proxy([](const std::string& n) { return platform::get_env(n); }, options.system_proxy);

  NetRelay relay;
  relay.port_ = (*server)->port();
  relay.token_ = random_hex_token();
  relay.server_ = *server;
  relay.workers_ = std::make_shared<NetRelay::Workers>();
  relay.workers_->threads.reserve(kRelayWorkers);
  for (int i = 0; i < kRelayWorkers; ++i) {
    RelayContext context{relay.token_, log, relay.server_, settings};
    relay.workers_->threads.push_back(
        spawn_thread("relay-worker", [context = std::move(context)]() mutable { net_relay_thread(std::move(context)); }));
  }
  return relay;
}

void net_relay_thread(RelayContext context) { run_net_relay(std::move(context)); }

void run_net_relay(RelayContext context) {
  const RelaySettings& settings = *context.settings;
  // A transfer in progress ends when the relay stops: a stalled upstream never holds a worker
  // (and the exit that joins it) for the length of its time-out.
  const std::function<bool()> stopping = [server = context.server] { return server->stopping(); };
  auto fetch_client =
      HttpsClient::build({settings.timings.fetch_connect_timeout, "Pelikord", settings.proxy, 0, stopping});
  if (!fetch_client) {
    context.log->write("netrelay: client " + fetch_client.error());
    return;
  }
  auto download_client = HttpsClient::build(
      {settings.timings.download_connect_timeout, "Pelikord", settings.proxy, kDownloadReceiveBuffer, stopping});
  if (!download_client) {
    context.log->write("netrelay: client " + download_client.error());
    return;
  }

  for (;;) {
    auto request = context.server->next_request();
    if (!request) return;
    // The target is the whole raw target, compared byte for byte; the method exactly.
    const bool post = request->method() == "POST";
    const bool is_fetch = post && request->target() == "/fetch";
    const bool is_download = post && request->target() == "/download";
    if ((!is_fetch && !is_download) || !has_token(*request, context.token)) {
      relay_error_reply(*request, 403, "forbidden");
    } else if (is_fetch) {
      handle_fetch(*request, context, *fetch_client);
    } else {
      handle_download(*request, context, *download_client);
    }
  }
}

std::expected<void, std::string> write_relay_test_file(const DataLayout& layout, const std::string& relay_value) {
  return platform::save_file_atomically(layout.relay_test(), relay_value);
}

}  // namespace pk::relay
