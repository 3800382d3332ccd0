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

// The fast mode's template: an observed report request, the entry keys that carry the store,
// the date, the method and the hide (none for a role the form does not have), and the date,
// method and hide whose replay gave the form's own amount: it serves only those.
struct ReplayTemplate {
  RequestData observed;
  std::optional<std::string> storeKey;
  std::optional<std::string> dateKey;
  std::optional<std::string> methodKey;
  std::optional<std::string> hideKey;
  std::string date;
  std::string method;
  std::string hide;
};

}  // namespace tolvenar
