// GET /v1/stream: the door of a phone's direct link. The phone names itself by its stream
// name; the end-to-end handshake inside the link proves it.
#include <arpa/inet.h>

#include <cstring>
#include <thread>

#include "internal/httpapi/guards.hpp"
#include "internal/httpapi/answers.hpp"
#include "internal/httpapi/ip.hpp"
#include "internal/httpapi/phones/phones.hpp"
#include "internal/httpapi/request.hpp"
#include "lib/base/strings.hpp"
#include "lib/net/websocket.hpp"

namespace tolvo::httpapi {

namespace {

constexpr std::string_view kStreamPrefix = "pelk-keyhash.";
constexpr std::string_view kNotEnrolled = "This Mac has no end-to-end key for this device.";
constexpr auto kWatchPeriod = std::chrono::seconds(2);

std::string ip_text(const Ip& ip) {
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(ip.v4 ? AF_INET : AF_INET6, ip.data(), buf, sizeof buf);
  return buf;
}

// An IPv4 address as it is, a link-local one whole with its zone, any other IPv6 address as
// its /64: one phone moves freely inside its network's prefix.
std::string caller_key(const Ip& addr, std::string_view prefix) {
  Ip ip = addr.unmap();
  std::string text;
  if (ip.v4) {
    text = ip_text(ip);
  } else if (ip.link_local_v6()) {
    text = ip_text(ip) + (ip.zone.empty() ? "" : "%" + ip.zone);
  } else {
    Ip net = ip;
    std::fill(net.bytes.begin() + 8, net.bytes.end(), 0);
    text = ip_text(net) + "/64";
  }
  return std::string(prefix) + text;
}

std::string requested_stream(const net::Request& r) {
  for (const std::string& line : r.headers.values("Sec-WebSocket-Protocol")) {
    for (const std::string& item : str::split(line, ',')) {
      std::string_view v = str::trim(item);
      if (!v.starts_with(kStreamPrefix)) continue;
      std::string_view name = v.substr(kStreamPrefix.size());
      if (name.size() == 64 && str::is_lower_hex(name)) return std::string(name);
    }
  }
  return "";
}

// The source of a tunnel call and the device it names: the tunnel gives every caller the
// loopback address, so its own header is the only thing that tells them apart.
std::string origin_pair(const net::Request& r, const std::string& attempt, const std::string& key_hash) {
  std::string source = attempt;
  auto peer = parse_ip(client_ip(r), true);
  if (peer && peer->unmap().loopback()) {
    if (auto cf = parse_ip(str::trim(r.headers.value("CF-Connecting-IP")), true)) {
      Ip plain = *cf;
      plain.zone.clear();
      source = caller_key(plain, "cf:");
    }
  }
  return source + "|" + key_hash;
}

}  // namespace

std::string Phones::attempt_from(const net::Request& r) const {
  std::string text = client_ip(r);
  auto ip = parse_ip(text, true);
  if (!ip || ip->unmap().loopback()) return text;
  return caller_key(*ip, "");
}

std::chrono::nanoseconds Phones::watch_period() const {
  return deps_.recheck > std::chrono::nanoseconds::zero() ? deps_.recheck : std::chrono::nanoseconds(kWatchPeriod);
}

bool Slots::try_take() {
  int n = free_.load();
  while (n > 0) {
    if (free_.compare_exchange_weak(n, n - 1)) return true;
  }
  return false;
}

void Slots::give() { free_.fetch_add(1); }

void Phones::refuse_unknown_name(net::ResponseWriter& w, net::Request& r) {
  if (!unknown_pause_.try_take()) {
    write_err(w, r, 429, "unauthorized", "too many attempts");
    return;
  }
  unknown_wait(r.ctx, book_.pause());
  unknown_pause_.give();
  write_err(w, r, 403, "not_enrolled", kNotEnrolled);
}

void Phones::watch_stream(const Context& link, const std::string& key_hash, const pair::Identity& was,
                          bool outside) {
  while (!link.wait_for(std::chrono::duration_cast<Context::Clock::duration>(watch_period()))) {
    if (outside && deps_.remote_on && !deps_.remote_on()) break;
    deps_.keeper->reload();
    auto now = deps_.keeper->device_store().by_key_hash(key_hash);
    if (!now || now->id != was.id || now->role != was.role) break;
  }
  link.cancel();
}

void Phones::v1_stream(net::ResponseWriter& w, net::Request& r) {
  if (!deps_.direct) {
    not_found(w);
    return;
  }
  bool outside = deps_.guards && deps_.guards->outsider(r);
  if (outside && deps_.remote_on && !deps_.remote_on()) {
    not_found(w);
    return;
  }
  if (!str::iequals(str::trim(r.headers.value("Upgrade")), "websocket")) {
    write_err(w, r, 426, "bad_request", "expected websocket");
    return;
  }
  std::string from = attempt_from(r);
  const bool unverified = tunnel_mark(r);
  auto source_refused = [&](const std::string& source) {
    if (bans_->banned(source)) {
      write_err(w, r, 429, "unauthorized", "too many attempts");
      return true;
    }
    if (book_.churn_refuses(source)) {
      write_err(w, r, 429, "too_many_streams",
                "Too many links to this Mac were opened and dropped lately. Try again in a few minutes.");
      return true;
    }
    return false;
  };
  if (!unverified && source_refused(from)) return;
  std::string name = requested_stream(r);
  if (name.empty()) {
    write_err(w, r, 400, "bad_request", "name the device by its stream name in the pelk-keyhash subprotocol");
    return;
  }
  auto key_hash = deps_.keeper->device_store().key_hash_by_stream(name);
  auto id = key_hash ? deps_.keeper->device_store().by_key_hash(*key_hash) : std::nullopt;
  auto e2e = key_hash ? deps_.keeper->device_store().e2e_for(*key_hash) : std::nullopt;
  if (!key_hash || !id || !e2e) {
    if (unverified) {
      refuse_unknown_name(w, r);
      return;
    }
    // The whole pause, even for a caller that hangs up: guessing names costs the same.
    unknown_wait(Context::background(), book_.pause());
    if (bans_->fail(from)) {
      write_err(w, r, 429, "unauthorized", "too many attempts");
    } else {
      write_err(w, r, 403, "not_enrolled", kNotEnrolled);
    }
    return;
  }
  if (unverified) {
    from = origin_pair(r, from, *key_hash);
    if (source_refused(from)) return;
  }
  Context link = r.ctx.child();
  auto slot = book_.take(*key_hash, from, [link] { link.cancel(); });
  if (!slot) {
    write_err(w, r, 429, "too_many_streams", "This device has too many links to this Mac open.");
    return;
  }
  struct GiveBack {
    DirectBook& book;
    const std::string& key_hash;
    const std::shared_ptr<DirectSlot>& slot;
    const Context& link;
    ~GiveBack() {
      link.cancel();
      book.give(key_hash, slot);
    }
  } give_back{book_, *key_hash, slot, link};
  auto conn = net::accept(w, r, "pelk-stream.v1");
  if (!conn) return;  // the library answered
  std::thread watch([this, link, hash = *key_hash, was = *id, outside] { watch_stream(link, hash, was, outside); });
  auto replied = [this, hash = *key_hash, slot] { book_.reply(hash, slot); };
  auto proved = [this, hash = *key_hash, slot] { book_.prove(hash, slot); };
  auto end = static_cast<DirectEnd>(deps_.direct(link, std::move(*conn), *key_hash, replied, proved));
  link.cancel();
  watch.join();
  if (book_.closed_here(slot)) return;
  if (end == DirectEnd::Dropped) {
    book_.dropped(from);
  } else if (end == DirectEnd::Failed) {
    std::ignore = bans_->fail(from);  // a ban shows on the next attempt
  }
}

}  // namespace tolvo::httpapi
