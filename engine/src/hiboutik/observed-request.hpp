#pragma once

// The engine's reading of the requests a Hiboutik tab sends: the Stock form's submission is
// recognised among them, and the calibration takes its template from one.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "util/json.hpp"

namespace tolvenar {

struct RequestData {
  std::string method;  // upper case
  std::string url;
  std::string ct;  // content-type header, or empty
  std::vector<std::pair<std::string, std::string>> entries;
  bool isJson = false;
  std::string xRequestedWith;
  std::string csrf;
};

// From the request of a Network.requestWillBeSent event (method, url, headers) and its body.
RequestData readRequestData(const Json& request, const std::optional<std::string>& body);

// A request on the Hiboutik origin that is a POST, or a GET whose query names the report.
bool isCandidateRequest(const RequestData& data, const std::string& origin);

}  // namespace tolvenar
