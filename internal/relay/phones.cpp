// Which phones the relay may connect: single link and unlink announcements, the full list,
// the relay's "unsaved" answers and the watcher that closes a dropped phone's channels.
#include "internal/relay/agent_impl.hpp"

namespace tolvo::relay {

namespace {
bool hash_sized(const std::string& h) { return h.size() == 64; }
}  // namespace

void Agent::link(const std::string& key_hash, const std::string& role) {
  if (!hash_sized(key_hash)) return;
  {
    std::lock_guard l(impl_->mu);
    bool queued = false;
    for (const auto& p : impl_->links) queued = queued || (p.key_hash == key_hash && p.role == role);
    if (!queued) impl_->links.push_back({key_hash, role, false});
  }
  impl_->kick();
}

void Agent::unlink(const std::string& key_hash) { impl_->unlink_key(key_hash); }

void Agent::Impl::unlink_key(const std::string& key_hash) {
  if (!hash_sized(key_hash)) return;
  {
    std::lock_guard l(mu);
    if (std::find(unlinks.begin(), unlinks.end(), key_hash) == unlinks.end()) unlinks.push_back(key_hash);
  }
  close_key_channels(key_hash, true);
  kick();
}

void Agent::ended(const std::string& key_hash) {
  if (!hash_sized(key_hash)) return;
  {
    std::lock_guard l(impl_->mu);
    if (impl_->ended_set.size() >= kEndedMost) impl_->ended_set.clear();
    impl_->ended_set.insert(key_hash);
  }
  unlink(key_hash);
}

void Agent::close_key(const std::string& key_hash) { impl_->close_key_channels(key_hash, true); }

void Agent::Impl::close_key_channels(const std::string& key_hash, bool mark_here) {
  std::vector<std::shared_ptr<Channel>> hit;
  {
    std::lock_guard l(mu);
    if (auto it = direct.find(key_hash); it != direct.end()) {
      for (const auto& ch : it->second) {
        if (mark_here) ch->direct->here = true;
        hit.push_back(ch);
      }
    }
    for (const auto& [id, ch] : chans) {
      if (ch->key_hash == key_hash) hit.push_back(ch);
    }
  }
  for (const auto& ch : hit) ch->ctx.cancel();
}

Status Agent::Impl::push_links_locked(const Context& ctx, Socket& ws) {
  std::vector<Phone> ls;
  std::vector<std::string> us;
  {
    std::lock_guard l(mu);
    ls.swap(links);
    us.swap(unlinks);
  }
  for (const auto& p : ls) {
    nlohmann::ordered_json f{{"t", "link"}, {"keyHash", p.key_hash}, {"role", p.role}};
    TRY_STATUS(write(ctx, ws, f));
  }
  for (const auto& h : us) {
    nlohmann::ordered_json f{{"t", "unlink"}, {"keyHash", h}};
    bool was_ended;
    {
      std::lock_guard l(mu);
      was_ended = ended_set.contains(h);
    }
    if (was_ended) f["why"] = "ended";
    TRY_STATUS(write(ctx, ws, f));
  }
  return {};
}

Agent::Impl::PhoneList Agent::Impl::phone_list() {
  PhoneList out;
  if (!cfg.phones) return out;
  for (const auto& p : cfg.phones()) {
    if (!hash_sized(p.key_hash)) continue;
    out.hashes.push_back(p.key_hash);
    out.roles[p.key_hash] = p.role;
  }
  return out;
}

void Agent::Impl::close_dropped(const std::map<std::string, std::string>& now_listed) {
  auto old = std::move(listed);
  listed = now_listed;
  if (!old) return;
  for (const auto& [h, role] : *old) {
    auto it = now_listed.find(h);
    if (it == now_listed.end() || it->second != role) close_key_channels(h, true);
  }
}

Status Agent::Impl::sync_phones_locked(const Context& ctx, Socket& ws) {
  auto list = phone_list();
  close_dropped(list.roles);
  std::string text = "[";
  for (size_t i = 0; i < list.hashes.size(); ++i) text += (i ? "," : "") + list.hashes[i];
  text += "]";
  if (last_sync && *last_sync == text && now() - last_sync_at < cfg.timing.sync_refresh) return {};
  nlohmann::ordered_json f{{"t", "sync"}, {"hashes", list.hashes}};
  TRY_STATUS(write(ctx, ws, f));
  last_sync = text;
  last_sync_at = now();
  return {};
}

void Agent::Impl::watch_phones(const Context& ctx) {
  if (!cfg.phones) return;
  while (sleep(ctx, cfg.timing.sync_every)) {
    {
      std::lock_guard l(push_mu);
      close_dropped(phone_list().roles);
    }
    tell_private();
  }
}

void Agent::Impl::link_all() {
  if (!cfg.phones) return;
  std::vector<Phone> add;
  for (const auto& p : cfg.phones()) {
    if (!p.shared && hash_sized(p.key_hash)) add.push_back(p);
  }
  std::lock_guard l(mu);
  for (auto& p : add) {
    bool queued = false;
    for (const auto& q : links) queued = queued || (q.key_hash == p.key_hash && q.role == p.role);
    if (!queued) links.push_back({p.key_hash, p.role, false});
  }
}

void Agent::Impl::unsaved(const std::string& of, const std::string& key_hash) {
  std::lock_guard l(mu);
  if (of == "link" || of == "sync") {
    retry_all = true;
  } else if (of == "unlink") {
    if (!hash_sized(key_hash)) return;
    retry_unlinks.insert(key_hash);
  } else {
    return;
  }
  if (retrying) return;
  auto t = now();
  if (retry_wait == Steady::duration::zero() || !last_unsaved || t - *last_unsaved > cfg.timing.unsaved_calm) {
    retry_wait = cfg.timing.unsaved_wait;
  } else {
    retry_wait = std::min(retry_wait * 2, cfg.timing.unsaved_most);
  }
  last_unsaved = t;
  retrying = true;
  auto wait = retry_wait;
  std::weak_ptr<Impl> self = weak_from_this();
  tasks.start("relay re-send", [self, wait, rctx = run_ctx] {
    auto me = self.lock();
    if (!me || !me->sleep(rctx, wait)) return;
    me->say_again();
  });
}

void Agent::Impl::say_again() {
  std::set<std::string> again;
  bool all;
  {
    std::lock_guard l(mu);
    again.swap(retry_unlinks);
    all = retry_all;
    retry_all = false;
    retrying = false;
  }
  for (const auto& h : again) unlink_key(h);
  if (all) {
    link_all();
    std::lock_guard l(push_mu);
    last_sync.reset();
  }
  kick();
}

}  // namespace tolvo::relay
