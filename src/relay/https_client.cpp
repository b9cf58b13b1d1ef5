/*
 * Sends an HTTPS request through a reusable libcurl handle and streams the answer to the caller's
 * sink. send() first refuses what it can judge locally: a host the test network does not map, a
 * bad header, a URL whose host changes on a second parse. It then resets the handle, sets the
 * options anew and blocks in curl_easy_perform, which calls back with header lines, body pieces
 * and progress checks. Those callbacks share one Transfer on send()'s stack, and it decides what
 * reaches the sink: the final head first, then the body. A client comes from build(), which
 * initialises libcurl before it makes the handle.
 */
#include "relay/https_client.h"

#include <curl/curl.h>

#include <charconv>
#include <cstring>
#include <mutex>

#include "relay/test_network.h"

// The version packs major, minor and patch into one byte each: 0x07, 0x57 (87 in decimal), 0x00.
static_assert(LIBCURL_VERSION_NUM >= 0x075700, "CURLOPT_QUICK_EXIT needs libcurl 7.87 or later");

namespace pk::relay {

namespace {

// Several threads may build clients at once; call_once makes the late ones wait until the first
// has finished initialising.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The general text of the code comes first. The detail follows only when it adds something, so an
// unfilled error buffer leaves a single cause.
ClientError make_error(CURLcode code, std::string_view detail) {
  ClientError e;
  e.code = code;
  e.causes.emplace_back(curl_easy_strerror(code));
  if (!detail.empty() && detail != e.causes.front()) e.causes.emplace_back(detail);
  return e;
}

// Owns the parsed URL that send() lends to the transfer, so it has to outlive curl_easy_perform.
struct CurlUrl {
  CURLU* u = curl_url();
  ~CurlUrl() { curl_url_cleanup(u); }
};

struct HeaderListGuard {
  curl_slist* list = nullptr;
  ~HeaderListGuard() { curl_slist_free_all(list); }
  bool add(const std::string& line) {
    // curl_slist_append copies the text and returns null on failure, leaving the old list intact;
    // keeping `list` until success means the destructor still frees it.
    curl_slist* next = curl_slist_append(list, line.c_str());
    if (next == nullptr) return false;
    list = next;
    return true;
  }
};

// The state of one transfer as libcurl's callbacks see it.
struct Transfer {
  const ResponseSink* sink = nullptr;
  const std::function<bool()>* stopping = nullptr;
  CURL* curl = nullptr;
  UpstreamHead head;
  // True from a status line of 200 or above; fields are collected only while it holds.
  bool in_final_head = false;
  // Set just before on_head is called: it keeps the head from being reported twice and opens the
  // way for body data.
  bool head_done = false;
  // Tells a stop by the sink from a real write failure, as libcurl reports both with the same
  // code.
  bool stopped = false;
};

std::optional<int> status_of(std::string_view line) {
  // "HTTP/1.1 200 OK", "HTTP/2 404"
  const auto sp = line.find(' ');
  // The three places after the space must exist: in "HTTP/1.1 200 OK" the space is at 8, so at
  // least 12 characters are needed.
  if (sp == std::string_view::npos || line.size() < sp + 4) return std::nullopt;
  int status = 0;
  auto [end, ec] = std::from_chars(line.data() + sp + 1, line.data() + sp + 4, status);
  // The number must fill all three places; "20x" stops after two and is refused.
  if (ec != std::errc() || end != line.data() + sp + 4) return std::nullopt;
  return status;
}

size_t on_header_line(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);

  if (line.starts_with("HTTP/")) {
    const auto status = status_of(line);
    // Each status line starts over, so after a 103 and then a 200 only the fields of the 200 are
    // kept.
    t->head = UpstreamHead{};
    t->head.status = status.value_or(0);
    t->in_final_head = status && *status >= 200;
    return n;
  }
  if (line.empty()) {
    if (!t->in_final_head || t->head_done) return n;  // the end of an interim 1xx answer
    t->head_done = true;
    curl_off_t length = -1;
    // libcurl gives -1 for an unknown length, which leaves content_length unset; a declared 0 is
    // kept as 0.
    if (curl_easy_getinfo(t->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length >= 0)
      t->head.content_length = static_cast<std::uint64_t>(length);
    if (!t->sink->on_head(t->head)) {
      t->stopped = true;
      // A count other than n makes libcurl abort with CURLE_WRITE_ERROR, which send() then reads
      // together with `stopped`.
      return 0;
    }
    return n;
  }
  const auto colon = line.find(':');
  if (colon != std::string_view::npos && t->in_final_head)
    t->head.headers.push_back({std::string(trim_ows(line.substr(0, colon))), std::string(trim_ows(line.substr(colon + 1)))});
  return n;
}

// The sink gets a view into libcurl's buffer, valid only during the call; what it wants to keep it
// must copy.
size_t on_body_data(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  if (!t->head_done) return n;  // a body before any head does not happen with HTTP/1.1 or 2
  if (!t->sink->on_body(std::string_view(data, n))) {
    t->stopped = true;
    return 0;
  }
  return n;
}

// libcurl's progress check: a non-zero answer aborts the transfer.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto* t = static_cast<const Transfer*>(user);
  return (*t->stopping)() ? 1 : 0;
}

bool has_header(const HeaderList& headers, std::string_view name) {
  return find_request_header(headers, name).has_value();
}

}  // namespace

std::optional<SystemProxy> choose_relay_proxy(
    const std::function<std::optional<std::string>(const std::string&)>& get_env,
    const std::optional<SystemProxy>& system_proxy) {
  for (const char* name : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"}) {
    const auto v = get_env(name);
    // A variable set to empty text counts as unset, and the search goes on to the next name.
    if (v && !v->empty()) return std::nullopt;
  }
  return system_proxy;
}

struct HttpsClient::Handle {
  CURL* curl = nullptr;
  ClientSettings settings;
  ~Handle() {
    if (curl != nullptr) curl_easy_cleanup(curl);
  }
};

HttpsClient::HttpsClient(std::unique_ptr<Handle> handle) : handle_(std::move(handle)) {}
// Defaulted here because unique_ptr needs the complete Handle to delete it. A moved-from client
// has no handle and must not send.
HttpsClient::HttpsClient(HttpsClient&&) noexcept = default;
HttpsClient& HttpsClient::operator=(HttpsClient&&) noexcept = default;
HttpsClient::~HttpsClient() = default;

std::expected<HttpsClient, std::string> HttpsClient::build(ClientSettings settings) {
  global_init();
  auto handle = std::make_unique<Handle>();
  handle->curl = curl_easy_init();
  if (handle->curl == nullptr) return std::unexpected("libcurl could not make a handle");
  handle->settings = std::move(settings);
  return HttpsClient(std::move(handle));
}

TransferResult HttpsClient::send(const UpstreamRequest& request, const ResponseSink& sink) {
  TransferResult result;
  const std::optional<TestNetwork> test_network = current_test_network();
  const std::string host = request.url.host.value_or("");
  // Fails like an unsuccessful look-up before anything is sent, so a test run cannot reach a host
  // outside its map.
  if (test_network && !test_network->hosts.contains(host)) {
    result.error = make_error(CURLE_COULDNT_RESOLVE_HOST, "host not mapped by the test network: " + host);
    return result;
  }

  HeaderListGuard headers;
  for (const Header& h : request.headers) {
    if (!is_valid_header_name(h.name)) {
      result.error = make_error(CURLE_BAD_FUNCTION_ARGUMENT, "invalid HTTP header name: " + h.name);
      return result;
    }
    // The value itself stays out of the text: it may be a credential.
    if (!is_valid_header_value(h.value)) {
      result.error = make_error(CURLE_BAD_FUNCTION_ARGUMENT, "invalid HTTP header value for " + h.name);
      return result;
    }
    // "Name;" is libcurl's form of a field with an empty value ("Name:" would remove the field).
    if (!headers.add(h.value.empty() ? h.name + ";" : h.name + ": " + h.value)) {
      result.error = make_error(CURLE_OUT_OF_MEMORY, "");
      return result;
    }
  }
  // libcurl would add a form Content-Type to every body and an Expect to large ones; the
  // upstream request carries only the caller's fields and the client's basic ones.
  if (request.body && !has_header(request.headers, "Content-Type")) headers.add("Content-Type:");
  if (!has_header(request.headers, "Expect")) headers.add("Expect:");

  // libcurl parses the URL again; it must come out with the host that was checked.
  const std::string href = request.url.href();
  CurlUrl url;
  char* parsed_host = nullptr;
  const bool same_host = url.u != nullptr && curl_url_set(url.u, CURLUPART_URL, href.c_str(), 0) == CURLUE_OK &&
                         curl_url_get(url.u, CURLUPART_HOST, &parsed_host, 0) == CURLUE_OK &&
                         host == parsed_host;
  curl_free(parsed_host);
  if (!same_host) {
    result.error = make_error(CURLE_URL_MALFORMAT, "the URL does not keep its host " + host);
    return result;
  }

  CURL* c = handle_->curl;
  const ClientSettings& s = handle_->settings;
  // Clears the previous request's method, body and callbacks too, so whatever this transfer needs
  // has to be set again below.
  curl_easy_reset(c);  // keeps the connections for reuse
  char error_buffer[CURL_ERROR_SIZE] = {};
  Transfer transfer;
  transfer.sink = &sink;
  transfer.curl = c;

  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // A transfer ended (the relay or the program stopping) while its name look-up still runs does
  // not wait for the resolver's thread, which may hang for as long as the name servers let it.
  curl_easy_setopt(c, CURLOPT_QUICK_EXIT, 1L);
  curl_easy_setopt(c, CURLOPT_CURLU, url.u);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  // The body is passed on as encoded, so it still matches the response's Content-Encoding and
  // Content-Length.
  curl_easy_setopt(c, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  // Without this a proxy's "200" answer to CONNECT would reach on_header_line and be taken for the
  // final head.
  curl_easy_setopt(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(c, CURLOPT_USERAGENT, s.user_agent.c_str());
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(s.connect_timeout.count()));
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.list);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header_line);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body_data);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);
  if (s.receive_buffer > 0) curl_easy_setopt(c, CURLOPT_BUFFERSIZE, s.receive_buffer);
  if (s.stopping) {
    transfer.stopping = &s.stopping;
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &transfer);
    // libcurl leaves progress calls off by default; without this line on_progress would not run.
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  }

  HeaderListGuard connect_to;
  if (test_network) {
    for (const auto& [name, port] : test_network->hosts)
      connect_to.add(name + ":443:127.0.0.1:" + std::to_string(port));
    curl_easy_setopt(c, CURLOPT_CONNECT_TO, connect_to.list);
    if (test_network->ca_pem.empty()) {
      curl_easy_setopt(c, CURLOPT_CAINFO, test_network->ca_file.c_str());
    } else {
      curl_blob blob{const_cast<char*>(test_network->ca_pem.data()), test_network->ca_pem.size(), CURL_BLOB_COPY};
      curl_easy_setopt(c, CURLOPT_CAINFO, nullptr);
      curl_easy_setopt(c, CURLOPT_CAINFO_BLOB, &blob);
    }
    curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(c, CURLOPT_PROXY, "");
  } else if (s.proxy) {
    // An explicit proxy overrides the environment's; when none is set here, libcurl reads the
    // proxy variables itself.
    curl_easy_setopt(c, CURLOPT_PROXY, s.proxy->url.c_str());
    curl_easy_setopt(c, CURLOPT_NOPROXY, s.proxy->bypass.c_str());
  }

  if (request.body) {
    // The explicit size lets a body contain zero bytes. POSTFIELDS is not copied, so request.body
    // must stay unchanged until the transfer ends.
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body->data());
    // POSTFIELDS already selects POST; this replaces only the method word, for example with PUT,
    // and the body is still sent.
    if (request.method != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  } else if (request.method == "GET") {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }

  const CURLcode rc = curl_easy_perform(c);
  // The handle must not keep pointers into this call's locals.
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(c, CURLOPT_CURLU, nullptr);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(c, CURLOPT_CONNECT_TO, nullptr);

  result.head_received = transfer.head_done;
  // A sink's stop is dropped here as no error. A stop through `stopping` ends with
  // CURLE_ABORTED_BY_CALLBACK instead and is reported, even when the head has already arrived.
  if (rc != CURLE_OK && !(transfer.stopped && rc == CURLE_WRITE_ERROR)) result.error = make_error(rc, error_buffer);
  return result;
}

}  // namespace pk::relay
