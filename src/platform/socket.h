// TCP sockets on the loopback interface, as the relay's small HTTP server and its tests use them.
// Every descriptor made here is close-on-exec, so back-end children never inherit a listener or a
// connection. Writes never raise SIGPIPE: a peer that went away is a failed write.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/unique_fd.h"

namespace pk::platform {

// Owns one socket or pipe descriptor and closes it when destroyed.
class Socket : public UniqueFd {
 public:
  using UniqueFd::UniqueFd;
  int fd() const { return get(); }
};

// A listening socket and the port the system gave it (0 when the bound address is not an IP
// address with a port).
struct Listener {
  Socket socket;
  std::uint16_t port = 0;
};

// Resolves "host:port" (numeric host only, no name look-up) and listens on the first address
// that can be bound, non-blocking. The error is the system's text.
std::expected<Listener, std::string> listen_tcp(std::string_view host_port);

// Accepts one waiting connection, non-blocking; an invalid Socket when none is waiting or the
// accept failed. out_of_descriptors, when given, tells whether it failed because this process or
// the system has no descriptor left (the connection then still waits).
Socket accept_connection(const Socket& listener, bool* out_of_descriptors = nullptr);

// One descriptor held in reserve (on /dev/null), so that a server out of descriptors can still
// accept a waiting connection and close it instead of seeing it wait for ever.
UniqueFd reserve_descriptor();

// Uses the reserve to take the oldest waiting connection off the listener and close it at once,
// then takes the reserve again. False when the reserve was missing or could not be taken back.
bool drop_waiting_connection(const Socket& listener, UniqueFd& reserve);

// Connects to 127.0.0.1 on the port (blocking); the error is the system's text (for tests).
std::expected<Socket, std::string> connect_loopback(std::uint16_t port);

// Connects to 127.0.0.1 on the port, waiting at most the time-out; the socket is left blocking.
// The error is the system's text ("Connection timed out" when the time ran out).
std::expected<Socket, std::string> connect_loopback_within(std::uint16_t port, std::chrono::milliseconds timeout);

// Why a loopback exchange failed: opening the connection, writing or reading (the system's text,
// "timed out" for a read or write that waited too long), or setting the time-outs
// (setting_timeout, the system's text).
struct ExchangeError {
  bool setting_timeout = false;
  std::string text;
};

// How long and how much one loopback exchange may take: connecting, each read or write, the whole
// exchange from the connect on, and the answer's size.
struct ExchangeLimits {
  std::chrono::milliseconds connect_timeout;
  std::chrono::milliseconds io_timeout;
  std::chrono::milliseconds total_timeout;
  std::size_t max_bytes;
};

// One request to a local server that answers and closes: connects to 127.0.0.1:port, sends the
// bytes and reads until the peer closes, within the limits: a peer that trickles fails with "timed
// out" once the total has passed, one that sends more than max_bytes with "the answer is larger
// than <n> bytes" as soon as it does. Gives every byte read; the caller decides what they mean.
std::expected<std::string, ExchangeError> exchange_with_loopback(std::uint16_t port, std::string_view request,
                                                                 const ExchangeLimits& limits);

// Switches a socket between blocking and non-blocking mode.
bool set_blocking(const Socket& s, bool blocking);

// Bounds how long one blocking read or write may wait (0 = forever).
bool set_io_timeout(const Socket& s, std::chrono::milliseconds timeout);

// Sends each write at once instead of holding small ones back until the peer has acknowledged
// earlier data (TCP_NODELAY), for a server that writes whole answers.
bool set_no_delay(const Socket& s);

// Sizes the socket's send buffer (the system doubles the value for its bookkeeping and caps it at
// its own maximum), for a writer whose pieces should rarely wait on the peer.
bool set_send_buffer(const Socket& s, std::size_t bytes);

// What one read gave: bytes (count > 0), the peer's end of stream (count 0), no data yet on a
// non-blocking socket (would_block), or a failure (error, with the system's text; a time-out
// of set_io_timeout is a failure too).
struct ReadResult {
  std::size_t count = 0;
  bool would_block = false;
  bool failed = false;
  std::string error;
};
ReadResult read_some(const Socket& s, char* buffer, std::size_t capacity);

// Writes all bytes (waiting on a blocking socket); false when the peer is gone, the time-out ran
// out or the socket would block.
bool write_all(const Socket& s, std::string_view bytes);

// Writes what the socket takes now; the count written, or nothing on failure (0 = would block).
std::expected<std::size_t, std::string> write_some(const Socket& s, std::string_view bytes);

// How long write_all_within waits for the peer to make room: at most idle_timeout for each wait,
// never past the deadline, and not at all once cancel_fd (a descriptor; negative: none) is
// readable.
struct WriteLimits {
  std::chrono::milliseconds idle_timeout = std::chrono::milliseconds::max();
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
  int cancel_fd = -1;
};

// Writes the pieces in order, as many at a time as one system call takes, whatever the socket's
// blocking mode. While the socket's buffer is full it waits as the limits allow, so a thread
// that writes to a peer which stopped reading can be called off. False when the peer is gone or
// the waiting ran out; how much was written is then unknown.
bool write_all_within(const Socket& s, std::span<const std::string_view> pieces, const WriteLimits& limits);

// Ends the sending direction; the peer reads end of stream, reading stays possible.
void shutdown_write(const Socket& s);

// A self-pipe to wake a thread waiting in wait_for_events: the read end and the write end,
// both non-blocking.
struct WakePipe {
  Socket read_end;
  Socket write_end;
};
std::expected<WakePipe, std::string> make_wake_pipe();
void signal_wake_pipe(const WakePipe& pipe);
void drain_wake_pipe(const WakePipe& pipe);

// One descriptor to wait on and, after the wait, whether it is ready (readable, or closed or
// failed, which a read then reports).
struct PollItem {
  int fd = -1;
  bool want_read = true;
  bool want_write = false;
  bool ready = false;
};

// Waits until one item is ready or the time-out runs out (negative: no time-out).
void wait_for_events(std::vector<PollItem>& items, std::chrono::milliseconds timeout);

}  // namespace pk::platform
