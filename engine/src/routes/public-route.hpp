#pragma once

// The form in which pages and the portal see a route: its summary, the counts of each month
// and the month that is being worked on.

#include "routes/route-store.hpp"
#include "util/json.hpp"

namespace tolvenar {

// {total, done, success, errors, skipped, totalValue} of one month.
Json monthCounts(const Step& step);

// The month being worked on: the first running or waiting one, else the first interrupted,
// else the first pending, else the last; none for a route without steps.
const Step* activeStep(const Route& route);

// id … localOnly, the summary, totalValue (of the active month only), activeStep, steps.
Json publicRun(const Route& route);

}  // namespace tolvenar
