// `tolvo serve`'s agents, direct threads, desktop-app sessions and accounts: the stores they
// keep and the route groups made over them, with the live hub and its streams.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "cmd/tolvo/accounts_cli.hpp"
#include "cmd/tolvo/commands.hpp"
#include "cmd/tolvo/serve_parts.hpp"
#include "internal/accounts/ledger.hpp"
#include "internal/accounts/meters.hpp"
#include "internal/accounts/store.hpp"
#include "internal/acp/bins.hpp"
#include "internal/acp/npm.hpp"
#include "internal/acp/process.hpp"
#include "internal/acp/runtime.hpp"
#include "internal/acp/spec.hpp"
#include "internal/bedrock/bedrock.hpp"
#include "internal/confdir/confdir.hpp"
#include "internal/daemon/daemon.hpp"
#include "internal/diag/diag.hpp"
#include "internal/folders/folders.hpp"
#include "internal/httpapi/accounts/accounts.hpp"
#include "internal/httpapi/accounts/bedrock_routes.hpp"
#include "internal/httpapi/guests/guests.hpp"
#include "internal/httpapi/hub/streams.hpp"
#include "internal/httpapi/machine.hpp"
#include "internal/httpapi/server.hpp"
#include "internal/httpapi/sessions/sessions.hpp"
#include "internal/httpapi/starts/starts.hpp"
#include "internal/httpapi/threads/threads.hpp"
#include "internal/httpapi/workspace/workspace.hpp"
#include "internal/filepins/filepins.hpp"
#include "internal/transfer/transfer.hpp"
#include "internal/confirm/confirm.hpp"
#include "internal/httpapi/phones/phones.hpp"
#include "internal/inbox/inbox.hpp"
#include "internal/limits/limits.hpp"
#include "internal/notify/notify.hpp"
#include "internal/pane/tmux.hpp"
#include "internal/queue/queue.hpp"
#include "lib/proc/proc.hpp"
#include "platform/memory/memory.hpp"

namespace tolvo::cli::detail {

namespace {

// A message typed into a desktop-app session through the sessions group.
Status pelk_send(httpapi::Server* api, const Context& ctx, const std::string& id, const std::string& text,
                 bool enter) {
  if (!api->groups.get<httpapi::Sessions>()) return std::unexpected(Error("sessions: no desktop app link"));
  return api->groups.get<httpapi::Sessions>()->send_message(ctx, id, text, enter);
}

}  // namespace

folders::Places Service::places() const {
  // The data folder as the folder rules compare it: links resolved, in the disk's spelling.
  std::error_code ec;
  auto real = std::filesystem::canonical(dir_, ec);
  return {user_home(), folders::disk_path(ec ? dir_ : real.string())};
}

void Service::open_stores() {
  limits_ = limits::open(dir_);
  queue_ = queue::Store::open(dir_, log_);
  inbox_ = inbox::Store::open(dir_, log_);
  review_ = review::Store::open(dir_);
  confirms_ = std::make_shared<confirm::Store>();
  pins_ = filepins::Store::open(dir_, log_);
  transfers_ = std::make_shared<transfer::Slots>();
}

void Service::open_agents() {
  // Direct threads: restored from their logs; a failed agent becomes a diagnostics report.
  acp::client_version = std::string(kVersion);
  acp_ = acp::Runtime::open(dir_, proc::current_env(), log_);
  if (recorder_) {
    acp_->on_crash([rec = recorder_](const std::string& agent, const Error& err, const std::string& tail) {
      std::optional<diag::AgentEnd> end = diag::AgentEnd::other();
      if (const auto* e = err.detail<proc::Exit>()) end = diag::AgentEnd::from_exit(e->code, e->signal);
      rec->agent(agent, end, tail);
    });
  }
  api_->acp_lookup = [rt = acp_](const std::string& id) { return rt->session(id); };
  // Adapters: installs and updates run in the background and never hold up the start; their
  // checks begin once the start code gives its quiet hook (make_starts).
  bins_ = std::make_shared<acp::Bins>(std::filesystem::path(dir_) / "agents");
  bins_->log = logger_;
  bins_->npx_cache = [] { return acp::npm_cache_dir(confdir::getenv); };
  bins_->search_path = confdir::getenv("PATH");
  bins_->environ = proc::current_env();
  // Idle agents sleep on machines with up to 4.5 GiB, where their memory matters most.
  if (uint64_t total = acp::memory_total(); total >= 1 && total <= 4'831'838'208ULL) {
    acp_->sleep_idle(std::chrono::minutes(5));
    log_.info("acp", {{"result", "idle agents sleep"}, {"memory_mb", std::to_string(total >> 20)}});
  }
  // Sign-ins a stopped bridge left half done are dropped before anything reads the accounts.
  // The same home as the probes (HOME), as the accounts commands open it.
  accounts_ = accounts::Store::open(dir_, {.user_home = user_home()});
  accounts_->drop_pending();
  make_threads();
  usage_ = accounts::open_ledger(dir_);
  meters_ = make_meters();
}
// The direct-thread and queue routes and the live hub (whose streams make_sessions adds). The
// thread rows, the thread queue, the live hub and then the start code (make_starts) are made
// first, and the groups that follow hold them; what a group still reaches of one made after it
// goes through the API object, which holds every group before the doors serve.
void Service::make_threads() {
  // The hub's hooks reach these groups at call time.
  api_->groups.need<httpapi::Accounts>("threads");
  httpapi::Server* api = api_.get();
  auto guests = api_->groups.get<httpapi::Guests>();
  rows_ = std::make_shared<httpapi::Rows>(httpapi::Rows::Deps{
      .acp = acp_,
      .accounts = accounts_,
      .has_term = [api](const std::string& id) { return api->groups.get<httpapi::Starts>() && api->groups.get<httpapi::Starts>()->acp_has_term(id); },
      .guest_row = [guests](const net::Request& r, nlohmann::json row) {
        auto who = httpapi::caller(r);
        if (!guests || !who || who->role != "guest") return row;
        return guests->guest_row_for(r.ctx, who->guest ? &*who->guest : nullptr, row);
      },
  });
  api_->groups.hooks_of("thread rows", rows_);
  // The hub's passes move queues along and a queue's change wakes the hub: the queue is made
  // first and learns of the hub once both are.
  queues_ = std::make_shared<httpapi::ThreadQueue>(httpapi::ThreadQueue::Deps{.queue = queue_, .log = logger_});

  httpapi::Hub::Deps hd;
  hd.base = service_;
  hd.acp = acp_;
  hd.acp_rows = [rows = rows_](httpapi::RowSet& set) { rows->fill_acp_rows(set); };
  hd.inbox = inbox_;
  hd.queue = queue_;
  hd.mark_queue = [q = queues_](httpapi::RowSet& set) { q->mark_queue(set); };
  hd.queue_row = [](nlohmann::json& row, const queue::Entry& e) { httpapi::queue_row(row, e); };
  hd.prompt = [rt = acp_](const Context& ctx, const std::string& id, const std::string& text) -> Status {
    auto s = rt->session(id.substr(4));
    if (!s) return std::unexpected(acp::ErrStopped);
    return s->prompt_from(ctx, text, "");
  };
  hd.follow_queue = [q = queues_, rt = acp_](const std::string& id) {
    if (auto s = rt->session(id.substr(4))) q->follow_queue(s);
  };
  hd.guest_item = [guests](const Context& ctx, const std::string& id, const std::string& guest) {
    return static_cast<int>(guests->guest_item(ctx, id, guest));
  };
  hd.pushes = [keeper = keeper_] { return keeper->push_store().pushes(); };
  hd.fresh_pushes = [keeper = keeper_] {
    keeper->reload();
    return keeper->push_store().pushes();
  };
  // Pushes go through the push builder and the relay, which later steps make.
  hd.push_events = [](const nlohmann::json& was, const nlohmann::json& now) {
    std::vector<httpapi::PushEvent> out;
    std::optional<notify::Row> prev;
    if (was.is_object()) prev = notify::row_of(was);
    for (auto& e : notify::events(prev, notify::row_of(now))) out.push_back({e.kind, now});
    return out;
  };
  hd.send_push = [this](const httpapi::PushEvent& e, const std::vector<httpapi::PushTarget>& to) {
    if (!notifier_ || !send_push_) return 0;
    std::vector<notify::Phone> phones;
    for (const auto& t : to) phones.push_back({t.reg.token, t.reg.env, t.key, t.reg.decides, t.reg.action});
    int sent = 0;
    for (const auto& p : notifier_->pushes(notify::Event{e.kind, notify::row_of(e.row)}, phones)) sent += send_push_(p) ? 1 : 0;
    return sent;
  };
  hd.send_activity = [this](const std::string& token, const std::string& env, const nlohmann::json& counts,
                            int64_t stale) {
    if (!send_activity_) return false;
    std::map<std::string, int64_t> state;
    for (auto& [k, v] : counts.items())
      if (v.is_number_integer()) state[k] = v.get<int64_t>();
    return send_activity_(token, env, state, stale);
  };
  hd.resume = [api](const Context& ctx, httpapi::RowSet& set, httpapi::Hub::Clock::time_point t) {
    return api->groups.get<httpapi::Accounts>() && api->groups.get<httpapi::Accounts>()->limits_resume(ctx, set, t);
  };
  // The desktop app's sessions, through the sessions group made after this one.
  hd.send_message = [api](const Context& ctx, const std::string& id, const std::string& text) {
    return pelk_send(api, ctx, id, text, true);
  };
  hd.running = [api](const Context& ctx) -> Result<httpapi::RowSet> {
    if (!api->groups.get<httpapi::Sessions>()) return httpapi::RowSet{};
    return api->groups.get<httpapi::Sessions>()->running(ctx, "");
  };
  hd.read_idle = [api](const Context& ctx, httpapi::RowSet& set, httpapi::Hub::Clock::time_point t) {
    if (api->groups.get<httpapi::Sessions>()) api->groups.get<httpapi::Sessions>()->read_idle(ctx, set, t);
  };
  hd.recent_for = [api](const Context& ctx, bool bypass) -> Result<httpapi::RowSet> {
    if (!api->groups.get<httpapi::Sessions>()) return httpapi::RowSet{};
    return api->groups.get<httpapi::Sessions>()->recent_for(ctx, "", bypass, nullptr);
  };
  // Pinned desktop-app sessions stay in the stream after newer ones push them out of the
  // recent list.
  hd.pinned_beyond = [api, inbox = inbox_](const Context& ctx, const httpapi::RowSet& recent) -> httpapi::RowSet {
    auto sessions = api->groups.get<httpapi::Sessions>();
    if (!sessions || !inbox) return {};
    std::vector<std::string> pinned;
    for (const auto& [id, e] : inbox->all()) {
      if (e.pinned) pinned.push_back(id);
    }
    return sessions->pinned_beyond(ctx, recent, pinned);
  };
  // Turn snapshots and the merged-branch watch, through the workspace group made later.
  if (review_) {
    hd.snap_turn = [api](const std::string& id, const std::string& kind) {
      if (auto w = api->groups.get<httpapi::Workspace>()) w->snap_turn(id, kind);
    };
  }
  hd.check_merged = [api](const httpapi::RowSet& rows, httpapi::Hub::Clock::time_point t) {
    if (auto w = api->groups.get<httpapi::Workspace>()) w->check_merged(rows, t);
  };
  hd.log = logger_;
  hd.pelk_state = [m = machine_](const Context& ctx) { return m->pelk_state(ctx); };
  hd.machine_object = [m = machine_](const std::string& word) { return m->machine_object(word); };
  live_ = std::make_shared<httpapi::LiveHub>(std::move(hd));
  api_->groups.hooks_of("live hub", live_);
  queues_->set_hub(live_);
  make_starts();
  // Made above, for the life of the API object.
  httpapi::Starts* starts = api_->groups.made<httpapi::Starts>("threads");

  httpapi::Threads::Deps d{
      .rows = rows_, .acp = acp_, .queue = queue_, .accounts = accounts_, .confirms = confirms_, .log = logger_};
  // Keys typed into thread terminals go through the terminals' own tmux clients.
  d.tmux = [m = terms_](const Context& ctx, const std::vector<std::string>& argv) {
    return m->run(ctx, std::vector<std::string>(argv.begin() + (argv.empty() ? 0 : 1), argv.end()));
  };
  d.term_end = [starts](const std::string& id) { starts->acp_term_end(id); };
  d.begin = [starts](const Context& ctx, const acp::Spec& spec, const std::string& folder,
                     const std::optional<accounts::Account>& acct, acp::Launch l, const std::string& first) -> httpapi::Begun {
    auto [s, refusal] = starts->acp_begin(ctx, spec.name, spec, folder, acct, std::move(l), first);
    if (refusal) return std::unexpected(*refusal);
    return s;
  };
  d.goes_on = [starts](const acp::SessionPtr& old, acp::Launch& l) { return starts->acp_goes_on(old, l); };
  d.queues = queues_;
  d.live = live_;
  api_->groups.set(std::make_shared<httpapi::Threads>(std::move(d)));
}

// Direct threads' starts, folders, models and terminals: made before the threads and accounts
// groups, which start agents through it.
void Service::make_starts() {
  // Made after this group; reached at call time.
  api_->groups.need<httpapi::Accounts>("starts");
  api_->groups.need<httpapi::BedrockRoutes>("starts");
  api_->groups.need<httpapi::Sessions>("starts");
  httpapi::Starts::Deps d;
  d.acp = acp_;
  d.projects = std::shared_ptr<acp::Projects>(acp::open_projects(acp_->dir(), log_));
  d.accounts = accounts_;
  d.bins = bins_;
  d.terms = terms_;
  d.checks = account_checks();
  d.places = places();
  d.term_mark = confdir::mark(acp_->dir());
  d.term_marks = confdir::marks(acp_->dir());
  d.environ = proc::current_env();
  d.bridge_secrets = acp::bridge_secrets();
  d.host_mode = cfg_.host;
  d.log = logger_;
  httpapi::Server* api = api_.get();
  d.guards = api;
  d.rows = rows_;
  d.live = live_;
  d.queues = queues_;
  d.account_env = [api](const accounts::Account& a) {
    auto got = api->groups.get<httpapi::Accounts>()->account_env(a);
    // A thread on Bedrock gets Claude Code's aliases pointed at models its region runs.
    if (!got.second && a.kind == "bedrock") {
      got.first = api->groups.get<httpapi::BedrockRoutes>()->bedrock_aliases(Context::background(), a, std::move(got.first));
    }
    return got;
  };
  d.bedrock_models_get = [api](const net::Request& r, const accounts::Account& a, bool fresh) {
    return api->groups.get<httpapi::BedrockRoutes>()->bedrock_models_get(r, a, fresh);
  };
  d.bedrock_models = [api](const Context& ctx, const accounts::Account& a, bool fresh) {
    return api->groups.get<httpapi::BedrockRoutes>()->bedrock_models(ctx, a, fresh);
  };
  if (auto g = api_->groups.get<httpapi::Guests>()) {
    d.start_guard = [g](const net::Request& r) {
      return g->refusal(r, [g](const pair::Identity& c) { return g->may_start(c); });
    };
    d.terminal_allowed = [g](const pair::Identity& c) { return !g->may_open_terminal(c, "thread"); };
  }
  d.pelk_create = [api](const net::Request& r, const nlohmann::json& body) {
    return api->groups.get<httpapi::Sessions>()->create_pelk(r, body);
  };
  // A direct thread may start in a desktop-app project; reading the projects also refreshes
  // the names and git flags the session rows show.
  d.load_projects = [api](const Context& ctx) -> Result<nlohmann::json> {
    auto sessions = api->groups.get<httpapi::Sessions>();
    auto loaded = TRY(sessions->load_projects(ctx));
    sessions->store(loaded.names, loaded.git);
    return nlohmann::json(loaded.rows);
  };
  auto starts = std::make_shared<httpapi::Starts>(std::move(d));
  // Adapter installs wait while an agent starts. The hook is set before the first check runs.
  bins_->quiet = [s = starts.get()] { return s->acp_quiet(); };
  std::vector<std::vector<std::string>> commands;
  for (const auto& spec : acp::known()) commands.push_back(spec.command);
  bins_->warm(commands);
  api_->groups.set(std::move(starts));
}

// The desktop app's sessions through its daemon: lists, reads, creates and the actions on them;
// then the live streams.
void Service::make_sessions() {
  httpapi::Server* api = api_.get();
  // Made before this group, for the life of the API object.
  httpapi::Starts* starts = api_->groups.made<httpapi::Starts>("sessions");
  httpapi::Accounts* accounts = api_->groups.made<httpapi::Accounts>("sessions");
  httpapi::Sessions::Deps d;
  d.daemon = daemon_;
  d.host_mode = cfg_.host;
  d.acp = acp_;
  d.rows = rows_;
  d.guests = api_->groups.get<httpapi::Guests>();
  d.keeper = keeper_;
  d.confirms = confirms_;
  d.queue = queue_ != nullptr;
  d.enqueue = [q = queues_](const net::Request& r, const std::string& id, const std::string& text) {
    return q->enqueue(r, id, text);
  };
  d.queue_changed = [q = queues_](const std::string& id) { q->queue_changed(id); };
  d.refresh_stream = [live = live_] { live->refresh_stream(); };
  d.moxel.moxel_dir = confdir::getenv("MOXEL_DIR");
  d.moxel.home = user_home();
  d.moxel.path = confdir::getenv("PATH");
  d.moxel.tmpdir = confdir::getenv("TMPDIR");
  d.acp_project_rows = [starts] { return starts->acp_project_rows(); };
  d.acp_agents = [starts] {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& a : starts->acp_agents()) {
      out.push_back(nlohmann::json::parse(httpapi::Starts::agent_json(a).dump()));
    }
    return out;
  };
  d.pelk_now = [m = machine_](const Context& ctx) { return m->pelk_now(ctx); };
  // Usage limits read from running sessions' panes go into the accounts' limits book.
  d.note_limit = [accounts](const std::string& id, const std::string& text, nlohmann::json& row) {
    if (accounts) accounts->note_limit(id, text, row);
  };
  // Only the real client stores files; the absent daemon of a host offers no upload.
  if (auto* up = dynamic_cast<daemon::Uploader*>(daemon_.get())) {
    d.upload = [up, keep = daemon_](const Context& ctx, const std::string& name, const std::string& mime,
                                    const std::string& data) { return up->upload(ctx, name, mime, data); };
  }
  d.base = service_;
  d.clock = [api] { return api->now(); };
  d.log = logger_;
  auto sessions = std::make_shared<httpapi::Sessions>(std::move(d));
  api_->groups.set(sessions);

  // The live streams, after the sessions group whose panes their escape key reaches.
  api_->groups.need<httpapi::Guests>("streams");
  httpapi::Streams::Deps sd;
  sd.live = live_;
  sd.pane_target = [s = sessions.get()](const net::Request& r, const std::string& id) { return s->pane_target_of(r, id); };
  sd.press_escape = [](const Context& ctx, const std::string& target) { return pane::send(ctx, {}, target, "escape"); };
  sd.guests = api_->groups.get<httpapi::Guests>();
  sd.revoked = [api](const net::Request& r, const pair::Identity& was) { return api->revoked(r, was); };
  api_->groups.set(std::make_shared<httpapi::Streams>(std::move(sd)));
}

// The review of threads' changes, their turns and pull requests, and the desktop-app
// sessions' git and project reads.
void Service::make_workspace() {
  httpapi::Server* api = api_.get();
  httpapi::Workspace::Deps d;
  d.sessions = api_->groups.get<httpapi::Sessions>();
  d.guests = api_->groups.get<httpapi::Guests>();
  d.private_link = [api](const net::Request& r) {
    return api->private_link(r);
  };
  d.review = review_;
  // git and gh start from the bridge's own environment: its TMPDIR holds the private indexes.
  d.git = review::Git(proc::current_env());
  d.confirms = confirms_;
  d.inbox = inbox_;
  d.restamp = [live = live_](const std::string& id) { live->restamp(id); };
  d.base = service_;
  d.log = logger_;
  // Files, code, pins, uploads and search.
  d.places = places();
  d.pins = pins_;
  d.transfers = transfers_;
  d.via_channel = [api](const net::Request& r) { return api->via_channel(r); };
  if (acp_) {
    d.acp_session = [api](const std::string& id) { return api->acp_session(id); };
    // The threads group is made before this one, for the life of the API object.
    d.acp_wrote = [t = api_->groups.made<httpapi::Threads>("workspace")](const std::string& id) { return t->acp_wrote(id); };
    d.acp_rows = [rows = rows_] { return rows->acp_rows(); };
  }
  d.moxel.moxel_dir = confdir::getenv("MOXEL_DIR");
  d.moxel.home = user_home();
  d.moxel.path = confdir::getenv("PATH");
  d.moxel.tmpdir = confdir::getenv("TMPDIR");
  api_->groups.set(std::make_shared<httpapi::Workspace>(std::move(d)));
}

void Service::make_accounts() {
  httpapi::Accounts::Deps d;
  d.store = accounts_;
  d.acp = acp_;
  d.checks = account_checks();
  d.look = [](const std::string& program) -> Result<std::string> {
    auto p = proc::look_path(program);
    if (!p) return fail(Error::format("accounts: {} not found on PATH", program));
    return p->string();
  };
  httpapi::Server* api = api_.get();
  d.local_key = [api] { return api->local_key; };
  d.via_channel = [api](const net::Request& r) { return api->via_channel(r); };
  d.clock = [api] { return api->now(); };
  d.log = logger_;
  // Copies, tokens, switches and the limits book; the groups they reach are made before the
  // doors serve.
  d.computer_name = [this] { return name_ ? name_() : std::string(); };
  d.host_mode = cfg_.host;
  d.environ = proc::current_env();
  d.runtime.bridge_secrets = acp::bridge_secrets();
  d.base = service_;
  // The start code and the threads group are made before this one, for the life of the API
  // object.
  httpapi::Starts* starts = api_->groups.made<httpapi::Starts>("accounts");
  d.moves.launch = [starts](const Context& ctx, const std::string& agent, const acp::Spec& spec, const std::string& dir,
                            const std::optional<accounts::Account>& acct, acp::Launch l) {
    return starts->acp_launch(ctx, agent, spec, dir, acct, std::move(l));
  };
  d.moves.spec = [starts](std::string_view agent) { return starts->acp_spec(agent); };
  d.moves.goes_on = [starts](const acp::SessionPtr& old, acp::Launch& l) { return starts->acp_goes_on(old, l); };
  httpapi::Threads* threads = api_->groups.made<httpapi::Threads>("accounts");
  d.moves.claim = [threads](const std::string& id) { return threads->claim_switch(id); };
  d.moves.release = [threads](const std::string& id) { threads->release_switch(id); };
  d.moves.rows = rows_;
  d.moves.queues = queues_;
  d.moves.term_end = [starts](const std::string& id) { starts->acp_term_end(id); };
  d.moves.live = live_;
  d.limits = limits_;
  d.kick = [live = live_] { live->refresh_stream(); };
  // The automatic resume types "continue" into desktop-app sessions (the sessions group is
  // made after this one).
  d.send_message = [api](const Context& ctx, const std::string& id, const std::string& text, bool enter) {
    return pelk_send(api, ctx, id, text, enter);
  };
  d.usage = usage_;
  d.meters = meters_;
  api_->groups.set(std::make_shared<httpapi::Accounts>(std::move(d)));
}

// The Bedrock routes; the origins stand for every region's endpoints when set.
Status Service::make_bedrock() {
  auto endpoint = TRY(bedrock::origin_setting("TOLVO_BEDROCK_ENDPOINT", confdir::getenv("TOLVO_BEDROCK_ENDPOINT")));
  auto monitoring =
      TRY(bedrock::origin_setting("TOLVO_CLOUDWATCH_ENDPOINT", confdir::getenv("TOLVO_CLOUDWATCH_ENDPOINT")));
  httpapi::BedrockRoutes::Deps d;
  d.accounts = api_->groups.get<httpapi::Accounts>();
  d.store = accounts_;
  d.client = bedrock::client_for(endpoint, monitoring);
  d.environ = proc::current_env();
  d.bridge_secrets = acp::bridge_secrets();
  httpapi::Server* api = api_.get();
  d.clock = [api] { return api->now(); };
  d.log = logger_;
  // Weak: the start code reaches these routes through the API object.
  api_->groups.made<httpapi::Starts>("bedrock");
  d.book = [weak = std::weak_ptr(api_->groups.get<httpapi::Starts>())] { return weak.lock(); };
  auto br = std::make_shared<httpapi::BedrockRoutes>(std::move(d));
  api_->groups.set(br);
  // Bedrock accounts' plan meter is what CloudWatch counted; set before any read runs.
  if (meters_) {
    // Weak: the routes reach the meters through the accounts group.
    meters_->monitoring = [weak = std::weak_ptr(br)](const Context& ctx, const accounts::Signin& s) {
      if (auto b = weak.lock()) return b->usage_reading(ctx, s);
      return accounts::Reading{.note = "CloudWatch's Bedrock usage could not be read."};
    };
  }
  return {};
}

// The plan meters with their defaults; the providers' origins are settings, so tests and
// proxies can stand in for them.
std::shared_ptr<accounts::Meters> Service::make_meters() {
  auto m = std::make_shared<accounts::Meters>();
  m->client_version = std::string(kVersion);
  m->user_home = user_home();
  m->environ = proc::current_env();
  m->runtime.bridge_secrets = acp::bridge_secrets();
  auto origin = [this](const char* name, std::string& into) {
    auto o = accounts::api_origin(name, confdir::getenv(name));
    if (o) {
      into = *o;
    } else {
      log_.warn("usage", {{"result", "origin not taken"}, {"err", o.error()}});
    }
  };
  origin("TOLVO_CLAUDE_API", m->claude_base);
  origin("TOLVO_CURSOR_API", m->cursor_base);
  origin("TOLVO_GEMINI_API", m->gemini_base);
  return m;
}
}  // namespace tolvo::cli::detail
