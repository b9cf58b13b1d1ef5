// The relay's HTTPS client: one libcurl handle per client, blocking calls, one request at a time.
// It follows no redirects (the /download handler checks and follows them itself, so the URL that
// was checked is the URL that is sent), decodes no content encoding, verifies server
// certificates against the system's store and relaxes nothing of it, and keeps connections for
// reuse between requests.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/system_proxy.h"
#include "core/url.h"
#include "relay/headers.h"

namespace pk::relay {

// An error of the client: the libcurl code and the chain of causes, outermost first.
struct ClientError {
  int code = 0;  // a CURLcode
  std::vector<std::string> causes;
};

// The system proxy the client uses when the proxy variables of the environment leave the
// choice open (none of HTTPS_PROXY, HTTP_PROXY, ALL_PROXY is set, in either case); nothing when
// the environment decides (libcurl reads it, NO_PROXY included) or there is no system proxy.
std::optional<SystemProxy> choose_relay_proxy(
    const std::function<std::optional<std::string>(const std::string&)>& get_env,
    const std::optional<SystemProxy>& system_proxy);

struct ClientSettings {
  std::chrono::milliseconds connect_timeout{15'000};
  std::string user_agent = "Pelikord";
  std::optional<SystemProxy> proxy;  // from choose_relay_proxy
  // libcurl's receive buffer, in bytes (0: libcurl's default).
  long receive_buffer = 0;
  // Asked during every transfer, at least once a second while nothing arrives: true ends the
  // transfer at once with an error (the relay is stopping). Never asked when not set.
  std::function<bool()> stopping;
};

struct UpstreamRequest {
  std::string method = "GET";
  Url url;
  HeaderList headers;              // checked: an invalid name or value fails the request
  std::optional<std::string> body; // nothing: no body at all
  std::chrono::milliseconds timeout{30'000};  // for the whole exchange, body included
};

// The head of the final response (interim 1xx answers are skipped).
struct UpstreamHead {
  int status = 0;
  HeaderList headers;  // in arrival order, values trimmed
  std::optional<std::uint64_t> content_length;  // when the response declares an exact length
};

// What the caller does with the response: each callback returns false to stop the transfer,
// which is no error.
struct ResponseSink {
  std::function<bool(const UpstreamHead&)> on_head;
  std::function<bool(std::string_view)> on_body;
};

struct TransferResult {
  bool head_received = false;        // the final response head arrived (on_head was called)
  std::optional<ClientError> error;  // nothing when the transfer ended or the sink stopped it
};

class HttpsClient {
 public:
  // The error text when libcurl cannot give a handle.
  static std::expected<HttpsClient, std::string> build(ClientSettings settings);
  HttpsClient(HttpsClient&&) noexcept;
  HttpsClient& operator=(HttpsClient&&) noexcept;
  ~HttpsClient();

  TransferResult send(const UpstreamRequest& request, const ResponseSink& sink);

 private:
  struct Handle;
  explicit HttpsClient(std::unique_ptr<Handle> handle);
  std::unique_ptr<Handle> handle_;
};

}  // namespace pk::relay
