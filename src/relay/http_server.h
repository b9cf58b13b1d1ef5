// The relay's small HTTP/1.1 server on the loopback interface.
//
// One server thread accepts connections and reads request heads, many at a time, so a client
// that sends its head slowly or not at all holds no worker. Each complete head becomes a Request
// that exactly one caller of next_request receives. The worker then reads the body (as much as
// it asks for, no more) and answers. Every answer carries "Connection: close"; after it the
// server thread reads and drops whatever the client still sends for a short while and closes
// the connection, so an unread body does not turn the close into a reset, which on some
// systems discards an answer the client has not read yet.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/socket.h"
#include "relay/headers.h"

namespace pk::relay {

// How long the server waits on clients. None of these is fixed by the relay's protocol.
struct ServerTimings {
  std::chrono::milliseconds head_timeout{10'000};   // for the whole request head to arrive
  std::chrono::milliseconds io_timeout{60'000};     // one blocking read or write of a worker
  std::chrono::milliseconds linger_timeout{2'000};  // dropping what a client sends after its answer
  std::chrono::milliseconds accept_pause{100};      // no accepting when not even a spare descriptor is left
};

// A request head longer than this is answered 400.
inline constexpr std::size_t kMaxRequestHeadBytes = 64 * 1024;

// Any local user can open connections to the port without a token, so the server bounds what they
// can hold: at most this many connections whose head is still being read (a new one closes the
// oldest of them), and at most this many answered connections being closed.
inline constexpr std::size_t kMaxUnfinishedHeads = 128;
inline constexpr std::size_t kMaxLingering = 128;

enum class BodyFraming { kNone, kLength, kChunked };

// A parsed request head: the method and the raw target as they stood in the request line, the
// fields in arrival order with their values trimmed of optional white space.
struct RequestHead {
  std::string method;
  std::string target;
  int minor_version = 1;  // HTTP/1.0 or HTTP/1.1
  HeaderList headers;
  BodyFraming framing = BodyFraming::kNone;
  std::uint64_t content_length = 0;
  bool expect_continue = false;
};

// Parses the head (request line and fields, without the blank line that ends it; lines may end
// in CRLF or LF). The error text says what is wrong.
std::expected<RequestHead, std::string> parse_request_head(std::string_view head);

class HttpServer;

// One request handed to a worker. Dropping it closes the connection (after the answer, if any).
class Request {
 public:
  Request(Request&&) noexcept = default;
  Request& operator=(Request&&) noexcept = default;
  ~Request();

  const std::string& method() const { return head_.method; }
  const std::string& target() const { return head_.target; }
  const HeaderList& headers() const { return head_.headers; }

  // Reads the body, at most limit bytes of it; the rest is left unread. The interim answer
  // "100 Continue" goes out first when the request asked for it. The error text says why the
  // body could not be read (time-out, the client went away, bad chunked framing).
  std::expected<std::string, std::string> read_body(std::size_t limit);

  // The whole answer with a body of known length. False when sending failed.
  bool respond(int status, const HeaderList& headers, std::string_view body);

  // A streamed answer: the head now, with Content-Length when the length is given, else the
  // body chunked (close-delimited for an HTTP/1.0 client). Then write_body per piece, and
  // end_response when the body is complete, which also closes the connection; without
  // end_response the client sees the body end early. Each returns false once sending has failed.
  // The calls may come from another thread than the one that took the request, one at a time.
  bool start_response(int status, const HeaderList& headers, std::optional<std::uint64_t> length);
  bool write_body(std::string_view bytes);
  bool end_response();

  // Sizes the connection's send buffer for a long answer, so that a body written in many pieces
  // seldom waits on the client between them. False when the system refused the size.
  bool set_send_buffer(std::size_t bytes);

  // Every send waits for a client that does not read at most the server's io_timeout at a time,
  // not past this time (none unless set), and not at all once the server has stopped: a sending
  // thread is never held longer by a client that stopped reading.
  void set_send_deadline(std::chrono::steady_clock::time_point deadline) { send_deadline_ = deadline; }

 private:
  friend class HttpServer;
  Request(RequestHead head, platform::Socket socket, std::string buffered, std::weak_ptr<HttpServer> server);
  bool fill();  // reads more bytes from the client into buffered_
  std::expected<std::string, std::string> read_chunked(std::size_t limit);
  bool send(std::initializer_list<std::string_view> pieces);  // in one system call where it fits
  // The head of an answer; sets chunked_answer_ when the body goes chunked.
  std::string response_head(int status, const HeaderList& headers, std::optional<std::uint64_t> length);

  RequestHead head_;
  platform::Socket socket_;
  std::string buffered_;  // bytes read from the client but not yet used
  std::string read_error_;
  std::weak_ptr<HttpServer> server_;
  std::chrono::steady_clock::time_point send_deadline_ = std::chrono::steady_clock::time_point::max();
  bool continue_sent_ = false;
  bool send_failed_ = false;
  bool chunked_answer_ = false;
};

class HttpServer : public std::enable_shared_from_this<HttpServer> {
 public:
  // Listens on address ("127.0.0.1:0": the system picks the port) and starts the server thread.
  // The error is the system's text, or "нет порта" when the address has no IP port.
  static std::expected<std::shared_ptr<HttpServer>, std::string> listen(std::string_view address,
                                                                       ServerTimings timings = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  std::uint16_t port() const { return port_; }

  // Waits for the next request; an error once the server has stopped.
  std::expected<Request, std::string> next_request();

  // Stops taking connections; requests not yet taken are dropped, every waiting and later
  // next_request reports an error. Requests already taken may still be answered, as far as their
  // clients take the bytes without making a send wait: a waiting send fails.
  void stop();

  // How many complete requests wait for a worker.
  std::size_t queued_requests() const;

  // Whether stop() was called; any thread, without waiting.
  bool stopping() const { return stopping_.load(std::memory_order_relaxed); }

 private:
  friend class Request;
  struct Pending;  // a connection whose head is being read
  struct Closing;  // a connection after its answer
  HttpServer(platform::Listener listener, platform::WakePipe wake, platform::WakePipe stop_signal,
             ServerTimings timings);
  void run();
  void retire(platform::Socket socket);  // hands a finished connection back for its close
  void read_head(Pending& p, std::vector<Closing>& closing);
  void linger(std::vector<Closing>& closing, platform::Socket socket);
  void accept_waiting(std::vector<Pending>& pending);

  platform::Socket listener_;
  platform::UniqueFd reserve_;  // closed to accept and drop a connection when no descriptor is left
  std::chrono::steady_clock::time_point accept_paused_until_;
  std::uint16_t port_ = 0;
  platform::WakePipe wake_;
  platform::WakePipe stop_signal_;  // signalled by stop() and never drained: readable from then on
  ServerTimings timings_;
  std::thread thread_;

  mutable std::mutex mu_;
  std::deque<Request> queue_;
  // The workers waiting in next_request, each on a signal of its own, the one that began to wait
  // last at the back. A new request wakes that one: the worker that has just finished (its stack,
  // its client's state still warm in the processor's caches) serves the next request, rather than
  // the worker idle longest, and the others stay asleep.
  std::vector<std::condition_variable*> idle_workers_;
  std::vector<platform::Socket> retired_;
  bool stopped_ = false;
  std::atomic<bool> stopping_{false};  // stopped_, readable without the lock
};

}  // namespace pk::relay
