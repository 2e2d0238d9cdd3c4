#include "internal/notify/notify.hpp"

#include <nlohmann/json.hpp>

#include "lib/base/strings.hpp"
#include "lib/crypto/crypto.hpp"
#include "lib/crypto/keys.hpp"
#include "lib/json/json.hpp"

namespace tolvo::notify {

namespace {

using Json = nlohmann::ordered_json;

constexpr std::string_view kDot = "\xC2\xB7";  // U+00B7

bool needs_user(const Row& r) { return (r.flags & kFlagNeeds) != 0 || !r.prompt_id.empty(); }

// Blanks and middle dots off both ends, so an empty project or branch leaves no separator.
std::string_view trim_line(std::string_view s) {
  for (;;) {
    if (s.starts_with(' ')) s.remove_prefix(1);
    else if (s.starts_with(kDot)) s.remove_prefix(kDot.size());
    else if (s.ends_with(' ')) s.remove_suffix(1);
    else if (s.ends_with(kDot)) s.remove_suffix(kDot.size());
    else return s;
  }
}

// Names and questions come from agents and may hold bytes that are not UTF-8.
std::string encode(const Json& doc) { return doc.dump(-1, ' ', false, Json::error_handler_t::replace); }

Json body(std::string_view title, std::string_view text, std::string_view computer, std::string_view session) {
  return Json{{"title", title}, {"body", text}, {"computerId", computer}, {"sessionId", session}};
}

}  // namespace

const Random& secure_random() {
  static const Random r = [](std::span<uint8_t> out) -> Status {
    crypto::random_fill(out);
    return {};
  };
  return r;
}

Row row_of(const nlohmann::json& row) {
  using json::string_or_empty;
  Row r;
  r.id = string_or_empty(row, "id");
  r.name = string_or_empty(row, "name");
  r.project = string_or_empty(row, "projectId");
  r.branch = string_or_empty(row, "branch");
  if (auto f = row.find("flags"); f != row.end() && f->is_number()) r.flags = static_cast<int>(f->get<double>());
  if (auto p = row.find("prompt"); p != row.end() && p->is_object()) {
    r.question = string_or_empty(*p, "question");
    r.prompt_id = string_or_empty(*p, "id");
    if (auto o = p->find("options"); o != p->end() && o->is_array()) {
      for (const auto& opt : *o) {
        if (!opt.is_object()) continue;
        auto n = opt.find("n");
        r.options.push_back({n != opt.end() && n->is_number_integer() ? n->get<int>() : 0,
                             string_or_empty(opt, "label"), string_or_empty(opt, "kind")});
      }
    }
  }
  return r;
}

std::vector<Event> events(const std::optional<Row>& prev, const Row& cur) {
  std::vector<Event> out;
  if (!prev) return out;
  if (needs_user(cur) &&
      (!needs_user(*prev) || (!cur.prompt_id.empty() && cur.prompt_id != prev->prompt_id))) {
    out.push_back({"needs", cur});
  }
  if ((cur.flags & kFlagFailed) && !(prev->flags & kFlagFailed)) {
    out.push_back({"failed", cur});
  } else if ((prev->flags & kFlagWorking) && !(cur.flags & kFlagWorking) && (cur.flags & kFlagDone)) {
    out.push_back({"done", cur});
  }
  return out;
}

std::string ask_line(std::string_view question) {
  std::string last;
  for (const auto& piece : str::split(str::trim(question), '\n')) {
    std::string_view t = str::trim(piece);
    if (!t.empty()) last = std::string(t);
  }
  return last;
}

Result<std::string> seal(std::string_view key, std::string_view plain, const Random& random) {
  if (key.size() != kKeyLen) return fail("notify: key must be 32 bytes");
  crypto::Key32 k;
  std::copy(key.begin(), key.end(), k.begin());
  crypto::GcmNonce nonce;
  TRY_STATUS(random(nonce));
  std::string out(reinterpret_cast<const char*>(nonce.data()), nonce.size());
  crypto::Aead(k).seal(nonce, {}, plain, out);
  return crypto::base64_encode(out, crypto::B64::Std);
}

std::string Notifier::current_id() const {
  if (id) {
    if (std::string now_id = id(); !now_id.empty()) return now_id;
  }
  return computer_id;
}

std::string Notifier::text(const Event& event) {
  const Row& r = event.row;
  std::string name(str::trim(r.name));
  if (name.empty()) name = "A session";
  std::string line(trim_line(r.project + " " + std::string(kDot) + " " + r.branch));
  Json doc;
  if (event.kind == "needs") {
    std::string ask = ask_line(r.question);
    doc = body(name + " needs you", ask.empty() ? "Waiting for your answer." : ask, current_id(), r.id);
    if (!r.prompt_id.empty()) doc["promptId"] = r.prompt_id;
    if (!r.options.empty()) {
      Json opts = Json::array();
      for (const auto& o : r.options) opts.push_back(Json{{"n", o.n}, {"label", o.label}, {"kind", o.kind}});
      doc["options"] = std::move(opts);
    }
  } else if (event.kind == "failed") {
    doc = body(name + " failed", line, current_id(), r.id);
  } else {
    doc = body(name + " is done", line, current_id(), r.id);
  }
  return encode(doc);
}

std::vector<Push> Notifier::pushes(const Event& event, const std::vector<Phone>& phones) {
  std::vector<Push> out;
  if (present && present()) return out;
  auto at = clock ? clock() : std::chrono::steady_clock::now();
  const std::string key = event.row.id + "/" + event.kind;
  {
    std::lock_guard lock(mu_);
    auto it = last_.find(key);
    if (it != last_.end() && at - it->second < kEvery) return out;
    if (event.kind == "needs" && !event.row.prompt_id.empty()) {
      auto s = sent_.find(key);
      if (s != sent_.end() && s->second == event.row.prompt_id) return out;
    }
    last_[key] = at;
    sent_[key] = event.row.prompt_id;
  }
  const std::string plain = text(event);
  const bool needs = event.kind == "needs";
  const std::string category = needs ? "prompt" : "done";
  for (const auto& phone : phones) {
    if (phone.token.empty() || phone.key.size() != kKeyLen) continue;
    if (needs ? !phone.action : !phone.decides) continue;
    auto sealed = seal(phone.key, plain, random ? random : secure_random());
    if (!sealed) continue;
    out.push_back(Push{phone.token, phone.env, std::move(*sealed), event.row.id, category});
  }
  return out;
}

Result<Push> Notifier::single(const Phone& phone, std::string_view title, std::string_view text, std::string collapse,
                              std::string category) {
  std::string sealed = TRY(seal(phone.key, encode(body(title, text, current_id(), "")), random ? random : secure_random()));
  return Push{phone.token, phone.env, std::move(sealed), std::move(collapse), std::move(category)};
}

Result<Push> Notifier::test(const Phone& phone, std::string_view computer_name) {
  std::string_view name = str::trim(computer_name);
  return single(phone, "Test from " + std::string(name.empty() ? "this Mac" : name),
                "Notifications from this Mac reach this phone.", "test", "done");
}

Result<Push> Notifier::join(const Phone& phone, std::string_view text, std::string_view collapse) {
  return single(phone, "Join request", text, std::string(collapse), "join");
}

Result<Push> Notifier::notice(const Phone& phone, std::string_view title, std::string_view text,
                              std::string_view collapse) {
  return single(phone, title, text, std::string(collapse), "done");
}

std::string push_frame(const Push& push) {
  Json f{{"t", "push"}, {"token", push.token}, {"env", push.env}, {"sealed", push.sealed}};
  if (!push.collapse.empty() && push.collapse.size() <= kMaxCollapse) f["collapse"] = push.collapse;
  f["category"] = push.category;
  return encode(f);
}

std::string activity_frame(std::string_view token, std::string_view env, const std::map<std::string, int64_t>& state,
                           std::string_view computer_id, int64_t stale) {
  auto count = [&](const char* k) {
    auto it = state.find(k);
    return it == state.end() ? int64_t(0) : it->second;
  };
  Json f{{"t", "activity"},
         {"token", token},
         {"env", env},
         {"state", Json{{"needs", count("needs")}, {"working", count("working")}, {"done", count("done")}}}};
  if (!computer_id.empty()) f["computerId"] = computer_id;
  f["stale"] = stale;
  return encode(f);
}

std::optional<std::string> push_gone_token(std::string_view token) {
  if (token.size() < 32 || token.size() > 200) return std::nullopt;
  for (char c : token)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  return std::string(token);
}

}  // namespace tolvo::notify
