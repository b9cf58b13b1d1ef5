// A second launch of the shell: it hands its command line to the running copy and ends; the
// running copy opens the page the line's deep link names, or brings its window forward.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/single_instance.h"

namespace pk::app {

// The running copy's handler of a second launch; call it on the main thread. The first argument
// that is a deep link with a route decides: no route → show_main_window; a route while the shared
// state Core exists → open_route; a route before it exists → kept in pending_deep_link, replacing
// an older one. The working folder of the second launch is not used.
void on_second_instance(const std::vector<std::string>& args, const std::string& working_dir, bool core_exists,
                        const std::function<void(const std::string& route)>& open_route,
                        const std::function<void()>& show_main_window);

enum class InstanceRole {
  kFirst,       // this process is the running copy; later launches reach it through the listener
  kHandedOver,  // the running copy took this launch's arguments: end the process with code 0
  kAlone,       // runs without hand-over: an isolated run, or the socket could not be set up
  kRefused,     // a copy runs but did not take the arguments (another user's, or no answer)
};

struct InstanceStart {
  InstanceRole role = InstanceRole::kAlone;
  std::unique_ptr<platform::InstanceListener> listener;  // kFirst: keep it for the whole run
  std::string error;                                     // kAlone after a failure, kRefused: why
};

// Settles this process's place among the running copies. An isolated run (a data-directory
// override is set) neither hands over nor listens. Otherwise the socket of the application
// identifier decides. on_message runs on the listener's thread with each later launch's command line
// and working folder: post it to the main thread and call on_second_instance there.
InstanceStart start_single_instance(bool isolated, const std::vector<std::string>& args,
                                    const std::filesystem::path& working_dir,
                                    platform::InstanceMessageHandler on_message,
                                    platform::InstanceProblemHandler on_problem);

// The same with the folder of the socket given (tests; the real one comes from the environment).
InstanceStart start_single_instance_at(const std::expected<platform::InstancePaths, std::string>& paths,
                                       bool isolated, const std::vector<std::string>& args,
                                       const std::filesystem::path& working_dir,
                                       platform::InstanceMessageHandler on_message,
                                       platform::InstanceProblemHandler on_problem);

}  // namespace pk::app
