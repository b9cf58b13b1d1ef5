/*
 * Shows a native file or folder chooser on the main thread while the calling thread sleeps until
 * there is an answer. run_dialog posts a task that builds the dialog, then waits on a shared
 * Pending; on_response fills that Pending when the user closes the dialog, and ShowGuard fills it
 * with an error when the task never ran.
 */
#include <gtk/gtk.h>

#include <cctype>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "core/utf8.h"
#include "desktop/dialogs.h"
#include "desktop/toolkit.h"

namespace pk::desktop {

namespace {

// The answer the main thread hands back to the waiting thread.
struct Pending {
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
  std::expected<DialogChoice, std::string> choice;

  // The first result wins and later ones are ignored. The lock is released before the notify, so
  // the woken thread can take it at once.
  void finish(std::expected<DialogChoice, std::string> result) {
    {
      std::lock_guard lock(mutex);
      if (done) return;
      done = true;
      choice = std::move(result);
    }
    cv.notify_all();
  }
};

// Travels with the task posted to the main thread: when the task is dropped without running (the
// event loop has ended), the waiting thread is told so instead of waiting for ever.
struct ShowGuard {
  std::shared_ptr<Pending> pending;
  bool shown = false;
  ~ShowGuard() {
    if (!shown && pending) pending->finish(std::unexpected(std::string("the dialog could not be shown: the event loop has ended")));
  }
};

// "*.mbox" in every letter case: "*.[mM][bB][oO][xX]".
std::string any_case_pattern(const std::string& extension) {
  std::string pattern = "*.";
  // The unsigned type matters: isalpha is undefined for negative values, which a plain char can
  // hold for bytes above 127.
  for (unsigned char c : extension) {
    if (std::isalpha(c)) {
      pattern += '[';
      pattern += static_cast<char>(std::tolower(c));
      pattern += static_cast<char>(std::toupper(c));
      pattern += ']';
    } else if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') {
      // Glob characters are escaped so that they match only themselves.
      pattern += '\\';
      pattern += static_cast<char>(c);
    } else {
      pattern += static_cast<char>(c);
    }
  }
  return pattern;
}

// Whatever is not an accept, or has no local path, leaves the choice empty, which is a successful
// answer and not an error.
void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  auto* pending = static_cast<std::shared_ptr<Pending>*>(data);
  DialogChoice choice;
  if (response == GTK_RESPONSE_ACCEPT) {
    if (GFile* file = gtk_file_chooser_get_file(GTK_FILE_CHOOSER(dialog))) {
      if (char* path = g_file_get_path(file)) {
        choice = utf8_lossy(path);
        g_free(path);
      }
      g_object_unref(file);
    }
  }
  (*pending)->finish(std::move(choice));
  // Frees the pointer allocated for the signal connection and the reference run_dialog got on
  // creating the dialog, so this handler must run only once per dialog.
  delete pending;
  g_object_unref(dialog);
}

std::expected<DialogChoice, std::string> run_dialog(GtkFileChooserAction action,
                                                    const std::optional<FileFilter>& filter) {
  auto pending = std::make_shared<Pending>();
  auto guard = std::make_shared<ShowGuard>();
  guard->pending = pending;
  post_to_main([guard, action, filter] {
    guard->shown = true;
    const std::shared_ptr<Pending>& pending = guard->pending;
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(nullptr, nullptr, action, nullptr, nullptr);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), FALSE);
    if (filter) {
      GtkFileFilter* f = gtk_file_filter_new();
      gtk_file_filter_set_name(f, filter->name.c_str());
      for (const auto& extension : filter->extensions) gtk_file_filter_add_pattern(f, any_case_pattern(extension).c_str());
      gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(dialog), f);  // takes the floating reference
    }
    // The handler outlives this task, so it gets its own heap-held share of the Pending.
    g_signal_connect(dialog, "response", G_CALLBACK(on_response), new std::shared_ptr<Pending>(pending));
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
  });
  // Leaves the posted task as the only owner of the guard. If this thread kept its share, a
  // dropped task would not run the guard's destructor and the wait below would never end.
  guard.reset();
  std::unique_lock lock(pending->mutex);
  // The predicate also covers an answer that arrived before the wait began.
  pending->cv.wait(lock, [&] { return pending->done; });
  return pending->choice;
}

}  // namespace

std::expected<DialogChoice, std::string> pick_file_blocking(const std::optional<FileFilter>& filter) {
  return run_dialog(GTK_FILE_CHOOSER_ACTION_OPEN, filter);
}

std::expected<DialogChoice, std::string> pick_folder_blocking() {
  return run_dialog(GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, std::nullopt);
}

}  // namespace pk::desktop
