// The run loop, one session per relay connection, and the outer text frames.
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "internal/diag/guard.hpp"
#include "internal/relay/agent_impl.hpp"
#include "lib/base/strings.hpp"
#include "lib/crypto/crypto.hpp"
#include "lib/json/json.hpp"

namespace tolvo::relay {

namespace {

using namespace std::chrono_literals;

const Error ErrRenamed = Error::sentinel("name changed");
const Error ErrAccount = Error::sentinel("account changed");

// The primary origin cannot be used: the loop waits instead of trying again at once.
struct OriginWhy {
  std::string why;
};
Error origin_error(const Error& cause) {
  std::string why = cause.detail<std::string>() ? "the relay origin does not parse" : cause.message();
  return Error::with_detail("relay origin unusable: " + cause.message(), OriginWhy{why});
}

bool bad_hello(const Error& e) {
  const auto* c = close_of(e);
  return c && c->code == 1008 && c->reason == "bad hello";
}

// "full" or "limited" for a refusing close, else empty.
std::string refusal(const Error& e) {
  const auto* c = close_of(e);
  if (!c) return "";
  if (c->code == 1008 && c->reason == "group full") return "full";
  if (c->code == 1013) return "limited";
  return "";
}

}  // namespace

std::string Agent::Impl::account() {
  if (cfg.make_account && cfg.files.ensure_account) {
    if (auto r = cfg.files.ensure_account(); r) {
      if (r->made) log().info("relay", {{"result", "account made"}});
      return r->account;
    }
  }
  return cfg.files.stored_account ? cfg.files.stored_account() : std::string();
}

bool Agent::Impl::new_identity() {
  if (!cfg.make_account || !cfg.files.new_computer) return false;
  if (cfg.phones && !cfg.phones().empty()) return false;  // phones know this identity
  {
    std::lock_guard l(mu);
    if (last_new_id && now() - *last_new_id < cfg.timing.new_id_every) return false;
    last_new_id = now();
  }
  auto id = cfg.files.new_computer();
  if (!id) {
    log().info("relay", {{"result", "bad hello"}, {"new_id", "failed"}});
    return false;
  }
  log().info("relay", {{"result", "bad hello"},
                       {"new_id", id->substr(0, 8)},
                       {"why", "the relay holds this Mac's id under another secret and no phone knows it yet"}});
  return true;
}

Error Agent::Impl::closing(const Context& ctx, Socket& ws, const Error& err) {
  auto m = ws.read(ctx.with_timeout(cfg.timing.closing_read));
  if (!m && (!refusal(m.error()).empty() || bad_hello(m.error()))) return m.error();
  return err;
}

Result<std::shared_ptr<Socket>> Agent::Impl::dial(const Context& ctx) {
  if (str::trim(cfg.origin).empty()) return fail(ErrBadOrigin);
  const std::string origins[] = {std::string(str::trim(cfg.origin)), std::string(str::trim(cfg.fallback))};
  Error last("relay: no origin to dial");
  for (int i = 0; i < 2; ++i) {
    if (origins[i].empty()) continue;
    auto url = socket_url(origins[i]);
    if (!url) {
      if (i == 0) return fail(origin_error(url.error()));
      continue;
    }
    if (!cfg.dial) {
      last = Error("relay: no transport");
      continue;
    }
    auto ws = cfg.dial(ctx.with_timeout(cfg.timing.dial_wait), *url);
    if (!ws) {
      if (ctx.done()) return fail(*ctx.err());
      last = ws.error();
      continue;
    }
    if (i == 1) log().info("relay", {{"result", "fallback address"}});
    return *ws;
  }
  return fail(last);
}

void Agent::Impl::run(const Context& ctx) {
  run_ctx = ctx;
  TaskGroup watcher;
  watcher.start("relay phones watch", [this, ctx] { watch_phones(ctx); });
  Steady::duration backoff = 1s;
  bool origin_told = false;
  while (!ctx.done()) {
    if (cfg.files.remote_on && !cfg.files.remote_on()) {
      stop_private();
      set_state("off");
      if (!sleep(ctx, 1s)) break;
      continue;
    }
    std::string computer_id;
    if (cfg.files.load_computer) {
      if (auto c = cfg.files.load_computer(); c) computer_id = c->id;
    }
    keep_private(ctx, computer_id);
    if (str::trim(cfg.origin).empty()) {
      set_state("local");
      if (!sleep(ctx, 2s)) break;
      continue;
    }
    std::string acct = account();
    if (acct.empty()) {
      set_state("no-account");
      if (!sleep(ctx, 3s)) break;
      continue;
    }
    if (refused_now().empty()) set_state("dialing");
    auto s = session(ctx, acct);
    if (ctx.done()) break;
    Steady::duration wait = backoff;
    if (!s && (s.error().is(ErrRenamed) || s.error().is(ErrAccount))) {
      {
        std::lock_guard l(mu);
        refused.clear();
        state_word = "local";
      }
      backoff = 1s;
      continue;
    }
    if (!s && bad_hello(s.error())) {
      if (new_identity()) {
        stop_private();  // it starts again with the new id
        backoff = 1s;
        continue;
      }
      log().info("relay", {{"result", "bad hello"}});
      // The relay did not take this hello, so the link is not up while the loop waits.
      if (refused_now().empty()) set_state("local");
      wait = cfg.timing.refused_wait;
    } else if (auto word = s ? std::string() : refusal(s.error()); !word.empty()) {
      log().info("relay", {{"result", word}});
      {
        std::lock_guard l(mu);
        refused = word;
        state_word = word;
      }
      wait = cfg.timing.refused_wait;
    } else if (const auto* o = s ? nullptr : s.error().detail<OriginWhy>()) {
      if (!origin_told) log().info("relay", {{"result", "unusable origin"}, {"why", o->why}});
      origin_told = true;
      set_state("local");
      wait = cfg.timing.refused_wait;
    } else {
      log().info("relay", {{"result", "retry"}});
      if (refused_now().empty()) set_state("local");
    }
    if (!sleep(ctx, wait)) break;
    if (s) {
      backoff = 1s;
    } else if (backoff < 30s) {
      backoff *= 2;
    }
  }
  stop_private();
  watcher.join();
  close_channels();
  tasks.join();
}

Status Agent::Impl::session(const Context& ctx, const std::string& account) {
  auto ws = TRY(dial(ctx));
  ws->set_read_limit(kMaxFrame);
  Files::Computer comp;
  if (cfg.files.load_computer) {
    if (auto c = cfg.files.load_computer(); c) comp = *c;
  }
  const std::string name = cfg.name();
  nlohmann::ordered_json hello{{"t", "hello"}};
  if (!comp.id.empty()) hello["computerId"] = comp.id;
  if (!name.empty()) hello["name"] = name;
  if (!account.empty()) hello["account"] = account;
  if (!comp.secret.empty()) hello["secret"] = comp.secret;
  if (cfg.mac_key && cfg.phone_key) hello["caps"] = {"stream"};
  if (!cfg.version.empty()) hello["version"] = cfg.version;

  Context sctx = ctx.child();
  TaskGroup reader;
  std::mutex result_mu;
  std::optional<Status> result;
  auto end = [&](Status s) -> Status {
    {
      std::lock_guard l(mu);
      live.reset();
      live_computer.clear();
    }
    close_channels();
    std::ignore = ws->close(Context::background().with_timeout(cfg.timing.close_wait), 1000, "");  // may be gone
    sctx.cancel();
    ws->drop();
    reader.join();
    return s;
  };

  if (auto s = write(sctx, *ws, hello); !s) return end(fail(closing(sctx, *ws, s.error())));
  {
    std::lock_guard l(mu);
    live = ws;
    live_computer = comp.id;
    if (refused.empty()) state_word = "up";
  }
  {
    std::lock_guard l(push_mu);
    std::ignore = push_links_locked(sctx, *ws);  // the sync below says it all again
  }
  if (cfg.phones) {
    link_all();
    std::lock_guard l(push_mu);
    std::ignore = push_links_locked(sctx, *ws);
  }
  auto send = [&](const nlohmann::json& f) { return write_text(sctx, *ws, json::text(f)); };
  auto invites = [this] { return cfg.invites ? cfg.invites() : std::vector<std::string>(); };
  {
    std::lock_guard l(push_mu);
    last_sync.reset();
    invite_sync.restart();
    if (auto s = sync_phones_locked(sctx, *ws); !s) return end(fail(closing(sctx, *ws, s.error())));
    if (auto s = invite_sync.sync(invites, send); !s) return end(fail(closing(sctx, *ws, s.error())));
  }
  reader.start("relay reader", [&, ws] {
    auto s = diag::guard([&] { return read_loop(sctx, ws); });
    {
      std::lock_guard l(result_mu);
      result = std::move(s);
    }
    kick();
  });
  reports->restart();
  if (auto s = reports->send(send); !s) return end(s);
  auto refresh = [&]() -> Status {
    std::lock_guard l(push_mu);
    TRY_STATUS(push_links_locked(sctx, *ws));
    TRY_STATUS(sync_phones_locked(sctx, *ws));
    return invite_sync.sync(invites, send);
  };
  auto tick_at = Steady::now() + cfg.timing.sync_every;
  auto report_at = Steady::now() + cfg.timing.report_every;
  for (;;) {
    auto kicked = kick_q.pop(sctx, std::min(tick_at, report_at));
    {
      std::lock_guard l(result_mu);
      if (result) return end(std::move(*result));
    }
    if (sctx.done()) return end(fail(*ctx.err()));
    if (kicked) {
      if (auto s = refresh(); !s) return end(s);
      if (auto s = reports->send(send); !s) return end(s);
    }
    auto t = Steady::now();
    if (t >= tick_at) {
      tick_at = t + cfg.timing.sync_every;
      if (cfg.files.remote_on && !cfg.files.remote_on()) return end({});
      if (cfg.name() != name) return end(fail(ErrRenamed));
      if (cfg.files.stored_account) {
        auto stored = cfg.files.stored_account();
        if (!stored.empty() && stored != account) return end(fail(ErrAccount));
      }
      {
        std::lock_guard l(mu);
        if (!refused.empty()) {
          refused.clear();
          state_word = "up";
        }
      }
      if (auto s = refresh(); !s) return end(s);
    }
    if (t >= report_at) {
      report_at = t + cfg.timing.report_every;
      if (auto s = reports->send(send); !s) return end(s);
    }
  }
}

Status Agent::Impl::read_loop(const Context& ctx, const std::shared_ptr<Socket>& ws) {
  // A channel's frame goes from the socket's thread straight to its channel; the loop sees
  // only what must keep its order behind a text message, or a channel that is full.
  ws->set_binary_hook([this](std::string_view m) { return to_channel_now(m); });
  struct Unhook {
    Socket& ws;
    ~Unhook() { ws.set_binary_hook({}); }
  } unhook{*ws};
  for (;;) {
    Message m = TRY(ws->read(ctx));
    if (m.binary) {
      to_channel(m.data);
      continue;
    }
    auto j = nlohmann::json::parse(m.data, nullptr, false);
    if (j.is_discarded() || !j.is_object()) continue;
    const std::string t = json::string_or_empty(j, "t");
    if (t == "open") {
      open_channel(ctx, ws, json::string_or_empty(j, "ch"), json::string_or_empty(j, "keyHash"), json::string_or_empty(j, "join"));
    } else if (t == "close") {
      close_channel(json::string_or_empty(j, "ch"));
    } else if (t == "ping") {
      TRY_STATUS(write(ctx, *ws, nlohmann::ordered_json{{"t", "pong"}}));
    } else if (t == "req") {
      TRY_STATUS(start_plain(ctx, ws, std::move(j)));
    } else if (t == "unsaved") {
      unsaved(json::string_or_empty(j, "of"), json::string_or_empty(j, "keyHash"));
    } else if (t == "push-gone") {
      auto token = notify::push_gone_token(json::string_or_empty(j, "token"));
      if (token && cfg.on_push_gone) cfg.on_push_gone(*token);
    } else if (t == "diag-ok" || t == "diag-no") {
      reports->answer(j);
    }
  }
}

}  // namespace tolvo::relay
