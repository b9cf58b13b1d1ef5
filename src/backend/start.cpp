#include "backend/start.h"

#include <system_error>
#include <thread>

#include "backend/migrate.h"
#include "backend/start_page.h"
#include "backend/supervise.h"
#include "config/identity.h"
#include "core/data_layout.h"
#include "core/deep_link.h"
#include "core/i18n.h"
#include "core/log.h"
#include "core/panic.h"
#include "core/prefs.h"
#include "core/thread.h"
#include "core/url.h"
#include "platform/port_probe.h"
#include "core/version.h"
#include "platform/environment.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/shutdown_watch.h"

namespace pk::backend {

namespace fs = std::filesystem;

namespace {

// A thread whose handle is dropped at once.
void start_detached(const std::string& name, std::function<void()> body) { spawn_thread(name, std::move(body)).detach(); }

void start_supervisors(const std::shared_ptr<Backend>& backend, bool ollama) {
  for (const auto& component : backend->components) {
    if ((component->name == "ollama") != ollama) continue;
    if (ollama)
      start_detached("ollama", [component, backend] { supervise_ollama(component, backend); });
    else
      start_detached(component->name, [component, backend] { supervise_component(component, backend); });
  }
}

struct MigrationOutcome {
  std::optional<std::string> error;  // the error text of a failed migration
  bool quit_asked = false;           // a quit was asked for while it ran
};

// The database step: the run state says "migrating" from before the first look at the migrations
// until the progress thread has been told to end.
MigrationOutcome migration_step(backend::RunState& run, Backend& b, desktop::MainWindow* window) {
  const bool up_to_date = database_up_to_date(b.app_dir, b.layout, config::kVersion);
  report_stage(window, translate("Готовлю базу…"), kStageWork);
  run.begin_migration();
  MigrationProgress progress;
  std::thread progress_thread = spawn_thread("migrate-progress", [&run, window, &progress, &b] {
    migration_progress_loop(run, window, b.timings.migration_progress, progress);
  });
  MigrationOutcome outcome;
  if (auto migrated = migrate_database(b, window, progress, up_to_date); !migrated) outcome.error = migrated.error();
  outcome.quit_asked = run.end_migration();
  progress_thread.join();
  // The last step stays on the start page for a moment before the next stage replaces it.
  if (progress.get()) std::this_thread::sleep_for(b.timings.migration_end_pause);
  return outcome;
}

// A retry must not leave the user waiting on the same silent server: the running `serve` is
// ended (its tree, under its slot's lock, so the pid cannot have passed to another process), and
// its supervisor, finding the restart request, starts it again at once.
void restart_silent_serve(Backend& b) {
  restart_serve(b);
  const auto serve = b.component("serve");
  if (!serve) return;
  std::lock_guard slot(serve->slot_mutex);
  if (serve->slot) platform::kill_process_tree(*serve->slot);
}

// Waits for the back end's port, offering the retry on the start page once the first wait has
// passed. False when the back end is stopped meanwhile.
bool wait_for_backend(backend::RunState& run, Backend& b, desktop::MainWindow* window, const StartHooks& hooks) {
  const BackendTimings& t = b.timings;
  if (wait_for_current_port(b, t.port_wait)) return true;
  if (b.shutting_down.load()) return false;
  b.log->write("serve: порт не ответил за 30 с");
  if (const std::uint16_t port = b.address->port(); platform::loopback_port_held_outside_job(port))
    b.log->write("serve: " + port_taken_text(port));
  report_stage_with_retry(window,
                                 translate("Страница Pelikord не отвечает. Нажмите «Попробовать снова» или "
                                           "перезапустите приложение; если не поможет — «Справка → Сообщить о "
                                           "проблеме»."),
                                 translate("Попробовать снова"));
  if (hooks.set_tray_status) hooks.set_tray_status("Не отвечает — откройте Pelikord");
  for (;;) {
    if (b.shutting_down.load()) return false;
    if (run.take_retry()) {
      b.log->write("serve: «Повторить» — перезапускаю");
      report_stage(window, translate("Запускаю…"), kStageWork);
      restart_silent_serve(b);
    }
    if (wait_for_current_port(b, t.port_rewait)) break;
  }
  b.log->write("serve: порт ответил позже");
  return true;
}

// A start that cannot go on: the cause to the log, "Не запустился" to the tray (as written: the
// tray puts it in the language of the moment, now and after a change) and the error stage.
void end_failed_start(const Backend& b, desktop::MainWindow* window, const StartHooks& hooks,
                      const std::string& log_line, const std::string& stage_text) {
  b.log->write(log_line);
  if (hooks.set_tray_status) hooks.set_tray_status("Не запустился");
  report_stage(window, stage_text, kStageError);
}

// Loads the route into the window without the leave hook and without showing it.
void load_hidden(const Backend& b, desktop::MainWindow* window, const std::string& route) {
  const std::optional<std::string> target = backend_route_url(b.address->port(), route);
  if (!target || window == nullptr) return;
  window->navigate(*target);
}

// The script that PELIKORD_DESKTOP_SELFTEST_JS names, run in the window after the delay.
void run_selftest_script(const Backend& b, desktop::MainWindow* window) {
  const auto file = platform::get_env("PELIKORD_DESKTOP_SELFTEST_JS");
  if (!file) return;
  const auto script = platform::read_data_file(*file, 4 * 1024 * 1024);
  if (!script) return;
  std::this_thread::sleep_for(b.timings.selftest_delay);
  if (window == nullptr) return;
  b.log->write("selftest: выполняю скрипт");
  window->run_script(*script);
}

}  // namespace

std::optional<std::string> whats_new_route(const std::optional<std::string>& stored, std::string_view running,
                                           bool no_database_yet) {
  if (!stored) return no_database_yet ? std::nullopt : std::optional<std::string>("/app/whats-new");
  if (*stored == running || !is_newer_version(*stored, running)) return std::nullopt;
  // The stored version is the preferences file's text: encoded, it stays one query value.
  return "/app/whats-new?from=" + form_urlencode(*stored);
}

void start_backend(BackendStart start) {
  platform::start_shutdown_watch();
  backend::RunState& run = *start.run;
  Backend& b = *start.backend;
  desktop::MainWindow* window = start.window.get();
  const StartHooks& hooks = start.hooks;

  start_supervisors(start.backend, true);
  std::error_code ec;
  fs::remove(b.layout.worker_stop(), ec);

  // The children write to the log folder; where it takes none of their files nothing can start,
  // and the start page says so instead of waiting on a back end that never comes.
  if (const std::optional<std::string> unwritable = unwritable_start_log(b)) {
    end_failed_start(b, window, hooks, "log: " + *unwritable,
                     translate("Pelikord не запустился: не получилось писать журналы в папку данных. Проверьте "
                               "место на диске и права на папку и перезапустите приложение; если не поможет — "
                               "«Справка → Сообщить о проблеме»."));
    return;
  }

  // Without php/php or app/ beside the program no command can run: a restart cannot help, and the
  // start page says what is missing where instead of blaming the database.
  if (const std::optional<std::string> missing = missing_backend_text(b)) {
    end_failed_start(b, window, hooks, "start: " + *missing,
                     translate_with("Pelikord не запустился: рядом с программой нет бэкенда (нужны php/php и папка "
                                    "app/ в папке {p}). Установите Pelikord заново; если не поможет — «Справка → "
                                    "Сообщить о проблеме».",
                                    {{"p", b.app_dir.parent_path().string()}}));
    return;
  }

  const MigrationOutcome migration = migration_step(run, b, window);
  if (migration.quit_asked) {
    if (hooks.request_quit) hooks.request_quit();
    return;
  }
  if (migration.error) {
    end_failed_start(b, window, hooks, *migration.error,
                     translate("Pelikord не запустился: не получилось подготовить базу. Перезапустите "
                               "приложение; если не поможет — «Справка → Сообщить о проблеме»."));
    return;
  }

  report_stage(window, translate("Запускаю…"), kStageWork);
  start_supervisors(start.backend, false);
  if (!wait_for_backend(run, b, window, hooks)) return;
  if (hooks.backend_answers) hooks.backend_answers();

  report_stage(window, translate("Открываю…"), kStageWork);
  const std::string running = config::kVersion;
  const std::optional<std::string> stored = prefs_file_snapshot(*start.prefs).last_seen_version;
  if (stored != running)  // a failed save leaves the decision as it is
    (void)update_prefs(*start.prefs, [&](PrefsFile& file) { file.last_seen_version = running; });
  const std::optional<std::string> whats_new = whats_new_route(stored, running, start.no_database_yet);

  // The switch to the back end's pages: a route offered until it begins is the first page (unless
  // the what's-new page comes first: the route then stays pending); one offered while the first
  // page is being asked for is opened right after it, so the latest route always wins.
  if (whats_new) b.log->write("whats-new: показываю");
  const std::optional<std::string> pending = run.begin_switch(whats_new.has_value());
  const std::string route = whats_new ? *whats_new : pending.value_or("/");
  if (start.start_hidden && !run.window_shown())
    load_hidden(b, window, route);
  else if (hooks.open_page)
    hooks.open_page(route);
  while (const std::optional<std::string> later = run.end_switch())
    if (hooks.open_page) hooks.open_page(*later);
  b.log->write("ready");

  start_detached("lifecycle", [crash_flag = start.crash_flag, opened = whats_new.has_value(), backend = start.backend,
                               loop = hooks.status_loop] { report_lifecycle_events(crash_flag, opened, backend, loop); });
  if (hooks.notification_loop) start_detached("notify", hooks.notification_loop);

  if (start.isolated) {
    if (hooks.dump_menus) hooks.dump_menus();
    run_selftest_script(b, window);
  }
}

}  // namespace pk::backend
