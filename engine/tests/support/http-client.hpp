#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "util/json.hpp"

namespace testing_support {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct HttpResponse {
  int status = 0;
  Headers headers;
  std::string body;

  std::optional<std::string> header(const std::string& name) const;
  tolvenar::Json json() const;
  std::string error() const;  // the `error` field of an error reply
};

// Sends raw bytes to 127.0.0.1:port and reads the reply until the server closes or the
// announced length has arrived. Lets a test send exactly the headers it means to.
HttpResponse exchangeRaw(std::uint16_t port, const std::string& raw);

struct HttpRequest {
  std::string method = "GET";
  std::string target = "/";
  Headers headers;              // sent as given, after Host
  std::optional<std::string> host;  // default "127.0.0.1:port"; empty optional text means none
  bool sendHost = true;
  std::string body;
};

HttpResponse send(std::uint16_t port, const HttpRequest& request);
HttpResponse get(std::uint16_t port, const std::string& target, Headers headers = {});
HttpResponse postJson(std::uint16_t port, const std::string& target, const std::string& body, Headers headers = {});

}  // namespace testing_support
