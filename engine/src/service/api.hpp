#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>

#include "service/http-server.hpp"
#include "util/json.hpp"

namespace tolvenar {

struct ServiceState;

enum class Origin { Local, Remote };

// The reads and commands under /api/, reached by the frame once a request has passed its checks.
class Api {
 public:
  explicit Api(ServiceState& state) : state_(state) {}

  // A GET read for `path`; nullopt when the path is no read, so the frame goes on.
  boost::asio::awaitable<std::optional<http::Reply>> read(const std::string& path, const std::string& query,
                                                         Origin origin);

  // A POST command; its value becomes the JSON reply. Failures are thrown as UserError.
  boost::asio::awaitable<Json> command(const std::string& path, const Json& input, Origin origin);

 private:
  ServiceState& state_;
};

}  // namespace tolvenar
