/*
 * Answers the tray program's requests: the caller is checked first, then the action is picked by
 * exact method and path. What it reads or changes lies behind the host's references and callbacks,
 * and the shutting flag belongs to the service state shared with the rest of the engine. The
 * constructor settles once whether the token is usable.
 */
#include "service/tray-api.hpp"

#include "http/replies.hpp"
#include "bridge/bridge.hpp"
#include "service/service-state.hpp"
#include "util/text.hpp"
#include "util/file-failure.hpp"

namespace tolvenar {

bool TrayApi::validToken(const std::optional<std::string>& token) { return token && isLowerHex(*token, 64); }

TrayApi::TrayApi(TrayHost host, std::optional<std::string> token) : host_(std::move(host)) {
  enabled_ = validToken(token);
  if (enabled_) token_ = *token;
}

bool TrayApi::authorised(const http::Request& request) const {
  if (!enabled_) return false;
  // Browsers add Origin to cross-site requests and to POSTs, so a web page is turned away here; an
  // absent or empty header passes.
  if (const auto origin = request.header("Origin"); origin && !origin->empty()) return false;
  if (request.header("Host") != "127.0.0.1:" + std::to_string(host_.port())) return false;
  // Exactly one header also makes the dereference below valid.
  if (request.headerCount("X-Tolvenar-Tray") != 1) return false;
  const std::string presented = *request.header("X-Tolvenar-Tray");
  return isLowerHex(presented, 64) && constantTimeEquals(presented, token_);
}

http::Reply TrayApi::handle(const http::Request& request, const std::string& path) {
  http::Reply reply;
  // Refused callers get the same 403 before the path is looked at, so the reply doesn't tell which
  // check failed.
  if (!authorised(request)) {
    setError(reply, "Accès refusé.", 403);
    return reply;
  }
  try {
    const std::string& method = request.method;
    ServiceState& state = host_.state;
    if (method == "GET" && path == "/tray/status") {
      Json status = Json::object();
      status["code"] = host_.bridge.code();
      status["busy"] = host_.busy();
      status["connected"] = host_.connected();
      status["shutting"] = state.shutting;
      status["lastFinished"] = host_.lastFinished ? host_.lastFinished() : Json();
      setJson(reply, status);
    } else if (method == "POST" && path == "/tray/ticket") {
      if (state.shutting) {
        setError(reply, "Connecteur en cours de fermeture.", 503);
      } else {
        setJson(reply, Json{{"ticket", host_.bridge.issueTicket()}});
      }
    } else if (method == "POST" && path == "/tray/rotate") {
      if (state.shutting || host_.busy()) {
        setError(reply, "Terminez la collecte et la synchronisation avant de renouveler le code.", 409);
      } else {
        host_.bridge.rotate();
        setJson(reply, Json{{"ok", true}});
      }
    } else if (method == "POST" && path == "/tray/quit") {
      // Busy comes first: a busy engine that is already shutting still says so.
      if (host_.busy()) {
        setError(reply, "Un traitement ou une synchronisation est en cours. Arrêtez-le depuis Tolvenar et attendez sa fin.",
                 409);
      } else if (state.shutting) {
        setJson(reply, Json{{"ok", true}});
      } else {
        // Set before the shutdown call, so that a repeated quit takes the branch above and doesn't
        // start a second shutdown.
        state.shutting = true;
        setJson(reply, Json{{"ok", true}});
        host_.shutdown();
      }
    } else {
      setError(reply, "Action refusée.", 404);
    }
  } catch (const std::exception& e) {
    // Drops whatever the failed action had already put in the reply.
    reply = http::Reply{};
    setError(reply, userMessage(e), 400);
  }
  return reply;
}

}  // namespace tolvenar
