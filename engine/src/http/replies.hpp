#pragma once

// Reply helpers of the frame and of the APIs it answers for: JSON with its headers, and the
// cleaned error form.

#include <string_view>

#include "http/server.hpp"
#include "util/json.hpp"

namespace tolvenar {

void setJson(http::Reply& reply, const Json& value, int status = 200);
void setError(http::Reply& reply, std::string_view message, int status);

}  // namespace tolvenar
