#include <cstdio>

#include "app/run_app.h"
#include "platform/crash.h"
#include "platform/job.h"
#include "platform/process.h"

int main(int argc, char** argv) {
  pk::platform::raise_descriptor_limit();
  // The guardian that ends the children if the shell is killed must be forked while this process
  // still has one thread; the rest of its start goes on beside the program's.
  pk::platform::start_process_job();
  const int code = pk::app::run_app(argc, argv);
  // Only a run that never reached its event loop comes back here; the process ends as run_app
  // ends one that did, without static destructors.
  std::fflush(nullptr);
  pk::platform::exit_now(code);
}
