/*
 * Fills replies with JSON: setError wraps its cleaned message as {"error": "..."} and passes it to
 * setJson, so errors carry the same headers as normal answers.
 */
#include "http/replies.hpp"

#include "util/text.hpp"

namespace tolvenar {

void setJson(http::Reply& reply, const Json& value, int status) {
  reply.status = status;
  reply.set("Content-Type", "application/json; charset=utf-8");
  reply.set("Cache-Control", "no-store");
  reply.set("X-Content-Type-Options", "nosniff");
  reply.body = jsonText(value);
}

void setError(http::Reply& reply, std::string_view message, int status) {
  Json value = Json::object();
  value["error"] = clean(message);
  setJson(reply, value, status);
}

}  // namespace tolvenar
