#include "core/tray-client.hpp"

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <cctype>
#include <nlohmann/json.hpp>

namespace tolvenar::connector {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

std::string lower(std::string s) {
  // The unsigned char parameter matters: tolower is undefined for negative values, which bytes
  // above 127 can become as plain char.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

struct RawAnswer {
  int status = 0;
  std::string body;
};

// Sends the request and reads the whole answer within the limit; the connection is new
// and closed afterwards.
Result<RawAnswer> sendRaw(const std::string& raw, const TrayEndpoint& endpoint) {
  // The handlers capture these locals by reference. That holds because they run only inside
  // run_for below, on this thread.
  asio::io_context io;
  tcp::socket socket(io);
  std::string received;
  boost::system::error_code failure;
  bool done = false;
  char chunk[4096];

  std::function<void()> readMore = [&] {
    socket.async_read_some(asio::buffer(chunk), [&](const boost::system::error_code& ec, std::size_t n) {
      // Copied out before the next read, which reuses chunk.
      received.append(chunk, n);
      if (ec == asio::error::eof) {
        // End of stream is the only way to succeed, so an engine that kept the connection open
        // would run into the limit even after a full answer.
        done = true;
      } else if (ec) {
        failure = ec;
      } else {
        readMore();
      }
    });
  };
  const tcp::endpoint target(asio::ip::make_address("127.0.0.1"), endpoint.port);
  socket.async_connect(target, [&](const boost::system::error_code& ec) {
    if (ec) {
      failure = ec;
      return;
    }
    asio::async_write(socket, asio::buffer(raw), [&](const boost::system::error_code& wec, std::size_t) {
      if (wec) failure = wec;
      else readMore();
    });
  });
  // Returns early once no operation is pending, after the end of stream or an error; otherwise it
  // stops at the limit with done still false.
  io.run_for(endpoint.limit);
  boost::system::error_code ignored;
  socket.close(ignored);
  if (failure) return Failure{"Moteur injoignable : " + failure.message()};
  if (!done) {
    // A count of 2500 becomes "2.500000" and is cut to "2.5".
    return Failure{"Moteur injoignable : pas de réponse en " + std::to_string(endpoint.limit.count() / 1000.0).substr(0, 3) +
                   " s (timeout)"};
  }

  const auto headEnd = received.find("\r\n\r\n");
  // Twelve characters are the least that hold a status: in "HTTP/1.1 200" the code sits at offset
  // 9.
  if (received.rfind("HTTP/1.", 0) != 0 || headEnd == std::string::npos || received.size() < 12) {
    return Failure{"Réponse du moteur illisible."};
  }
  RawAnswer answer;
  answer.status = std::atoi(received.substr(9, 3).c_str());
  answer.body = received.substr(headEnd + 4);
  const std::string head = lower(received.substr(0, headEnd));
  if (const auto at = head.find("\r\ncontent-length:"); at != std::string::npos) {
    // 17 is the length of the searched text, line break included; strtoul skips the blanks after
    // the colon.
    const std::size_t length = std::strtoul(head.c_str() + at + 17, nullptr, 10);
    if (answer.body.size() > length) answer.body.resize(length);
  }
  return answer;
}

// A member of the wrong type reads as empty: the notice then says less, never something wrong.
FinishedWork finishedWork(const nlohmann::json& value) {
  const auto text = [&value](const char* key) {
    const auto found = value.find(key);
    return found != value.end() && found->is_string() ? found->get<std::string>() : std::string();
  };
  FinishedWork work{text("kind"), text("id"), text("phase"), {}, text("message"), text("time")};
  if (const auto counts = value.find("counts"); counts != value.end() && counts->is_object()) {
    for (const auto& [name, count] : counts->items()) {
      if (count.is_number_integer()) work.counts[name] = count.get<std::int64_t>();
    }
  }
  return work;
}

}  // namespace

Result<Status> request(const std::string& method, const std::string& path, const std::string& token,
                       const TrayEndpoint& endpoint) {
  if (token.empty()) return Failure{"Moteur non démarré"};
  const std::string host = "127.0.0.1:" + std::to_string(endpoint.port);
  std::string raw = method + " " + path + " HTTP/1.1\r\nHost: " + host + "\r\nX-Tolvenar-Tray: " + token +
                    "\r\nConnection: close\r\n";
  if (method == "POST") raw += "Content-Length: 0\r\n";
  raw += "\r\n";
  auto answer = sendRaw(raw, endpoint);
  if (auto* failure = std::get_if<Failure>(&answer)) return *failure;
  const auto& [status, body] = std::get<RawAnswer>(answer);

  if (status != 200) {
    std::string text;
    try {
      const auto refusal = nlohmann::json::parse(body);
      if (refusal.is_object()) {
        for (const auto& [key, value] : refusal.items()) {
          if (lower(key) == "error" && value.is_string()) text = value.get<std::string>();
        }
      }
    } catch (const nlohmann::json::exception&) {
      // Not JSON: the refusal keeps an empty text.
    }
    return Failure{text + " (" + std::to_string(status) + ")", status};
  }
  try {
    const auto value = nlohmann::json::parse(body);
    Status decoded;
    if (value.is_object()) {
      for (const auto& [key, member] : value.items()) {
        const std::string name = lower(key);
        if (name == "code" && member.is_string()) decoded.code = member.get<std::string>();
        if (name == "ticket" && member.is_string()) decoded.ticket = member.get<std::string>();
        if (name == "busy" && member.is_boolean()) decoded.busy = member.get<bool>();
        if (name == "connected" && member.is_boolean()) decoded.connected = member.get<bool>();
        if (name == "shutting" && member.is_boolean()) decoded.shutting = member.get<bool>();
        if (name == "lastfinished" && member.is_object()) decoded.lastFinished = finishedWork(member);
      }
    }
    return decoded;
  } catch (const nlohmann::json::exception& e) {
    return Failure{std::string("Réponse du moteur illisible : ") + e.what()};
  }
}

std::optional<Failure> openPortal(const std::string& token, const std::string& portalOrigin,
                                  const std::function<std::optional<Failure>(const std::string&)>& launch,
                                  const TrayEndpoint& endpoint) {
  auto answer = request("POST", "/tray/ticket", token, endpoint);
  if (auto* failure = std::get_if<Failure>(&answer)) return *failure;
  const std::string& ticket = std::get<Status>(answer).ticket;
  // Also catches a 200 answer without a ticket.
  if (ticket.size() != 64) return Failure{"Lien ponctuel indisponible"};
  // The ticket follows the "#", a part browsers do not send to the server.
  return launch(portalOrigin + "/collectes.html#liaison=" + ticket);
}

}  // namespace tolvenar::connector
