#include "platform/platform.hpp"
#include "service/service.hpp"
#include "util/event-loop.hpp"

namespace {

int runEngine() {
  tolvenar::platform::initProcess();
  tolvenar::EventLoop loop;
  tolvenar::Service service(loop);
  const int status = service.run();
  // Suspended tasks end before the objects they refer to: the service is destroyed after this.
  loop.endTasks();
  return status;
}

}  // namespace

#ifdef _WIN32
int wmain() { return runEngine(); }
#else
int main() { return runEngine(); }
#endif
