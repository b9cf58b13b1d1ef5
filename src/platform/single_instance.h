// One running copy per user. The first copy listens on a Unix socket named after the application
// identifier; a later launch connects, hands over its arguments and working folder, and ends.
// Both sides check the other's user id (SO_PEERCRED): no other user can hand links in, and a
// launch never hands its links to a copy that another user runs.
//
// The socket lives in $XDG_RUNTIME_DIR, or in a private folder of the user's own when that is not
// set. A lock file beside it makes "is a copy running, else become it" one step, so two launches
// at the same moment never both become first (when the lock file cannot be opened, the socket alone
// decides); a socket file left by a copy that crashed is replaced.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/unique_fd.h"

namespace pk::platform {

// What a second launch hands to the running copy.
struct InstanceMessage {
  std::vector<std::string> args;  // the whole command line, the program path first
  std::string working_dir;
};

bool operator==(const InstanceMessage& a, const InstanceMessage& b);

// Where one identifier's socket and lock file are.
struct InstancePaths {
  std::filesystem::path folder;
  std::filesystem::path socket;  // <folder>/<identifier>.sock
  std::filesystem::path lock;    // <folder>/<identifier>.lock
};

// The paths for the identifier: the folder is $XDG_RUNTIME_DIR when it is set to an absolute path;
// else <$TMPDIR or /tmp>/<identifier>-<uid>, created with mode 0700 when missing and refused unless
// it is a real folder (not a link) of this user that no one else may enter. The error text when the
// folder is refused or the socket path is too long for a Unix socket.
std::expected<InstancePaths, std::string> instance_paths(
    const std::string& identifier, const std::function<std::optional<std::string>(const std::string&)>& get_env);

// Called on the listener's own thread: with each message a second launch handed over, and with a
// short English text when connections were refused or broken. Those come in bursts (a peer that
// churns connections makes thousands a second), so a burst is told once: its first problem at
// once, and, when more followed, "and <n> more refused or broken hand-overs in the same burst"
// when it ends (kInstanceProblemQuiet without a problem, at most kInstanceBurstLength after it
// began, or when the listener stops).
using InstanceMessageHandler = std::function<void(InstanceMessage)>;
using InstanceProblemHandler = std::function<void(std::string)>;

// The first copy's end of the socket: a thread that serves every connection at once, each with a
// deadline of its own, so a peer that sends slowly or not at all never holds up another launch.
// Destroying it stops the thread and removes the socket file (when it is still this listener's).
inline constexpr std::chrono::milliseconds kInstanceProblemQuiet{2000};
inline constexpr std::chrono::milliseconds kInstanceBurstLength{60000};

class InstanceListener {
 public:
  InstanceListener(UniqueFd listen_fd, std::filesystem::path socket, InstanceMessageHandler on_message,
                   InstanceProblemHandler on_problem);
  ~InstanceListener();
  InstanceListener(const InstanceListener&) = delete;
  InstanceListener& operator=(const InstanceListener&) = delete;

  const std::filesystem::path& socket_path() const { return socket_; }

 private:
  struct Connection;
  void run();
  void take_connections(std::vector<Connection>& open);
  bool read_from(Connection& c);  // false once the connection is done with
  // A refused or broken connection: told at once when no burst is open, else counted.
  void problem(std::string text);
  // Ends the open burst when it is due (or when `now` is nothing: at once), telling how many
  // problems followed its first.
  void end_burst(std::optional<std::chrono::steady_clock::time_point> now);
  // When the open burst is due to end; nothing without one that has problems to tell.
  std::optional<std::chrono::steady_clock::time_point> burst_due() const;

  UniqueFd listen_fd_;
  UniqueFd stop_fd_;
  std::atomic<bool> stopping_{false};
  std::filesystem::path socket_;
  // The socket file this listener made (its device and inode), so that only that one is removed.
  std::uint64_t dev_ = 0;
  std::uint64_t ino_ = 0;
  InstanceMessageHandler on_message_;
  InstanceProblemHandler on_problem_;
  // The open burst of problems (the listener's thread alone uses these).
  bool burst_open_ = false;
  std::chrono::steady_clock::time_point burst_began_, last_problem_;
  std::size_t problems_held_ = 0;
  std::thread thread_;
};

enum class ClaimOutcome {
  kFirst,       // no copy ran: this process listens now
  kHandedOver,  // a running copy took the message: this process should end with code 0
};

struct InstanceClaim {
  ClaimOutcome outcome;
  std::unique_ptr<InstanceListener> listener;  // kFirst only; keep it for the whole run
};

struct ClaimError {
  bool copy_running;  // a copy answers on the socket but did not take the message
  std::string text;
};

// Becomes the first copy or hands `mine` to the running one, under the lock file.
std::expected<InstanceClaim, ClaimError> claim_single_instance(const InstancePaths& paths,
                                                               const InstanceMessage& mine,
                                                               InstanceMessageHandler on_message,
                                                               InstanceProblemHandler on_problem);

// Connects to the socket and hands the message over; refuses a listener of another user. The
// error text when nothing listens, the listener is another user's, or it did not confirm (for
// tests; the program hands over through claim_single_instance).
std::expected<void, std::string> hand_over_to_running_copy(const std::filesystem::path& socket,
                                                           const InstanceMessage& message);

}  // namespace pk::platform
