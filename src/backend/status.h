// The back end's status: the record it reports its progress in, the reader that finds it in an
// answer or a command's output, the values the tray derives from it, and the one fetch per
// status-loop cycle (HTTP once the back end is ready, else or after a failed exchange the
// back-end command "status --json").
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "backend/run_state.h"


namespace pk::backend {

struct Backend;

struct Account {
  bool signed_in = false;  // "signedIn"
  bool operator==(const Account&) const = default;
};

// The holiday theme: its name (the label of the holiday icon) and the path of its tray icon.
struct Theme {
  std::string id;
  std::optional<std::string> icon;
  bool operator==(const Theme&) const = default;
};

// Every member may be absent and then keeps the value below.
struct Status {
  std::int64_t percent = 0;  // share of the mail analysed
  std::int64_t done = 0;     // items analysed
  std::int64_t pending = 0;  // items waiting for analysis
  std::int64_t failed = 0;   // items whose analysis failed
  bool syncing = false;      // fetching mail
  bool paused = false;       // fetching paused by the user
  std::int64_t awaiting_me = 0;                // "awaitingMe": items awaiting the user
  std::optional<nlohmann::json> errors;        // problems that need the user; only counted
  std::optional<std::string> error_text;       // "errorText"
  std::optional<std::string> analysis_waits;   // "analysisWaits": "quiet", "memory", "budget", …
  std::optional<Account> account;
  std::optional<Theme> theme;
  bool operator==(const Status&) const = default;
};

// The first line of the text (split at LF, one CR before it dropped, trimmed) that begins with "{"
// and is one status object with nothing after it. A line is unreadable when a count is not an
// integer of 64 bits, a flag not true or false, a text member neither text nor null, account or
// theme neither an object nor null, the theme's id not text, or when any key (known or not)
// occurs twice in one of the objects read. Nothing when no line reads.
std::optional<Status> parse_status(std::string_view text);

// The number of problems: elements of an array, members of an object, an integer from 1 up taken
// as it is; 0 for anything else (absent, null, bool, text, a negative or fractional number).
std::int64_t status_error_count(const Status& status);
// The status names an account that is not signed in (an absent account is not signed out).
bool signed_out(const Status& status);
// done + failed, wrapping on overflow.
std::int64_t processed_count(const Status& status);
bool nothing_pending(const Status& status);
// The back end is idle enough for an install at night: pending exactly 0 and not fetching mail.
bool idle_for_night_install(const Status& status);

// The exact request bytes of GET /app/shell/status with the shell token.
std::string status_request(std::uint16_t port, std::string_view shell_token);

// The most the status answer may hold; a longer one is a failed request.
inline constexpr std::size_t kMaxStatusAnswerBytes = 4 * 1024 * 1024;

// Reads the bytes of the HTTP answer: the status of an accepted answer's body (nothing when the
// body holds none), or the reason the answer is not accepted ("serve: …").
std::expected<std::optional<Status>, std::string> read_status_answer(std::string_view answer);

// One attempt to get the status. With backend_ready, asks the back end over HTTP first; a failed
// exchange logs "status: <reason> — беру командой" and falls back to the command, which is also
// the only way before the back end is ready. A failed command logs "status: <error>" or
// "status: код Some(<code>)". A status that cannot be read from an accepted answer or a
// successful command is no status and logs nothing. Blocks for up to the connect time-out plus
// the command's time-out; never call it on the main thread. Records in Backend::port_taken whether
// a process that is not the program's holds the port (and then sends it nothing).
std::optional<Status> fetch_status(const Backend& backend, bool backend_ready);
// The same, ready once the run state says the back end is.
std::optional<Status> fetch_status(const Backend& backend, const backend::RunState& run);

}  // namespace pk::backend
