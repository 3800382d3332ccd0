#pragma once

// How the publication queue reads a failed send: the class of the failure, and the wait before
// the next attempt.

#include <chrono>
#include <string_view>

namespace tolvenar {

enum class PublishFailure { Quota, Auth, RateLimit, Refusal, Transient };

// The class of a failed send, from its message (any case): quota first, then authentication,
// rate limit, other 4xx refusal; anything else (network, 5xx, malformed reply) is transient.
PublishFailure classifyPublishFailure(std::string_view message);

// Wait before the next attempt after `failures` consecutive failed loops: a rate limit waits
// the larger of `longDelay` and `base`; others base × 3^min(failures − 1, 3), at most `longDelay`.
std::chrono::milliseconds publishRetryDelay(PublishFailure failure, int failures,
                                            std::chrono::milliseconds base,
                                            std::chrono::milliseconds longDelay = std::chrono::minutes(15));

}  // namespace tolvenar
