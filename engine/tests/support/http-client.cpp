/*
 * A small blocking HTTP client for the tests. get and postJson fill an HttpRequest, send turns it
 * into text, and exchangeRaw opens a new connection, writes the text and gathers the reply until
 * parse can return it whole. Tests that need a malformed or unusual request call exchangeRaw
 * themselves.
 */
#include "http-client.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <stdexcept>

namespace testing_support {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

std::string lower(std::string s) {
  // The cast matters: std::tolower is undefined for a negative char, which a byte above 127 can
  // be.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

HttpResponse parse(const std::string& raw) {
  HttpResponse response;
  const auto headEnd = raw.find("\r\n\r\n");
  if (headEnd == std::string::npos) throw std::runtime_error("incomplete reply: " + raw);
  const std::string head = raw.substr(0, headEnd);
  std::size_t lineEnd = head.find("\r\n");
  const std::string statusLine = head.substr(0, lineEnd);
  // From "HTTP/1.1 404 Not Found" this takes the three characters after the first space, giving
  // 404.
  response.status = std::stoi(statusLine.substr(statusLine.find(' ') + 1, 3));
  while (lineEnd != std::string::npos) {
    const std::size_t start = lineEnd + 2;
    lineEnd = head.find("\r\n", start);
    // The last header has no line break after it, as head stops before the blank line; npos then
    // takes the rest and ends the loop.
    const std::string line = head.substr(start, lineEnd == std::string::npos ? std::string::npos : lineEnd - start);
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(' '));
    response.headers.emplace_back(line.substr(0, colon), value);
  }
  response.body = raw.substr(headEnd + 4);
  // Bytes received beyond the announced length are cut off.
  if (auto length = response.header("Content-Length")) response.body.resize(std::stoul(*length));
  return response;
}

}  // namespace

std::optional<std::string> HttpResponse::header(const std::string& name) const {
  for (const auto& [key, value] : headers) {
    // Header names are compared without regard to case, and the first match wins.
    if (lower(key) == lower(name)) return value;
  }
  return std::nullopt;
}

tolvenar::Json HttpResponse::json() const { return tolvenar::Json::parse(body); }

std::string HttpResponse::error() const {
  const auto value = json();
  // A reply without the field gives a fixed text rather than an exception, so a failed comparison
  // stays readable. The body must still be valid JSON.
  return value.contains("error") ? value["error"].get<std::string>() : std::string("(pas d’erreur)");
}

HttpResponse exchangeRaw(std::uint16_t port, const std::string& raw) {
  asio::io_context io;
  tcp::socket socket(io);
  socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  boost::system::error_code ec;
  asio::write(socket, asio::buffer(raw), ec);  // the server may refuse before reading it all
  std::string received;
  char chunk[16384];
  for (;;) {
    const std::size_t n = socket.read_some(asio::buffer(chunk), ec);
    // Added before ec is examined, so bytes that came with the close are not lost.
    received.append(chunk, n);
    if (ec) break;
    const auto headEnd = received.find("\r\n\r\n");
    if (headEnd == std::string::npos) continue;
    const auto reply = parse(received);
    // Complete once the head, the 4 bytes of the blank line and the body are in: a head of 100
    // bytes and a length of 20 need 124.
    if (auto length = reply.header("Content-Length"); length && received.size() >= headEnd + 4 + std::stoul(*length)) {
      return reply;
    }
  }
  // Reached when the connection ends first, as for a reply that announces no length; parse throws
  // if even the head is incomplete.
  return parse(received);
}

HttpResponse send(std::uint16_t port, const HttpRequest& request) {
  std::string raw = request.method + " " + request.target + " HTTP/1.1\r\n";
  if (request.sendHost) raw += "Host: " + request.host.value_or("127.0.0.1:" + std::to_string(port)) + "\r\n";
  for (const auto& [name, value] : request.headers) raw += name + ": " + value + "\r\n";
  // Asks the server to close after replying, which is what ends the reading of a reply without a
  // length.
  raw += "Connection: close\r\n";
  // A POST with no body still announces a length of 0, so the server does not have to guess.
  if (!request.body.empty() || request.method == "POST") {
    raw += "Content-Length: " + std::to_string(request.body.size()) + "\r\n";
  }
  raw += "\r\n" + request.body;
  return exchangeRaw(port, raw);
}

HttpResponse get(std::uint16_t port, const std::string& target, Headers headers) {
  HttpRequest request;
  request.target = target;
  request.headers = std::move(headers);
  return send(port, request);
}

HttpResponse postJson(std::uint16_t port, const std::string& target, const std::string& body, Headers headers) {
  HttpRequest request;
  request.method = "POST";
  request.target = target;
  request.headers = std::move(headers);
  request.headers.emplace_back("Content-Type", "application/json");
  request.body = body;
  return send(port, request);
}

}  // namespace testing_support
