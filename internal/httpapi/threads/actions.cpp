// Acting on one direct thread: message, stop, interrupt, answer, resume, and a key in its pane.
#include "internal/accounts/accounts.hpp"
#include "internal/accounts/store.hpp"
#include "internal/confirm/confirm.hpp"
#include "internal/folders/folders.hpp"
#include "internal/httpapi/answers.hpp"
#include "internal/httpapi/body.hpp"
#include "internal/httpapi/request.hpp"
#include "internal/httpapi/threads/threads.hpp"
#include "lib/base/strings.hpp"
#include "lib/crypto/crypto.hpp"
#include "lib/proc/proc.hpp"

namespace tolvo::httpapi {

namespace {

constexpr size_t kMessageBody = 32768;
constexpr size_t kMessageText = 16384;
constexpr size_t kAnswerBody = 1024;
constexpr size_t kConfirmBody = 4096;
constexpr size_t kAgentChars = 40;
constexpr size_t kFirstChars = 8000;
constexpr const char* kContinued = "This thread already goes on in another thread.";

}  // namespace

Threads::Threads(Deps deps) : deps_(std::move(deps)) {
  process_tag_ = crypto::hex_encode(crypto::random_bytes(4));
  confirms_ = deps_.confirms ? deps_.confirms : std::make_shared<confirm::Store>();
  queues_ = deps_.queues ? deps_.queues : std::make_shared<ThreadQueue>(ThreadQueue::Deps{deps_.queue, deps_.log});
}

Threads::~Threads() {
  life_.cancel();
  tasks_.join();
}

log::Logger& Threads::logger() const { return deps_.log ? *deps_.log : *log::default_logger(); }

std::optional<acp::Spec> Threads::spec_for(const std::string& agent) const { return acp::find(agent); }

bool Threads::spend_allowed(net::ResponseWriter& w, const net::Request& r, const ThreadPtr& s, std::string_view words) {
  auto no = spend_refusal(r, s->state().account, words);
  if (no) write_refusal(w, r, *no);
  return !no;
}

bool Threads::claim_switch(const std::string& bare) {
  std::lock_guard lock(mu_);
  return switching_.insert(bare).second;
}

void Threads::release_switch(const std::string& bare) {
  std::lock_guard lock(mu_);
  switching_.erase(bare);
}

std::string Threads::term_for(const net::Request& r, const ThreadPtr& s) {
  auto id = caller(r);
  if (!id || id->role != "owner" || !deps_.rows->acp_has_term(s->id())) return "";
  return thread_term_name(s->id());
}

void Threads::term_end(const std::string& bare) {
  if (deps_.term_end) deps_.term_end(bare);
}

void Threads::acp_message_route(net::ResponseWriter& w, net::Request& r, const ThreadPtr& s, const std::string& id) {
  if (!spend_allowed(w, r, s, "send it messages")) return;
  auto body = read_object(r, {.max = kMessageBody, .empty = true, .null = true});
  std::string text, mode;
  bool ok = body.has_value();
  if (ok) {
    const auto& b = *body;
    auto t = b.find("text");
    auto m = b.find("mode");
    auto e = b.find("enter");
    auto a = b.find("attachments");
    ok = (t == b.end() || t->is_string() || t->is_null()) && (m == b.end() || m->is_string() || m->is_null()) &&
         (e == b.end() || e->is_boolean() || e->is_null()) && (a == b.end() || a->is_array() || a->is_null());
    if (ok && a != b.end() && a->is_array())
      for (const auto& x : *a) ok = ok && x.is_string();
    if (ok) {
      if (t != b.end() && t->is_string()) text = *t;
      if (m != b.end() && m->is_string()) mode = *m;
      if (mode != "" && mode != "steer" && mode != "queue") {
        write_err(w, r, 400, "bad_request", "mode must be steer or queue");
        return;
      }
      if (a != b.end() && a->is_array() && !a->empty()) {
        write_err(w, r, 400, "bad_request", "An ACP agent's session takes no attachments yet.");
        return;
      }
    }
  }
  if (!ok) {
    write_err(w, r, 400, "bad_request", "bad body");
    return;
  }
  if (str::trim(text).empty()) {
    write_err(w, r, 400, "bad_request", "text is required");
    return;
  }
  if (text.size() > kMessageText) {
    write_err(w, r, 400, "bad_request", "text is too long");
    return;
  }
  acp::State st = s->state();
  if (!st.live && !st.starting && !st.asleep) return write_acp_err(w, r, acp::ErrStopped, deps_.redact);
  if (mode == "queue") {
    if (!deps_.queue) return write_err(w, r, 503, "no_queue", "This Mac keeps no queue.");
    write_reply(w, r, queues_->enqueue(r, id, text));
    queues_->follow_queue(s);
    return;
  }
  Status sent = s->prompt_from(r.ctx, text, "");
  if (sent) {
    refresh_stream();
    write_json(w, 200, nlohmann::json{{"ok", true}, {"acked", true}});
    return;
  }
  const Error& err = sent.error();
  if ((err.is(acp::ErrBusy) || err.is(acp::ErrFrozen)) && deps_.queue) {
    write_reply(w, r, queues_->enqueue(r, id, text));
    queues_->follow_queue(s);
    return;
  }
  if (err.is(acp::ErrBusy)) {
    return write_err(w, r, 409, "busy", "The agent is still working. Send this when its turn ends.");
  }
  write_acp_err(w, r, err, deps_.redact);
}

void Threads::acp_stop(net::ResponseWriter& w, net::Request& r, const ThreadPtr& s, const std::string&) {
  s->stop();
  term_end(s->id());
  refresh_stream();
  write_json(w, 200, nlohmann::json{{"session", deps_.rows->acp_row_for(r, s)}});
}

void Threads::acp_interrupt(net::ResponseWriter& w, net::Request& r, const ThreadPtr& s, const std::string&) {
  Status st = s->cancel();
  if (!st) {
    if (st.error().is(acp::ErrStopped)) {
      return write_err(w, r, 409, "conflict", "This agent is not running, so there is nothing to interrupt.");
    }
    return write_acp_err(w, r, st.error(), deps_.redact);
  }
  refresh_stream();
  write_json(w, 200, nlohmann::json{{"ok", true}});
}

void Threads::acp_answer_route(net::ResponseWriter& w, net::Request& r, const ThreadPtr& s, const std::string&) {
  if (!spend_allowed(w, r, s, "answer its questions")) return;
  auto body = read_object(r, {.max = kAnswerBody, .empty = true, .null = true, .keys = {"prompt", "option"}});
  std::string prompt;
  int64_t option = 0;
  if (body) {
    auto p = body->find("prompt");
    auto o = body->find("option");
    if (p != body->end() && !p->is_null()) {
      if (!p->is_string()) body.reset();
      else prompt = *p;
    }
    if (body && o != body->end() && !o->is_null()) {
      if (!o->is_number_integer()) body.reset();
      else option = o->get<int64_t>();
    }
  }
  if (!body) return write_err(w, r, 400, "bad_request", "bad body");
  if (prompt.empty() || prompt.size() > 64) {
    return write_err(w, r, 400, "bad_request", "prompt must be the id of the prompt shown");
  }
  constexpr const char* kBadOption = "option is not one of the prompt's options";
  if (option < 1 || option > 9) return write_err(w, r, 400, "bad_request", kBadOption);
  acp::State st = s->state();
  if (!st.prompt || st.prompt->id != prompt) return write_err(w, r, 409, "answered", "Answered already.");
  if (static_cast<size_t>(option) > st.prompt->options.size()) return write_err(w, r, 400, "bad_request", kBadOption);
  Status done = s->answer(st.prompt->id, st.prompt->options[option - 1].id);
  if (!done) {
    if (done.error().is(acp::ErrNoPrompt)) return write_err(w, r, 409, "answered", "Answered already.");
    return write_err(w, r, 400, "bad_request", kBadOption);
  }
  refresh_stream();
  write_json(w, 200, nlohmann::json{{"ok", true}});
}

void Threads::acp_resume(net::ResponseWriter& w, net::Request& r, const ThreadPtr& s, const std::string& id) {
  auto body = read_object(r, {.max = kConfirmBody, .empty = true, .null = true, .keys = {"confirmToken", "confirm"}});
  std::string token;
  bool confirm = false;
  if (body) {
    auto t = body->find("confirmToken");
    auto c = body->find("confirm");
    if (t != body->end() && !t->is_null()) {
      if (!t->is_string()) body.reset();
      else token = *t;
    }
    if (body && c != body->end() && !c->is_null()) {
      if (!c->is_boolean()) body.reset();
      else confirm = *c;
    }
  }
  if (!body) return write_err(w, r, 400, "bad_request", "bad body");

  if (!claim_switch(s->id())) return write_err(w, r, 409, "switching", kThreadSwitching);
  struct Release {
    Threads* t;
    std::string id;
    ~Release() { t->release_switch(id); }
  } release{this, s->id()};

  acp::State st = s->state();
  if (!st.continued_to.empty()) return write_err(w, r, 409, "continued", kContinued);
  if (st.live || st.starting) return write_err(w, r, 409, "conflict", "This agent is still running.");
  auto spec = spec_for(st.agent);
  if (!spec) {
    return write_err(w, r, 409, "conflict",
                     "This computer does not know the agent " + first_chars(st.agent, kAgentChars) + ".");
  }
  auto who = caller(r);
  std::optional<accounts::Account> account;
  if (!st.account.empty()) {
    if (!deps_.accounts) return write_err(w, r, 503, "no_accounts", "This computer keeps no accounts.");
    if (!who || who->role != "owner") {
      return write_err(w, r, 403, "owner_only", "Only this Mac's owner can use its accounts.");
    }
    account = deps_.accounts->get(st.account);
    if (!account) {
      return write_err(w, r, 409, "account_gone",
                       "The account this thread ran on was removed. Switch the thread to another account.");
    }
  }
  std::string text = st.agent + '\0' + st.cwd + '\0' + st.account;
  token = std::string(str::trim(token));
  if (token.empty()) {
    if (confirm) return write_err(w, r, 409, "confirm_required", "Confirm this before it runs.");
    auto issued = confirms_->issue(id, "resume", text);
    if (!issued) return write_err(w, r, 502, "acp", "Could not start the confirmation.");
    nlohmann::json row = deps_.rows->acp_row(s);
    nlohmann::json name = row.contains("name") ? row["name"] : nlohmann::json(nullptr);
    write_json(w, 200, nlohmann::json{{"confirmToken", *issued}, {"name", name}});
    return;
  }
  if (!confirms_->redeem(token, id, "resume", text)) {
    return write_err(w, r, 409, "confirm_mismatch", "That confirmation does not match. Review it again.");
  }
  auto woken = s->rouse_or_why();
  if (!woken) {
    if (woken.error().is(acp::ErrContinued)) return write_err(w, r, 409, "continued", kContinued);
    return write_err(w, r, 409, "switching", kThreadSwitching);
  }
  if (*woken) {
    refresh_stream();
    write_json(w, 200, nlohmann::json{{"id", id}, {"session", deps_.rows->acp_row_for(r, s)}});
    return;
  }
  acp::Launch l;
  if (who) l.started_by = acp::Starter{who->role, who->name};
  l.mode = st.mode;
  l.project = deps_.thread_project ? deps_.thread_project(s) : st.project;
  if (deps_.goes_on) {
    if (auto f = deps_.goes_on(s, l)) return write_refusal(w, r, *f);
  } else {
    l.folder = s->folder();
    l.checked = l.folder.has_value();
  }
  Begun fresh = begin(life_, *spec, st.cwd, account, std::move(l), st.unsent);
  if (!fresh) return write_refusal(w, r, fresh.error());
  const std::string new_id = "acp-" + (*fresh)->id();
  queues_->carry(id, new_id);
  term_end(s->id());
  refresh_stream();
  write_json(w, 200, nlohmann::json{{"id", new_id}, {"session", deps_.rows->acp_row_for(r, *fresh)}});
}

Begun Threads::begin(const Context& ctx, const acp::Spec& spec, const std::string& folder,
                     const std::optional<accounts::Account>& account, acp::Launch l, const std::string& first) {
  if (deps_.begin) return deps_.begin(ctx, spec, folder, account, std::move(l), first);
  if (account) return std::unexpected(Refusal{501, "not_built", "This is not built yet."});
  if (!deps_.acp) return std::unexpected(Refusal{503, "acp", "Direct threads are off on this computer."});
  const std::string program = spec.command.empty() ? std::string() : spec.command.front();
  bool found = deps_.look_path ? deps_.look_path(program).has_value() : proc::look_path(program).has_value();
  if (!found) return std::unexpected(acp_missing(spec.name, program));
  auto s = deps_.acp->begin(spec, folder, std::move(l));
  if (!s) return std::unexpected(Refusal{502, "acp", acp_text(s.error(), deps_.redact)});
  acp::SessionPtr t = *s;
  if (!first.empty()) deps_.rows->keep_head(t->id(), first_chars(first, kFirstChars));
  tasks_.start("thread start", [this, t, spec, first, ctx] {
    if (!first.empty()) {
      // Held by the starting thread until its agent is up.
      if (auto st = t->prompt_from(ctx, first_chars(first, kFirstChars), ""); !st) {
        logger().info("acp", {{"result", "first message not taken"}, {"err", st.error()}});
      }
    }
    std::ignore = t->boot(ctx, spec, [this](const Error& e) { return acp_text(e, deps_.redact); });
    refresh_stream();
  });
  return t;
}


}  // namespace tolvo::httpapi
