// Message dialogs: a title, a text and the toolkit's default button. No owner window and not
// modal; shown on the main thread and never waited for, so a task that shows one ends at once.
// MessageDialogs is the narrow interface the shell shows them through (a test uses
// RecordingMessageDialogs in its place); make_message_dialogs gives the toolkit's.
#pragma once

#include <memory>
#include <string>

namespace pk::desktop {

class MessageDialogs {
 public:
  virtual ~MessageDialogs() = default;
  // Any thread; returns at once. The dialog closes itself when the user answers it.
  virtual void show_message(const std::string& title, const std::string& text) = 0;
};

std::shared_ptr<MessageDialogs> make_message_dialogs();

// Main thread: an error dialog with the title, the text and an OK button, for a start that ends
// here; returns once the user has closed it, or once SIGTERM, SIGINT or SIGHUP has come.
void show_error_and_wait(const std::string& title, const std::string& text);

}  // namespace pk::desktop
