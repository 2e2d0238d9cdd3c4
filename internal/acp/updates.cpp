// Session updates, transcript entries, tool calls, usage and permission questions of a thread.
#include <openssl/sha.h>

#include <cmath>

#include "internal/acp/fsreq.hpp"
#include "internal/acp/session.hpp"
#include "lib/base/strings.hpp"
#include "lib/crypto/crypto.hpp"
#include "lib/json/read.hpp"

namespace tolvo::acp {

using nlohmann::json;
using tolvo::json::strict_text;

namespace {

Record entry_record(const char* op, const Entry& e) {
  Record r = make_record(op);
  r.entry = e;
  return r;
}

}  // namespace

int64_t Session::add(Entry e) {
  e.seq = int64_t(entries_.size());
  if (e.at == Time{}) e.at = now_();
  entries_.push_back(e);
  msg_id_.clear();
  if (log_) log_->write(entry_record("add", e));
  return e.seq;
}

void Session::set(const Entry& e) {
  if (e.seq < 0 || e.seq >= int64_t(entries_.size())) return;
  entries_[size_t(e.seq)] = e;
  if (log_) log_->write(entry_record("set", e));
}

void Session::note(const std::string& text) { add(make_entry("note", text)); }

void Session::chunk_from(const std::string& role, const std::string& origin, const std::string& msg_id,
                         const std::string& text) {
  if (text.empty()) return;
  if (!entries_.empty()) {
    Entry& last = entries_.back();
    if (last.role == role && last.origin == origin && role != "note" &&
        (msg_id.empty() || msg_id_.empty() || msg_id == msg_id_)) {
      last.text += text;
      if (log_) {
        Record r = make_record("more");
        r.seq = last.seq;
        r.text = text;
        log_->write(r);
      }
      if (!msg_id.empty()) msg_id_ = msg_id;
      return;
    }
  }
  add(make_entry(role, text, origin));
  msg_id_ = msg_id;
}

void Session::apply_tool(const ToolUpdate& u) {
  auto known = tools_.find(u.tool_call_id);
  bool have = known != tools_.end() && known->second < int64_t(entries_.size()) &&
              entries_[size_t(known->second)].tool != nullptr;
  ToolInfo base = have ? *entries_[size_t(known->second)].tool : make_tool(u.tool_call_id, "pending");
  auto merged = std::make_shared<const ToolInfo>(merge_tool(std::move(base), u));
  std::string text = merged->title.empty() ? kind_label(merged->kind) : merged->title;
  if (have) {
    Entry e = entries_[size_t(known->second)];
    e.text = std::move(text);
    e.tool = std::move(merged);
    set(e);
  } else {
    tools_[u.tool_call_id] = add(make_entry("tool", std::move(text), "", std::move(merged)));
  }
}

bool Session::plan(const json& entries) {
  std::string text;
  if (entries.is_array()) {
    bool first = true;
    for (const auto& p : entries) {
      if (!p.is_object()) continue;
      // A step whose texts do not decode drops the whole update.
      auto status = strict_text(p, "status"), content = strict_text(p, "content");
      if (!status || !content) return false;
      const char* mark = *status == "completed" ? "[x]" : *status == "in_progress" ? "[~]" : "[ ]";
      if (!first) text += '\n';
      text += std::string(mark) + " " + *content;
      first = false;
    }
  }
  if (plan_seq_ >= 0 && plan_seq_ < int64_t(entries_.size())) {
    Entry e = entries_[size_t(plan_seq_)];
    e.text = std::move(text);
    set(e);
  } else {
    plan_seq_ = add(make_entry("plan", std::move(text)));
  }
  return true;
}

void Session::cancel_tools() {
  for (int64_t i = std::max<int64_t>(turn_start_, 0); i < int64_t(entries_.size()); ++i) {
    const Entry& e = entries_[size_t(i)];
    if (!e.tool || (e.tool->status != "pending" && e.tool->status != "in_progress")) continue;
    auto t = std::make_shared<ToolInfo>(*e.tool);
    t->status = "cancelled";
    Entry c = e;
    c.tool = std::move(t);
    set(c);
  }
}

void Session::save_state() {
  if (!log_) return;
  Record r = make_record("state");
  r.state = Saved{done_, failed_, stop_, title_, limit_};
  log_->write(r);
}

void Session::save_usage() {
  if (!log_) return;
  Record r = make_record("usage");
  r.usage = usage_;
  log_->write(r);
}

void Session::write_meta() {
  if (!log_) return;
  Meta m{made_.agent,         made_.cwd,        made_.started,    agent_session_, made_.account, made_.continued_from, made_.continued_why,
         continued_to_, made_.started_by, models_.now(), command_,      made_.mode,    made_.project};
  Record r = make_record("meta");
  r.meta = std::move(m);
  log_->write(r);
}

void Session::ping_locked() {
  ++rev_;
  changed_.post();
  if (hooks_.ping) hooks_.ping();
}

void Session::changed_locked() {
  updated_ = now_();
  ping_locked();
}

// An update with a field of another type than its kind's is dropped, as one whose kind does not
// decode: it must not end the reading thread, and with it the bridge.
void Session::handle_update(const json& params) try {
  if (!params.is_object()) return;
  auto at = params.find("update");
  if (at == params.end() || !at->is_object()) return;
  const json& u = *at;
  // Only the session, the kind and the message id need to decode for every kind.
  auto sid = strict_text(params, "sessionId"), kind_text = strict_text(u, "sessionUpdate"),
       msg_text = strict_text(u, "messageId");
  if (!sid || !kind_text || !msg_text) return;
  const std::string &kind = *kind_text, &msg_id = *msg_text;
  std::lock_guard lock(mu_);
  if (!agent_session_.empty() && *sid != agent_session_) return;
  if (replaying_ && kind != "session_info_update" && kind != "config_option_update" &&
      kind != "current_model_update")
    return;
  if (kind != "user_message_chunk") echo_.clear();
  json content = u.contains("content") ? u["content"] : json();
  if (kind == "agent_message_chunk" || kind == "agent_thought_chunk") {
    chunk_from(kind == "agent_message_chunk" ? "assistant" : "thought", "", msg_id, content_text(content));
    changed_locked();
  } else if (kind == "user_message_chunk") {
    std::string text = content_text(content);
    if (!echo_.empty() && text.size() <= echo_.size() && echo_.compare(0, text.size(), text) == 0) {
      echo_.erase(0, text.size());
      return;
    }
    echo_.clear();
    chunk_from("user", "injected", msg_id, text);
    changed_locked();
  } else if (kind == "tool_call" || kind == "tool_call_update") {
    auto t = tool_update_from(u);
    if (!t || t->tool_call_id.empty()) return;
    apply_tool(*t);
    changed_locked();
  } else if (kind == "plan") {
    if (plan(u.contains("entries") ? u["entries"] : json())) changed_locked();
  } else if (kind == "session_info_update") {
    auto it = u.find("title");
    if (it == u.end() || it->is_null() || !it->is_string()) return;
    title_ = it->get<std::string>();
    save_state();
    changed_locked();
  } else if (kind == "current_mode_update") {
    auto it = u.find("currentModeId");
    if (it == u.end() || !it->is_string()) return;
    std::string m = it->get<std::string>();
    if (m.empty() || m == mode_offer_.current) return;
    mode_offer_.current = m;
    changed_locked();
  } else if (kind == "config_option_update" || kind == "current_model_update") {
    auto s = session_models_from(u);
    if (!s) return;
    std::string shown = models_.now(), mode = mode_offer_.current;
    note_models(*s);
    if (!s->current_model_id.empty() && models_.offers(s->current_model_id)) models_.current = s->current_model_id;
    if (models_.now() != shown) {
      write_meta();
      changed_locked();
    } else if (mode_offer_.current != mode) {
      changed_locked();
    }
  } else if (kind == "usage_update") {
    note_usage(u);
  }
} catch (const json::exception&) {
  return;
}

void Session::handle_request(const json& id, const std::string& method, const json& params, Conn::Respond respond) {
  if (method == "session/request_permission") {
    request_permission(id, params, std::move(respond));
    return;
  }
  if (method == "fs/read_text_file" || method == "fs/write_text_file") {
    FsFolder folder;
    {
      std::lock_guard lock(mu_);
      folder = {made_.cwd, made_.root};
    }
    // With the thread's own folder as given, paths written under a linked folder still resolve.
    auto r = answer_fs(folder, method, params);
    if (r) {
      respond(*r, std::nullopt);
    } else if (const auto* e = r.error().detail<RPCError>()) {
      respond(nullptr, *e);
    } else {
      respond(nullptr, RPCError{kCodeInternal, r.error().message()});
    }
    return;
  }
  respond(nullptr, RPCError{kCodeMethodNotFound, "Method not found: " + method});
}

void Session::request_permission(const json& id, const json& params, Conn::Respond respond) {
  ToolUpdate tool_call;
  std::vector<std::pair<Option, std::string>> options;  // with the agent's own kind
  try {
    if (!params.is_object()) throw json::type_error::create(302, "params is not an object", nullptr);
    auto tc = params.find("toolCall");
    if (tc != params.end() && !tc->is_null()) {
      auto t = tool_update_from(*tc);
      if (!t) throw json::other_error::create(501, t.error().message(), nullptr);
      tool_call = *t;
    }
    auto os = params.find("options");
    if (os != params.end() && !os->is_null()) {
      for (const auto& o : os->get<std::vector<json>>()) {
        // nlohmann's own failure text goes back to the agent, as it always has.
        auto text = [&o](const char* key) {
          auto it = o.find(key);
          return it == o.end() || it->is_null() ? std::string() : it->get<std::string>();
        };
        std::string k = text("kind");
        options.push_back({Option{text("optionId"), text("name"), option_kind(k)}, k});
      }
    }
  } catch (const json::exception& e) {
    respond(nullptr, RPCError{-32602, std::string("bad request_permission params: ") + e.what()});
    return;
  }
  std::lock_guard lock(mu_);
  if (cancelling_ || options.empty()) {
    start_task([respond] { respond(cancelled_result(), std::nullopt); });
    return;
  }
  echo_.clear();
  ToolInfo tool = merge_tool(make_tool(tool_call.tool_call_id), tool_call);
  if (!tool_call.tool_call_id.empty()) {
    apply_tool(tool_call);
    const Entry& e = entries_[size_t(tools_[tool_call.tool_call_id])];
    if (e.tool) tool = *e.tool;
  }
  Permission p;
  p.question = question(tool);
  std::string digest_in = id_ + '\0' + id.dump() + '\0' + tool_call.tool_call_id;
  for (auto& [o, k] : options) {
    digest_in += '\0' + o.id + '\0' + k;
    p.options.push_back(o);
  }
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(digest_in.data()), digest_in.size(), md);
  p.id = crypto::hex_encode(std::string_view(reinterpret_cast<const char*>(md), 8));
  asks_.push_back(Ask{std::move(p), std::move(respond)});
  changed_locked();
}

void Session::note_usage(const json& update) {
  auto u = usage_update_from(update);
  if (!u) return;
  if (u->size) usage_.context_size = count(*u->size);
  if (u->used) usage_.context_used = count(*u->used);
  if (!u->has_cost || !u->amount || !std::isfinite(*u->amount) || *u->amount < 0) return;
  if (!u->currency.empty() && !::tolvo::str::iequals(u->currency, "usd")) return;
  double amount = *u->amount;
  double delta = amount - cost_running_;
  if (delta < 0) delta = amount;
  cost_running_ = amount;
  cost_cumulative_ = true;
  if (working_) {
    cost_pending_ += delta;
    return;
  }
  if (delta <= 0) return;
  Tokens cost;
  cost.cost_usd = delta;
  cost.costed = true;
  usage_.total = usage_.total.plus(cost);
  save_usage();
  auto self = weak_from_this().lock();
  if (hooks_.turned && self) {
    Turn t;
    t.at = now_();
    t.used = cost;
    start_task([self, t, hook = hooks_.turned] { hook(self, t); });
  }
}

TurnTokens Session::end_turn_usage(const json& result) {
  TurnTokens t = turn_tokens(result);
  if (cost_cumulative_) {
    t.tokens.cost_usd = cost_pending_;
    t.tokens.costed = true;
  }
  cost_pending_ = 0;
  usage_.turns += 1;
  usage_.last = t.tokens;
  usage_.total = usage_.total.plus(t.tokens);
  save_usage();
  return t;
}

std::string Session::last_agent_text() const {
  for (int64_t i = int64_t(entries_.size()) - 1; i >= std::max<int64_t>(turn_start_, 0); --i) {
    const Entry& e = entries_[size_t(i)];
    if (e.role == "thought") continue;
    return e.role == "assistant" ? e.text : std::string();
  }
  return {};
}

}  // namespace tolvo::acp
