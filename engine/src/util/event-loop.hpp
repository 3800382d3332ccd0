#pragma once

#include <boost/asio/io_context.hpp>

namespace tolvenar {

// The engine's single-threaded io_context, with an explicit end for the tasks it holds.
//
// When the loop stops, coroutines may still be suspended in it (a route waiting on Hiboutik, a
// connection to Chrome, a timer between two attempts). Their frames refer to the service's
// objects, so they must be destroyed while those objects live: `endTasks` destroys every
// pending handler and frame now, and the owner's objects are destroyed afterwards. Sockets and
// timers stay valid to destroy until the loop object itself goes.
class EventLoop : public boost::asio::io_context {
 public:
  EventLoop() : boost::asio::io_context(1) {}

  // Only once the loop has stopped: running handlers would be destroyed under their feet.
  void endTasks() { shutdown(); }
};

}  // namespace tolvenar
