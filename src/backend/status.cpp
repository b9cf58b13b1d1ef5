/*
 * Turns what the back end sends into a Status and derives small facts from it. A fetch runs from
 * the HTTP exchange through read_status_answer to parse_status, or from the command's output
 * straight to parse_status, so both ways share one line reader. A refused or failed exchange ends
 * in the command, while an accepted answer is final even if no status was found in it. Each fetch
 * also rewrites the port_taken flag of the Backend it is given.
 */
#include "backend/status.h"

#include <charconv>

#include "backend/backend.h"
#include "backend/commands.h"
#include "core/log.h"
#include "core/strict_json.h"
#include "core/utf8.h"
#include "platform/port_probe.h"
#include "platform/socket.h"

namespace pk::backend {

namespace {

std::optional<Status> read_status_line(std::string_view line) {
  Status st;
  bool has_account = false, has_theme = false;
  Account account;
  Theme theme;
  json::Schema account_schema;
  account_schema.member("signedIn", account.signed_in).no_repeated_keys();
  json::Schema theme_schema;
  theme_schema.member("id", theme.id).member("icon", theme.icon).no_repeated_keys();
  json::Schema schema;
  schema.member("percent", st.percent)
      .member("done", st.done)
      .member("pending", st.pending)
      .member("failed", st.failed)
      .member("syncing", st.syncing)
      .member("paused", st.paused)
      .member("awaitingMe", st.awaiting_me)
      .member("errors", st.errors)
      .member("errorText", st.error_text)
      .member("analysisWaits", st.analysis_waits)
      .object("account", has_account, std::move(account_schema))
      .object("theme", has_theme, std::move(theme_schema))
      .no_repeated_keys();
  // A failed read drops the whole record, so values already stored in st never reach the caller.
  if (!json::read_object(line, schema)) return std::nullopt;
  // Copied only if the key held an object: an Account left at its default has signed_in false, and
  // signed_out would take it for a signed-out user.
  if (has_account) st.account = account;
  if (has_theme) st.theme = std::move(theme);
  return st;
}

// The first line of the whole answer, without its line end.
std::string_view first_line(std::string_view text) {
  std::string_view line = text.substr(0, text.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

// The longest value, -2147483648, has 11 characters, so 16 are enough and the conversion cannot
// fail. Code 2 gives "Some(2)".
std::string code_text(std::int32_t code) {
  char digits[16];
  const auto end = std::to_chars(digits, digits + sizeof digits, code).ptr;
  return "Some(" + std::string(digits, end) + ")";
}

}  // namespace

std::optional<Status> parse_status(std::string_view text) {
  while (!text.empty()) {
    const auto lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    // Without the npos test, npos + 1 would wrap to 0 and the loop would read the same last line
    // forever.
    text = lf == std::string_view::npos ? std::string_view{} : text.substr(lf + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = trim_white_space(line);
    if (!line.starts_with('{')) continue;
    // A line that begins with "{" but does not read is passed over, not fatal: from "note", "{bad"
    // and {"pending":3} on three lines the third is returned.
    if (auto st = read_status_line(line)) return st;
  }
  return std::nullopt;
}

std::int64_t status_error_count(const Status& status) {
  if (!status.errors) return 0;
  const nlohmann::json& e = *status.errors;
  if (e.is_array() || e.is_object()) return static_cast<std::int64_t>(e.size());
  // is_number_integer is true for unsigned values too, hence the second test; here only signed
  // ones are left, and -3 becomes 0.
  if (e.is_number_integer() && !e.is_number_unsigned()) return std::max<std::int64_t>(e.get<std::int64_t>(), 0);
  if (e.is_number_unsigned()) {
    const auto v = e.get<std::uint64_t>();
    // A value above INT64_MAX has no signed form and counts as 0.
    return v <= static_cast<std::uint64_t>(INT64_MAX) ? static_cast<std::int64_t>(v) : 0;
  }
  return 0;
}

bool signed_out(const Status& status) { return status.account && !status.account->signed_in; }

std::int64_t processed_count(const Status& status) {
  // Added as unsigned because signed overflow is undefined behaviour.
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(status.done) + static_cast<std::uint64_t>(status.failed));
}

// A negative count also passes here, unlike in idle_for_night_install, where -1 blocks the
// install.
bool nothing_pending(const Status& status) { return status.pending < 1; }

bool idle_for_night_install(const Status& status) { return status.pending == 0 && !status.syncing; }

// HTTP/1.0 with "Connection: close" lets the answer end when the connection does and rules out
// chunked encoding, so read_status_answer can take everything after the blank line as the body.
std::string status_request(std::uint16_t port, std::string_view shell_token) {
  return "GET /app/shell/status HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nX-Pelikord-Shell: " + std::string(shell_token) + "\r\nConnection: close\r\n\r\n";
}

std::expected<std::optional<Status>, std::string> read_status_answer(std::string_view answer) {
  if (answer.empty()) return std::unexpected("serve: пустой ответ");
  // Checked before any part of the answer is quoted in an error text, which fetch_status writes to
  // the log.
  if (!is_valid_utf8(answer)) return std::unexpected("serve: the answer is not valid UTF-8");
  const auto separator = answer.find("\r\n\r\n");
  if (separator == std::string_view::npos) return std::unexpected("serve: " + std::string(first_line(answer)));
  const std::string_view head = answer.substr(0, separator);
  const std::string_view status_line = head.substr(0, head.find("\r\n"));
  // The second whitespace-separated word of the status line.
  constexpr std::string_view kSpace = " \t";
  // "HTTP/1.0 200 OK" leaves " 200 OK", then "200 OK", then "200". The min calls turn npos into
  // the length, since substr throws on a start past the end; a line of one word thus gives an
  // empty code and is refused.
  std::string_view rest = status_line.substr(std::min(status_line.find_first_of(kSpace), status_line.size()));
  rest.remove_prefix(std::min(rest.find_first_not_of(kSpace), rest.size()));
  const std::string_view code = rest.substr(0, rest.find_first_of(kSpace));
  if (code != "200") return std::unexpected("serve: " + std::string(first_line(answer)));
  return parse_status(answer.substr(separator + 4));
}

std::optional<Status> fetch_status(const Backend& backend, bool backend_ready) {
  // The address is dereferenced even when the command will be used, so it must be set before any
  // call.
  const std::uint16_t port = backend.address->port();
  const bool taken = backend_ready && platform::loopback_port_held_outside_job(port);
  // Stored on every fetch, so a later one clears an earlier true; before the back end is ready the
  // port is not probed and the flag is false.
  backend.port_taken.store(taken);
  if (taken) {
    // Whoever answers there is not the back end: the token never goes to it.
    backend.log->write("status: " + port_taken_text(port) + " — беру командой");
  } else if (backend_ready) {
    const auto& t = backend.timings;
    std::string reason;
    auto answer = platform::exchange_with_loopback(
        port, status_request(port, backend.shell_token),
        {t.status_connect_timeout, t.status_io_timeout, t.status_total_timeout, kMaxStatusAnswerBytes});
    if (answer) {
      auto read = read_status_answer(*answer);
      // Returns even when the optional inside is empty: an accepted answer without a status does
      // not lead to the command.
      if (read) return *read;
      reason = read.error();
    } else {
      reason = answer.error().setting_timeout ? answer.error().text : "serve: " + answer.error().text;
    }
    backend.log->write("status: " + reason + " — беру командой");
  }
  // Reached when the back end is not ready, when the port is taken, or after a failed exchange.
  auto out = run_backend_command(backend, {"status", "--json"}, "tray", backend.timings.command_timeout, false);
  if (!out) {
    backend.log->write("status: " + out.error());
    return std::nullopt;
  }
  if (out->code != 0) {
    backend.log->write("status: код " + code_text(out->code));
    return std::nullopt;
  }
  return parse_status(out->stdout_text);
}

std::optional<Status> fetch_status(const Backend& backend, const backend::RunState& run) {
  return fetch_status(backend, run.backend_ready());
}

}  // namespace pk::backend
