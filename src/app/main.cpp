#include "app/run_app.h"
#include "platform/job.h"

int main(int argc, char** argv) {
  // The guardian that ends the children if the shell is killed must be forked while this process
  // still has one thread.
  pk::platform::init_process_job();
  return pk::app::run_app(argc, argv);
}
