#pragma once

// Never compiled: the layering check must refuse a lower layer including a higher one.
#include "service/service.hpp"
