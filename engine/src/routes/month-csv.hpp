#pragma once

#include <string>

#include "routes/route-model.hpp"

namespace tolvenar {

// The month's CSV: UTF-8 with BOM, ";" separators, every cell quoted, CR LF after every line.
std::string monthCsv(const Route& route, const Step& step);

}  // namespace tolvenar
