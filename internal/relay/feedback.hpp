#pragma once
// Feedback the user writes in the companion, posted to the relay's "/v1/feedback" on behalf of
// this computer; the fallback origin is tried only when the first cannot be reached at all.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/relay/computer.hpp"
#include "internal/relay/relay.hpp"  // ErrBadOrigin
#include "lib/base/context.hpp"
#include "lib/base/error.hpp"
#include "lib/net/client.hpp"

namespace tolvo::relay {

inline constexpr size_t kFeedbackMax = 3145728;        // the caller's limit on a report
inline constexpr size_t kFeedbackAnswerMax = 65536;    // of the answer body, the rest unread
inline constexpr auto kFeedbackTimeout = std::chrono::seconds(90);

struct FeedbackAnswer {
  int status = 0;
  std::string body;  // at most kFeedbackAnswerMax bytes
};

// How a request is sent; empty means net::fetch.
using Fetch = std::function<Result<net::ClientResponse>(const Context&, const net::ClientRequest&)>;

// The origin with its path made "/v1/feedback" and its query, fragment and user information
// dropped. "https" with a host, or "http" on localhost or a loopback address; else ErrBadOrigin.
Result<std::string> feedback_url(std::string_view origin);

// True when the failure means no connection could be made to the origin at all.
bool unreached(const Error& err);

// One origin. Any HTTP status is an answer; a failure means none arrived.
Result<FeedbackAnswer> post_feedback(const Context& ctx, const Fetch& fetch, std::string_view origin,
                                     const Computer& computer, std::string_view report);
// The origins in order, blank ones skipped, moving on only past one that cannot be reached;
// ErrBadOrigin when there are none or the first is blank.
Result<FeedbackAnswer> post_feedback_via(const Context& ctx, const Fetch& fetch, const std::vector<std::string>& origins,
                                         const Computer& computer, std::string_view report);

}  // namespace tolvo::relay
