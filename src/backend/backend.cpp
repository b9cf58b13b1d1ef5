/*
 * Prepares and starts the back end's child processes from one shared Backend.
 * build_backend_command checks that the program files exist, then puts together arguments,
 * environment and log file; spawn_backend_child starts the finished command unless shutdown has
 * begun. The port lives in a BackendAddress with its own lock and is read each time an environment
 * is built, so a move by move_port_if_taken reaches only commands built after it.
 */
#include "backend/backend.h"

#include "platform/environment.h"
#include "platform/files.h"
#include "platform/port_probe.h"

namespace pk::backend {

namespace {

// Folds only the ASCII letters A to Z, independent of the locale; all other bytes must match
// exactly.
bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

// Returns null for a name that is not in the list; make_backend fills it with "serve", "worker"
// and "ollama".
std::shared_ptr<BackendComponent> Backend::component(std::string_view name) const {
  for (const auto& c : components)
    if (c->name == name) return c;
  return nullptr;
}

std::shared_ptr<Backend> make_backend(BackendSetup setup) {
  auto b = std::make_shared<Backend>(setup.clock ? *setup.clock : platform::system_wait_clock());
  b->php_exe = setup.resource_dir / "php" / "php";
  b->app_dir = setup.resource_dir / "app";
  b->layout = std::move(setup.layout);
  // The layout must already be in place here, because the default log is made from it.
  b->log = setup.log ? std::move(setup.log) : make_log(b->layout);
  b->system_lang = std::move(setup.system_lang);
  b->shell_token = std::move(setup.shell_token);
  for (const char* name : {"serve", "worker", "ollama"}) b->components.push_back(std::make_shared<BackendComponent>(name));
  b->net_relay = std::move(setup.net_relay);
  b->proxy = std::move(setup.proxy);
  // A given address is shared with the caller, so both see later port moves; setup.port then goes
  // unused.
  b->address = setup.address ? setup.address : std::make_shared<BackendAddress>(setup.port);
  b->timings = setup.timings;
  return b;
}

// One proxy variable of the user's own, in any letter case (https_proxy counts) and with any
// value, even an empty one, means that nothing is added. Otherwise all three are set, replacing a
// NO_PROXY the child environment may already hold.
void add_proxy_variables(const std::optional<SystemProxy>& proxy, const Environment& shell_env, Environment& child_env) {
  if (!proxy) return;
  for (const auto& [name, value] : shell_env)
    for (const char* own : {"HTTPS_PROXY", "HTTP_PROXY", "ALL_PROXY"})
      if (equals_ignoring_case(name, own)) return;
  child_env["HTTPS_PROXY"] = proxy->url;
  child_env["HTTP_PROXY"] = proxy->url;
  child_env["NO_PROXY"] = proxy->bypass;
}

Environment backend_environment(const Backend& backend, const Environment& shell_env, const std::string& system_lang) {
  Environment env;
  // Inherited PELIKORD_ variables are dropped, so the child sees only those set below. Without a
  // relay, for instance, PELIKORD_NET_RELAY is absent even if the shell's own environment had it.
  for (const auto& [name, value] : shell_env)
    if (!name.starts_with("PELIKORD_")) env.emplace(name, value);
  env["PELIKORD_SYSTEM_LANG"] = system_lang;
  env["PELIKORD_DATA_DIR"] = backend.layout.root().string();
  env["PELIKORD_LOCAL"] = "1";
  env["PELIKORD_BIND"] = "127.0.0.1";
  env["PELIKORD_PORT"] = std::to_string(backend.address->port());
  env["PELIKORD_SHELL_TOKEN"] = backend.shell_token;
  if (backend.net_relay) env["PELIKORD_NET_RELAY"] = *backend.net_relay;
  add_proxy_variables(backend.proxy, shell_env, env);
  return env;
}

// PHP takes its own options only before the script, so the order counts. With php_exe
// /opt/p/php/php, app_dir /opt/p/app and the argument "serve" the list is: -d,
// extension_dir=/opt/p/php/ext, /opt/p/app/bin/pelikord, serve. The program itself is not in it.
std::vector<std::string> backend_arguments(const Backend& backend, const std::vector<std::string>& args) {
  std::vector<std::string> out;
  if (backend.php_exe.has_parent_path()) {
    out.push_back("-d");
    out.push_back("extension_dir=" + (backend.php_exe.parent_path() / "ext").string());
  }
  out.push_back((backend.app_dir / "bin" / "pelikord").string());
  out.insert(out.end(), args.begin(), args.end());
  return out;
}

std::uint16_t BackendAddress::port() const {
  std::lock_guard lock(mutex_);
  return port_;
}

std::vector<std::uint16_t> BackendAddress::former_ports() const {
  std::lock_guard lock(mutex_);
  return former_;
}

// Moving to the current port changes nothing. Former ports are kept in order and never removed, so
// going from 8000 to 8001 and back leaves 8000 and 8001 in the list, with 8000 current again.
void BackendAddress::move_to(std::uint16_t port) {
  std::lock_guard lock(mutex_);
  if (port == port_) return;
  former_.push_back(port_);
  port_ = port;
}

std::string port_taken_text(std::uint16_t port) { return "порт " + std::to_string(port) + " занят чужим процессом"; }

// False has two meanings: the port is not held by an outside process, or it is but no free one was
// found. Either way the address stays as it was.
bool move_port_if_taken(Backend& b) {
  const std::uint16_t old_port = b.address->port();
  if (!platform::loopback_port_held_outside_job(old_port)) return false;
  const auto next = platform::free_loopback_port();
  if (!next) {
    b.log->write("serve: " + port_taken_text(old_port) + ", другого порта нет: " + next.error());
    return false;
  }
  // The address changes before the callback runs, so a callback that reads it gets the new port.
  b.address->move_to(*next);
  b.log->write("serve: " + port_taken_text(old_port) + " — перехожу на порт " + std::to_string(*next));
  if (b.on_port_moved) b.on_port_moved(*next);
  return true;
}

std::filesystem::path backend_log_path(const Backend& backend, std::string_view log_tag) {
  return backend.layout.child_log(log_tag);
}

// Sends both output streams to the same log. The command is touched only once both descriptors
// exist, so a failure leaves it unchanged.
std::expected<void, std::string> attach_log_file(platform::ChildCommand& command, const std::filesystem::path& log) {
  auto out = platform::open_for_append(log);
  if (!out) return std::unexpected(out.error());
  auto err = platform::duplicate_descriptor(*out);
  if (!err) return std::unexpected(err.error());
  command.stdout_fd = std::move(*out);
  command.stdout_pipe = false;
  command.stderr_fd = std::move(*err);
  return {};
}

// Tests by opening each log in the same way attach_log_file does, and reports the first that fails
// as "path: reason".
std::optional<std::string> unwritable_start_log(const Backend& backend) {
  for (const char* tag : {"migrate", "serve", "worker"}) {
    const std::filesystem::path log = backend_log_path(backend, tag);
    if (auto opened = platform::open_for_append(log); !opened) return log.string() + ": " + opened.error();
  }
  return std::nullopt;
}

std::optional<std::string> missing_backend_text(const Backend& backend) {
  // The error codes keep the checks from throwing; a path that cannot be examined counts as
  // missing.
  std::error_code ec1, ec2;
  const bool php = std::filesystem::exists(backend.php_exe, ec1);
  const bool app = std::filesystem::is_directory(backend.app_dir, ec2);
  if (php && app) return std::nullopt;
  std::string text = "рядом с программой нет бэкенда:";
  if (!php) text += " не найден php/php (" + backend.php_exe.string() + ")";
  if (!php && !app) text += ",";
  if (!app) text += " не найдена папка app/ (" + backend.app_dir.string() + ")";
  return text;
}

std::expected<platform::ChildCommand, std::string> build_backend_command(const Backend& backend,
                                                                         const std::vector<std::string>& args,
                                                                         std::string_view log_tag) {
  // Checked first, so that an incomplete installation is reported by the missing paths and no log
  // is opened for it.
  if (auto missing = missing_backend_text(backend)) return std::unexpected(*missing);
  platform::ChildCommand c;
  c.program = backend.php_exe;
  c.args = backend_arguments(backend, args);
  c.cwd = backend.app_dir;
  c.env = backend_environment(backend, platform::environment_snapshot(), backend.system_lang);
  if (auto attached = attach_log_file(c, backend_log_path(backend, log_tag)); !attached)
    return std::unexpected(attached.error());
  return c;
}

std::expected<platform::SpawnedChild, ChildStartError> spawn_backend_child(const Backend& backend,
                                                                           platform::ChildCommand command) {
  // The gate is held across both the flag check and the spawn, so starts made here run one at a
  // time, and code that sets the flag while holding the gate cannot slip in between.
  std::lock_guard gate(backend.start_gate);
  if (backend.shutting_down.load())
    return std::unexpected(ChildStartError{.stopping = true, .text = std::string(kBackendStoppingText)});
  auto spawned = platform::spawn_in_job(std::move(command));
  if (!spawned) return std::unexpected(ChildStartError{.text = std::move(spawned.error())});
  return std::move(*spawned);
}

// For commands whose environment was put together elsewhere. Whether the user has a proxy of their
// own is judged by this process's environment, not by what command.env already contains.
void proxy_env_for_children(const Backend& backend, platform::ChildCommand& command) {
  add_proxy_variables(backend.proxy, platform::environment_snapshot(), command.env);
}

}  // namespace pk::backend
