/*
 * Joins the endpoint families into one table, finds the entry for a request and runs it behind its
 * guards. find returns a pointer into that table, which is built once and never changed, so the
 * pointer stays valid while the program runs.
 */
#include "service/api.hpp"

#include "http/replies.hpp"
#include "util/json.hpp"

namespace tolvenar {

Api::Api(ApiHost host) : host_(std::move(host)) {}

http::Reply jsonReply(const Json& value) {
  http::Reply reply;
  setJson(reply, value);
  return reply;
}

Json messageJson(const std::string& text) {
  Json reply = Json::object();
  reply["message"] = text;
  return reply;
}

// The families in the order the frame tries them: exact paths first, each prefix after the
// paths it covers, "/api/*" last.
const std::vector<Endpoint>& Api::endpoints() {
  static const std::vector<Endpoint> ENDPOINTS = [] {
    std::vector<Endpoint> all;
    for (auto family : {&Api::readEndpoints, &Api::publicationEndpoints, &Api::catchupEndpoints,
                        &Api::commercialEndpoints, &Api::scheduleEndpoints, &Api::valuationEndpoints}) {
      for (Endpoint& endpoint : family()) all.push_back(std::move(endpoint));
    }
    return all;
  }();
  return ENDPOINTS;
}

const Endpoint* Api::find(std::string_view method, std::string_view path) {
  for (const Endpoint& endpoint : endpoints()) {
    if (endpoint.method != method) continue;
    const bool prefix = endpoint.path.ends_with('*');
    if (prefix ? path.starts_with(endpoint.path.substr(0, endpoint.path.size() - 1)) : path == endpoint.path) {
      return &endpoint;
    }
  }
  return nullptr;
}

boost::asio::awaitable<http::Reply> Api::call(const Endpoint& endpoint, const Call& call) {
  // Comes before the handler is started, so a refused command has done nothing yet.
  host_.activity.checkGuards(endpoint.guards);
  co_return co_await endpoint.handler(*this, call);
}

}  // namespace tolvenar
