/*
 * Turns one answer of the updater into two records: a display form in check_state and the full
 * release in pending_release, which an install reads later. Both are written before the offer
 * runs, and the status is taken last, so the offer and the caller see the new answer. An error
 * returns before either is touched.
 */
#include "updates/check.h"

#include "core/time_util.h"

namespace pk::updates {

AvailableUpdate available_update(const Release& release) {
  std::optional<std::string> date0;
  if (release.published) date0 = format_utc_timestamp(*release.published);

  nlohmann::json notes;
  // With exceptions off, broken text gives a discarded value instead of a throw; that is no
  // object, so it ends in the made-up notes, as missing notes do.
  if (release.notes) notes = nlohmann::json::parse(*release.notes, nullptr, false);
  if (!notes.is_object()) {
    notes = nlohmann::json::object();
    notes["version"] = release.version;
    notes["date"] = date0 ? nlohmann::json(*date0) : nlohmann::json(nullptr);
    notes["title"] = "Pelikord " + release.version;
    notes["items"] = nlohmann::json::array();
  }
  std::optional<std::string> date = date0;
  if (const auto d = notes.find("date"); d != notes.end() && d->is_string()) date = d->get<std::string>();
  return AvailableUpdate{.version = release.version, .date = std::move(date), .notes = std::move(notes)};
}

std::expected<UpdateStatus, std::string> run_update_check(UpdateState& state, const CheckContext& context) {
  auto updater = state.make_updater();
  if (!updater) return std::unexpected(updater.error());
  auto release = (*updater)->check();
  if (!release) return std::unexpected(release.error());

  std::optional<AvailableUpdate> available;
  if (*release) available = available_update(**release);
  const std::string checked_at = format_utc_timestamp(context.now());
  state.check_state.with([&](CheckState& check) {
    check.checked_at = checked_at;
    check.available = available;
  });
  context.log(available ? "update: есть " + available->version : "update: версия последняя");
  // Moves the release away, so the display form has to be built earlier. An empty answer is stored
  // too and clears an older pending release.
  state.pending_release.set(std::move(*release));
  context.offer();
  return update_status(state);
}

void background_update_check(UpdateState& state, const CheckContext& context) {
  if (auto status = run_update_check(state, context); !status) context.log("update: " + status.error());
}

}  // namespace pk::updates
