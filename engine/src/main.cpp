#include <boost/asio/io_context.hpp>

#include "platform/platform.hpp"
#include "service/server.hpp"

namespace {

int runEngine() {
  tolvenar::platform::initProcess();
  boost::asio::io_context io(1);
  tolvenar::Service service(io);
  return service.run();
}

}  // namespace

#ifdef _WIN32
int wmain() { return runEngine(); }
#else
int main() { return runEngine(); }
#endif
