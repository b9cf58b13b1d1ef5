/*
 * Turns stage texts and migration counts into one-line JavaScript calls and evaluates them in the
 * main window. The script builders touch no window, so their output can be checked as plain text;
 * the report functions wrap them and return early on a null window. For errors the script runs
 * first and the window is shown after it.
 */
#include "backend/start_page.h"

#include <algorithm>

#include "core/i18n.h"

namespace pk::backend {

namespace {

// A JSON string; invalid UTF-8 is replaced rather than refused, so a stage text always arrives.
std::string json_string(std::string_view text) {
  return nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::string stage_script(std::string_view text, std::string_view kind) {
  return "window.pkStage && window.pkStage(" + json_string(text) + ", " + json_string(kind) + ");";
}

std::string stage_script_with_retry(std::string_view text, std::string_view retry_label) {
  return "window.pkStage && window.pkStage(" + json_string(text) + ", " + json_string(kStageError) + ", " +
         json_string(retry_label) + ");";
}

std::string work_script(const nlohmann::json& value) {
  return "window.pkWork && window.pkWork(" +
         value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + ");";
}

nlohmann::json migration_progress(std::uint32_t done, std::uint32_t total) {
  // Added in 64 bits, so done = 4294967295 cannot wrap to step 0. The cap turns 12 done of 12 into
  // step 12, not 13.
  const std::uint64_t step = std::min<std::uint64_t>(std::uint64_t{done} + 1, total);
  // nlohmann::json keeps object keys sorted: done, label, note, title, total.
  return nlohmann::json{
      {"title", translate("Обновляю базу")},
      {"note", translate("Pelikord готовит ваши данные к новой версии. Не закрывайте приложение — обычно это "
                         "минута-другая.")},
      {"done", done},
      {"total", total},
      {"label", translate_with("шаг {i} из {n}", {{"i", std::to_string(step)}, {"n", std::to_string(total)}})},
  };
}

void report_stage(desktop::MainWindow* window, std::string_view text, std::string_view kind) {
  if (window == nullptr) return;
  window->run_script(stage_script(text, kind));
  // A work stage leaves a hidden window hidden.
  if (kind == kStageError) window->show();
}

void report_stage_with_retry(desktop::MainWindow* window, std::string_view text, std::string_view retry_label) {
  if (window == nullptr) return;
  window->run_script(stage_script_with_retry(text, retry_label));
  window->show();
}

void report_work(desktop::MainWindow* window, const nlohmann::json& value) {
  if (window == nullptr) return;
  window->run_script(work_script(value));
}

void show_migration_progress(desktop::MainWindow* window, std::uint32_t done, std::uint32_t total) {
  report_work(window, migration_progress(done, total));
}

}  // namespace pk::backend
