// `tolvo serve`'s shared desktops: this computer's screen through the screen helper, the
// saved remote desktops, and the route group that serves them with the sessions' sandboxes.
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "cmd/tolvo/accounts_cli.hpp"
#include "cmd/tolvo/helpers.hpp"
#include "cmd/tolvo/serve_parts.hpp"
#include "internal/acp/session.hpp"
#include "internal/confdir/confdir.hpp"
#include "internal/folders/folders.hpp"
#include "internal/httpapi/sandboxes/sandboxes.hpp"
#include "internal/httpapi/screens/screens.hpp"
#include "internal/httpapi/server.hpp"
#include "internal/httpapi/sessions/sessions.hpp"
#include "internal/httpapi/setup/setup.hpp"
#include "internal/remote/remote.hpp"
#include "internal/screen/screen.hpp"

namespace tolvo::cli::detail {

// The screen is made only when the helper is found.
void Service::make_screen() {
  screen_helper_ = screen_helper();
  if (screen_helper_.empty()) return;
  screen::Desktop::Config c;
  c.name = "mac";
  c.start = screen::command([helper = screen_helper_](const std::string& display) {
    std::vector<std::string> argv{helper, "stream"};
    if (!display.empty()) argv.insert(argv.end(), {"--display", display});
    return argv;
  });
  c.log = screen_log(dir_);
  c.shared = true;
  screen_ = screen::Desktop::make(std::move(c));
}

namespace {

// The sandboxes' runtime and image as the RDP gateways borrow them.
class GatewaySandboxes : public remote::Sandboxes {
 public:
  explicit GatewaySandboxes(std::shared_ptr<sandbox::Manager> m) : m_(std::move(m)) {}
  Result<std::pair<remote::Runtime, std::string>> prepare(const Context& ctx) override {
    auto [rt, tag] = TRY(m_->prepare(ctx));
    return std::make_pair(remote::Runtime{rt.name, rt.bin}, tag);
  }
  std::pair<int, std::string> fitted(const Context& ctx, const remote::Runtime& rt, int cpus,
                                     const std::string& mem) override {
    auto f = m_->fitted(ctx, sandbox::Runtime{rt.name, rt.bin}, cpus, mem);
    return {f.cpus, f.mem};
  }
  Result<remote::Runtime> runtime(const Context& ctx, bool setup) override {
    auto rt = TRY(m_->runtime(ctx, setup));
    return remote::Runtime{rt.name, rt.bin};
  }
  bool owns(const std::string& label) override { return m_->owns(label); }
  std::string mark() override { return confdir::mark(m_->dir); }
  bool engine_down(const Error& err) override { return err.is(sandbox::ErrEngineDown); }
  std::string why(const Error& err) override { return m_->why(err); }

 private:
  std::shared_ptr<sandbox::Manager> m_;
};

}  // namespace

// No change hook: readers ask for the status again.
void Service::make_sandboxes() {
  auto m = std::make_shared<sandbox::Manager>();
  m->log = logger_;
  m->name = [this] { return name_ ? name_() : std::string(); };
  m->published = sandbox::published_base;
  m->dir = dir_;
  m->base = service_;
  m->guard = run_guarded;
  sandboxes_ = std::move(m);
}

void Service::make_remotes() {
  if (dir_.empty()) return;
  remote_store_ = std::make_shared<remote::Store>(dir_, remote::password_file(dir_));
  remote::Manager::Config c;
  c.store = remote_store_.get();
  c.helper = screen_helper_;
  if (sandboxes_) c.sandboxes = std::make_shared<GatewaySandboxes>(sandboxes_);
  c.log = screen_log(dir_);
  remotes_ = std::make_shared<remote::Manager>(std::move(c));
}

void Service::make_screens() {
  // Made before this group, for the life of the API object.
  httpapi::Setup* setup = api_->groups.made<httpapi::Setup>("screens");
  httpapi::Sessions* sessions = api_->groups.made<httpapi::Sessions>("screens");
  httpapi::Server* api = api_.get();
  httpapi::Screens::Deps d;
  d.guards = api;
  d.screen = screen_;
  d.screen_helper = screen_helper_;
  if (screen_) {
    d.screen_on = [dir = dir_] { return screen::on(dir); };
    d.set_screen = [dir = dir_](bool on) { return screen::set_on(dir, on); };
  }
  d.remotes = remotes_;
  d.sandboxes = sandboxes_;
  d.remote_store = remote_store_;
  d.watch_gated = [setup](const std::function<Status()>& start) {
    auto g = setup->watch_gated(start);
    return httpapi::Screens::Gated{.refused = g.refused, .release = std::move(g.release), .err = std::move(g.err)};
  };
  d.revoked = [api](const net::Request& r, const pair::Identity& was) { return api->revoked(r, was); };
  d.lookup_session = [sessions](const Context& ctx, const std::string& id) { return sessions->lookup_session(ctx, id); };
  d.running = [sessions](const Context& ctx) -> Result<std::vector<std::string>> {
    auto rows = TRY(sessions->running(ctx, ""));
    std::vector<std::string> ids;
    for (const auto& row : rows) {
      if (auto it = row.find("id"); it != row.end() && it->is_string()) ids.push_back(it->get<std::string>());
    }
    return ids;
  };
  d.acp_working = [api](const std::string& id) {
    auto s = api->acp_session(id);
    return s && s->state().working;
  };
  d.slots = transfers_;
  d.places.home = user_home();
  std::error_code ec;
  auto real = std::filesystem::canonical(dir_, ec);
  d.places.bridge = folders::disk_path(ec ? dir_ : real.string());
  auto home_real = std::filesystem::canonical(d.places.home, ec);
  if (!ec) d.places.home = home_real.string();
  d.base = service_;
  d.log = logger_;
  api_->groups.set(std::make_shared<httpapi::Screens>(std::move(d)));
}

// The companion's sandbox routes, with the desktop app's sessions for a tool call that names
// only its tmux session.
void Service::make_sandbox_routes() {
  // Made before this group, for the life of the API object.
  httpapi::Sessions* sessions = api_->groups.made<httpapi::Sessions>("sandboxes");
  httpapi::Sandboxes::Deps d;
  d.guards = api_.get();
  d.sandboxes = sandboxes_;
  d.base = service_;
  d.home = places().home;
  d.running = [sessions](const Context& ctx) { return sessions->running(ctx, ""); };
  d.tmux_name_of = [sessions](const Context& ctx, const std::string& id, httpapi::Time now) {
    return sessions->tmux_name_of(ctx, id, now);
  };
  d.log = logger_;
  d.guard = run_guarded;
  api_->groups.set(std::make_shared<httpapi::Sandboxes>(std::move(d)));
}

}  // namespace tolvo::cli::detail
