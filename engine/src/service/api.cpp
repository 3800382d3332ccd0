#include "service/api.hpp"

#include "service/service-state.hpp"
#include "util/errors.hpp"

namespace tolvenar {

boost::asio::awaitable<std::optional<http::Reply>> Api::read(const std::string&, const std::string&, Origin) {
  co_return std::nullopt;
}

boost::asio::awaitable<Json> Api::command(const std::string&, const Json&, Origin) {
  throw UserError("Action inconnue.");
  co_return Json();
}

}  // namespace tolvenar
