#pragma once

// Never compiled: the HTTP layer, which the simulators link alone, must not reach the service.
#include "service/api.hpp"
