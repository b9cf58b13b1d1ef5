// The start page's hooks: short scripts evaluated in the main window that call window.pkStage,
// window.pkWork and window.pkLeaving. Each call first tests that the hook exists, so a page
// without it (the back end's pages, the start page for pkLeaving) ignores it. Arguments are
// written by the JSON writer: compact, strings escaped, object keys in byte order.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "desktop/main_window.h"

namespace pk::backend {

// Stage kinds of pkStage.
inline constexpr std::string_view kStageWork = "work";
inline constexpr std::string_view kStageError = "error";

inline constexpr std::string_view kLeavingScript = "window.pkLeaving && window.pkLeaving();";

// "window.pkStage && window.pkStage(T, K);"
std::string stage_script(std::string_view text, std::string_view kind);
// "window.pkStage && window.pkStage(T, "error", B);" with B the retry button's label.
std::string stage_script_with_retry(std::string_view text, std::string_view retry_label);
// "window.pkWork && window.pkWork(O);"
std::string work_script(const nlohmann::json& value);

// The migration's progress for pkWork: done, label "шаг {i} из {n}" (i the smaller of done + 1
// and total, n the total), note, title, total; the texts in the current UI language.
nlohmann::json migration_progress(std::uint32_t done, std::uint32_t total);

// Evaluates the stage script in the window; for the kind "error" also shows the window (show only:
// no focus, no un-minimising). Nothing without a window.
void report_stage(desktop::MainWindow* window, std::string_view text, std::string_view kind);
// The error stage with the retry button, then shows the window as report_stage does for errors.
void report_stage_with_retry(desktop::MainWindow* window, std::string_view text, std::string_view retry_label);
// Evaluates the work script with the value. Nothing without a window.
void report_work(desktop::MainWindow* window, const nlohmann::json& value);
// report_work with migration_progress.
void show_migration_progress(desktop::MainWindow* window, std::uint32_t done, std::uint32_t total);

}  // namespace pk::backend
