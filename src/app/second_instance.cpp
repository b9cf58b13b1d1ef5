/*
 * Settles whether this launch is the first copy, hands its arguments over, runs alone or is
 * refused, and what a running copy does with arguments it receives. The claim on the instance
 * paths yields the role, with a listener or an error text beside it. Arguments from a later launch
 * end in one of three ways: the window is shown, the route is opened, or the route is kept until
 * Core exists.
 */
#include "app/second_instance.h"

#include "config/identity.h"
#include "core/deep_link.h"
#include "platform/environment.h"

namespace pk::app {

void on_second_instance(const std::vector<std::string>& args, const std::string& /*working_dir*/, bool core_exists,
                        const std::function<void(const std::string& route)>& open_route,
                        const std::function<void()>& show_main_window) {
  auto route = first_deep_link_route(args);
  if (!route) {
    show_main_window();
  } else if (core_exists) {
    open_route(*route);
  } else {
    pending_deep_link().store(std::move(*route));
  }
}

InstanceStart start_single_instance_at(const std::expected<platform::InstancePaths, std::string>& paths,
                                       bool isolated, const std::vector<std::string>& args,
                                       const std::filesystem::path& working_dir,
                                       platform::InstanceMessageHandler on_message,
                                       platform::InstanceProblemHandler on_problem) {
  InstanceStart start;
  if (isolated) return start;
  if (!paths) {
    start.error = paths.error();
    return start;
  }
  const platform::InstanceMessage mine{args, working_dir.string()};
  auto claim = platform::claim_single_instance(*paths, mine, std::move(on_message), std::move(on_problem));
  if (!claim) {
    // A failed claim refuses the launch only when another copy is running; otherwise this process
    // goes on alone, with the reason in error.
    start.role = claim.error().copy_running ? InstanceRole::kRefused : InstanceRole::kAlone;
    start.error = claim.error().text;
    return start;
  }
  start.role = claim->outcome == platform::ClaimOutcome::kFirst ? InstanceRole::kFirst : InstanceRole::kHandedOver;
  start.listener = std::move(claim->listener);
  return start;
}

InstanceStart start_single_instance(bool isolated, const std::vector<std::string>& args,
                                    const std::filesystem::path& working_dir,
                                    platform::InstanceMessageHandler on_message,
                                    platform::InstanceProblemHandler on_problem) {
  // Returning here keeps an isolated run from even working out the instance paths.
  if (isolated) return {};
  return start_single_instance_at(platform::instance_paths(config::kIdentifier, platform::get_env), isolated, args,
                                  working_dir, std::move(on_message), std::move(on_problem));
}

}  // namespace pk::app
