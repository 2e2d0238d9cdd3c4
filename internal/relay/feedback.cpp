#include "internal/relay/feedback.hpp"

#include <boost/url/parse.hpp>

#include "lib/base/strings.hpp"

namespace tolvo::relay {

namespace urls = boost::urls;

namespace {

bool loopback_host(const urls::url_view& u) {
  switch (u.host_type()) {
    case urls::host_type::ipv4:
      return u.host_ipv4_address().to_bytes()[0] == 127;
    case urls::host_type::ipv6:
      return u.host_ipv6_address().is_loopback();
    case urls::host_type::name:
      return str::iequals(u.host(), "localhost");
    default:
      return false;
  }
}

}  // namespace

Result<std::string> feedback_url(std::string_view origin) {
  auto parsed = urls::parse_uri(str::trim(origin));
  if (!parsed) return fail(ErrBadOrigin);
  const urls::url_view& u = *parsed;
  std::string scheme = str::lower(u.scheme());
  if (u.encoded_host().empty()) return fail(ErrBadOrigin);
  if (scheme != "https" && !(scheme == "http" && loopback_host(u))) return fail(ErrBadOrigin);
  return scheme + "://" + std::string(u.encoded_host_and_port()) + "/v1/feedback";
}

bool unreached(const Error& err) { return err.is(net::ErrUnreached); }

Result<FeedbackAnswer> post_feedback(const Context& ctx, const Fetch& fetch, std::string_view origin,
                                     const Computer& computer, std::string_view report) {
  net::ClientRequest req;
  req.method = "POST";
  req.url = TRY(feedback_url(origin));
  req.headers.set("Content-Type", "application/json");
  req.headers.set("X-Pelk-Computer", computer.id);
  req.headers.set("X-Pelk-Secret", computer.secret);
  req.body = std::string(report);
  req.timeout = kFeedbackTimeout;
  std::string body;
  req.on_data = [&body](std::string_view piece) {
    body.append(piece.substr(0, kFeedbackAnswerMax - body.size()));
    return body.size() < kFeedbackAnswerMax;
  };
  auto answer = TRY(fetch ? fetch(ctx, req) : net::fetch(ctx, req));
  return FeedbackAnswer{answer.status, std::move(body)};
}

Result<FeedbackAnswer> post_feedback_via(const Context& ctx, const Fetch& fetch, const std::vector<std::string>& origins,
                                         const Computer& computer, std::string_view report) {
  if (origins.empty() || str::trim(origins.front()).empty()) return fail(ErrBadOrigin);
  Result<FeedbackAnswer> last = fail(ErrBadOrigin);
  for (const auto& origin : origins) {
    if (str::trim(origin).empty()) continue;
    last = post_feedback(ctx, fetch, origin, computer, report);
    if (last || !unreached(last.error())) return last;
  }
  return last;
}

}  // namespace tolvo::relay
