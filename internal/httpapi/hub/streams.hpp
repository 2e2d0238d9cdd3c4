#pragma once
// The streams group: the phones' live NDJSON stream, the server-sent running list, the inbox
// routes and the desktop side of the interrupt, over the live hub the groups share.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/httpapi/hub/hub.hpp"
#include "internal/httpapi/hub/live.hpp"
#include "internal/httpapi/request.hpp"
#include "internal/httpapi/required.hpp"
#include "lib/base/refusal.hpp"
#include "lib/net/http.hpp"

namespace tolvo::httpapi {

class Guests;  // guests/guests.hpp

// The resume point a stream request asks for ("epoch", "since").
Resume parse_resume(const net::Request& r);

class Streams {
 public:
  static constexpr std::string_view kName = "streams";
  struct Deps {
    // The live hub the groups share; empty: one of the group's own over hub and options.
    std::shared_ptr<LiveHub> live{};
    Hub::Deps hub{};
    Hub::Options options{};
    std::shared_ptr<Guests> guests{};  // unset: no caller is a guest
    // Watches a stream's caller for removal; unset: streams end only with their request.
    Required<std::function<std::unique_ptr<RevokedWatch>(const net::Request&, const pair::Identity&)>, "revoked">
        revoked{};
    // The desktop-app session's tmux target, or the refusal to answer with; unset: no desktop app.
    Required<std::function<std::expected<std::string, Refusal>(const net::Request&, const std::string&)>, "pane_target">
        pane_target{};
    Required<std::function<Status(const Context&, const std::string& target)>, "press_escape"> press_escape{};
    std::chrono::milliseconds events_every{2000};
  };

  // What the wiring gave, for the start-up check of its required hooks.
  const Deps& deps() const { return deps_; }
  explicit Streams(Deps deps)
      : deps_(std::move(deps)), live_(deps_.live ? deps_.live : std::make_shared<LiveHub>(deps_.hub, deps_.options)) {}
  ~Streams();
  Streams(const Streams&) = delete;
  Streams& operator=(const Streams&) = delete;

  // The hub, made on first use; live_hub never makes one.
  std::shared_ptr<Hub> stream_hub() { return live_->hub(); }
  std::shared_ptr<Hub> live_hub() { return live_->live(); }
  // Ends the hub's loop (the service's end).
  void stop() { live_->stop(); }

  void stream(net::ResponseWriter& w, net::Request& r);
  void events(net::ResponseWriter& w, net::Request& r);
  void inbox_get(net::ResponseWriter& w, net::Request& r);
  void inbox_post(net::ResponseWriter& w, net::Request& r);
  void interrupt(net::ResponseWriter& w, net::Request& r);

 private:
  log::Logger& logger() const;

  const Hub::Deps& hub_deps() const { return live_->deps(); }

  const Deps deps_;
  const std::shared_ptr<LiveHub> live_;
};

}  // namespace tolvo::httpapi
