// Session lists and project caches: the running list, the slim full list behind the recent
// lists with its one load in flight, the project names, git flags and folders, and the pane
// notes of running rows.
#include <algorithm>
#include <condition_variable>
#include <set>

#include "internal/httpapi/guests/guests.hpp"
#include "internal/httpapi/sessions/sessions.hpp"
#include "internal/pane/choice.hpp"
#include "internal/pane/prompt.hpp"
#include "lib/base/tasks.hpp"

namespace tolvo::httpapi {

using nlohmann::json;
using std::chrono::milliseconds;

namespace {

constexpr milliseconds kListWait{10'000};
constexpr auto kNamesFresh = std::chrono::seconds(8);
constexpr milliseconds kRecentAge{8000};
constexpr size_t kRecentMax = 50;
constexpr size_t kNotedRows = 8;

// The objects of an array under key; entries that are no objects are skipped.
std::vector<json> objects_of(const json& reply, const char* key) {
  std::vector<json> out;
  if (!reply.is_object()) return out;
  auto it = reply.find(key);
  if (it == reply.end() || !it->is_array()) return out;
  for (const auto& v : *it) {
    if (v.is_object()) out.push_back(v);
  }
  return out;
}

// The phone rows of listed sessions, their project names resolved once.
std::vector<json> phone_rows(Sessions& s, const Context& ctx, const std::vector<const Listed*>& kept) {
  std::vector<std::string> ids;
  for (const Listed* l : kept) ids.push_back(str(l->row, "projectId"));
  Names names = s.names_for(ctx, ids);
  std::vector<json> rows;
  rows.reserve(kept.size());
  for (const Listed* l : kept) rows.push_back(s.phone_row(l->row, names));
  return rows;
}

}  // namespace

struct Sessions::ListCall {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  ListedSet rows;
  int64_t gen = 0;
  std::optional<Error> err;
};

std::vector<Listed> slim(const std::vector<json>& objects) {
  std::vector<Listed> out;
  out.reserve(objects.size());
  for (const auto& m : objects) {
    Listed l;
    l.row = project_session(m, nullptr);
    l.goal = cut_chars(str(m, "goal"), 500);
    l.last = cut_chars(str(m, "lastUserMessage"), 500);
    l.key = str(m, "updatedAt");
    if (l.key.empty()) l.key = str(m, "lastActivityAt");
    out.push_back(std::move(l));
  }
  return out;
}

Result<std::vector<json>> Sessions::running(const Context& ctx, const std::string& project) {
  json req = {{"type", "sessions:list"}, {"status", "running"}};
  if (!project.empty()) req["projectId"] = project;
  json reply = TRY(call(ctx, req, kListWait));
  std::vector<json> objects = objects_of(reply, "sessions");
  std::vector<json> rows = project_rows(ctx, objects);
  note_activities(ctx, objects, rows);
  return rows;
}

Result<Sessions::All> Sessions::list_all(const Context& ctx, milliseconds max_age) {
  std::shared_ptr<ListCall> c;
  bool load = false;
  {
    std::lock_guard lock(mu_);
    if (all_ && max_age > milliseconds::zero() && now() - all_at_ < max_age) return All{all_, all_gen_};
    if (listing_) {
      c = listing_;
    } else {
      c = listing_ = std::make_shared<ListCall>();
      load = true;
    }
  }
  if (load) {
    // The load runs on the bridge's own context: a caller that goes away does not end a load
    // that others wait for.
    loads_.start("list load", [this, c] {
      auto reply = call(deps_.base, {{"type", "sessions:list"}}, kListWait);
      std::lock_guard lock(mu_);
      std::lock_guard cl(c->mu);
      if (!reply) {
        c->err = reply.error();
      } else {
        all_ = std::make_shared<const std::vector<Listed>>(slim(objects_of(*reply, "sessions")));
        all_at_ = now();
        c->rows = all_;
        c->gen = ++all_gen_;
      }
      listing_.reset();
      c->done = true;
      c->cv.notify_all();
    });
  }
  auto wake = ctx.on_done([c] {
    std::lock_guard cl(c->mu);
    c->cv.notify_all();
  });
  std::unique_lock cl(c->mu);
  c->cv.wait(cl, [&] { return c->done || ctx.done(); });
  if (!c->done) return std::unexpected(ctx.err().value_or(ErrCanceled));
  if (c->err) return std::unexpected(*c->err);
  return All{c->rows, c->gen};
}

int64_t Sessions::list_loads() {
  std::lock_guard lock(mu_);
  return all_gen_;
}

Result<std::vector<json>> Sessions::recent_for(const Context& ctx, const std::string& project, bool bypass,
                                               const pair::Guest* guest) {
  All all = TRY(list_all(ctx, bypass ? milliseconds::zero() : kRecentAge));
  // The project filter comes before the cut, so a project's sessions are found even when
  // newer ones of other projects fill the newest 50.
  std::vector<const Listed*> kept;
  for (const auto& l : *all.rows) {
    if (!guest_sees(guest, l.row)) continue;
    if (!project.empty() && str(l.row, "projectId") != project) continue;
    kept.push_back(&l);
  }
  auto by_key = [](const Listed* a, const Listed* b) {
    if (a->key.empty() != b->key.empty()) return b->key.empty();
    return a->key > b->key;
  };
  if (kept.size() > kRecentMax) {
    std::partial_sort(kept.begin(), kept.begin() + kRecentMax, kept.end(), by_key);
    kept.resize(kRecentMax);
  } else {
    std::sort(kept.begin(), kept.end(), by_key);
  }
  return phone_rows(*this, ctx, kept);
}

std::vector<json> Sessions::pinned_beyond(const Context& ctx, const std::vector<json>& recent,
                                          const std::vector<std::string>& pinned) {
  // Direct threads are the runtime's own rows, never fetched here.
  std::set<std::string> wanted;
  for (const auto& id : pinned) {
    if (!id.starts_with("acp-")) wanted.insert(id);
  }
  for (const auto& r : recent) wanted.erase(str(r, "id"));
  if (wanted.empty()) return {};
  auto all = list_all(ctx, kRecentAge);
  if (!all || !all->rows) return {};
  std::vector<const Listed*> kept;
  for (const auto& l : *all->rows) {
    if (wanted.contains(str(l.row, "id"))) kept.push_back(&l);
  }
  if (kept.empty()) return {};
  return phone_rows(*this, ctx, kept);
}

json Sessions::phone_row(const json& row, const Names& names) {
  json out = row;
  std::string name;
  if (names) {
    auto it = names->find(str(row, "projectId"));
    if (it != names->end()) name = it->second;
  }
  out["projectName"] = name;
  std::lock_guard lock(mu_);
  out["git"] = git_of(str(row, "projectId"));
  return out;
}

json Sessions::phone_session(const json& m, const Names& names) {
  json row = project_session(m, names);
  if (row.is_null()) return row;
  std::lock_guard lock(mu_);
  row["git"] = git_of(str(row, "projectId"));
  return row;
}

bool Sessions::git_of(const std::string& project) {
  if (!git_) return false;
  auto it = git_->find(project);
  return it != git_->end() && it->second;
}

std::vector<json> Sessions::project_rows(const Context& ctx, const std::vector<json>& objects) {
  std::vector<std::string> ids;
  for (const auto& m : objects) ids.push_back(str(m, "projectId"));
  Names names = names_for(ctx, ids);
  std::vector<json> rows;
  for (const auto& m : objects) rows.push_back(phone_session(m, names));
  return rows;
}

Result<Sessions::Projects> Sessions::load_projects(const Context& ctx) {
  json reply = TRY(call(ctx, {{"type", "projects:list"}}, kListWait));
  auto names = std::make_shared<std::map<std::string, std::string>>();
  auto git = std::make_shared<std::map<std::string, bool>>();
  std::map<std::string, Folder> folders;
  Projects out;
  for (const auto& m : objects_of(reply, "projects")) {
    json row = project_project(m);
    const std::string id = row["id"], name = row["name"];
    (*names)[id] = name;
    (*git)[id] = row["isGitRepo"].get<bool>();
    if (std::string path = str(row, "path"); path.starts_with('/')) folders[clean_path(path)] = {id, name};
    out.rows.push_back(std::move(row));
  }
  {
    std::lock_guard lock(mu_);
    pelk_folders_ = std::move(folders);
  }
  out.names = std::move(names);
  out.git = std::move(git);
  return out;
}

void Sessions::store(Names names, std::shared_ptr<const std::map<std::string, bool>> git) {
  std::lock_guard lock(mu_);
  names_ = std::move(names);
  git_ = std::move(git);
  unnamed_.clear();
  names_at_ = now();
}

Names Sessions::names_for(const Context& ctx, const std::vector<std::string>& ids) {
  {
    std::lock_guard lock(mu_);
    const bool fresh = names_ && names_at_ != Time{} && now() - names_at_ < kNamesFresh;
    if (fresh && std::all_of(ids.begin(), ids.end(), [&](const std::string& id) {
          return id.empty() || names_->contains(id) || unnamed_.contains(id);
        })) {
      return names_;
    }
  }
  auto loaded = load_projects(ctx);
  if (!loaded) {
    std::lock_guard lock(mu_);
    return names_ ? names_ : std::make_shared<const std::map<std::string, std::string>>();
  }
  store(loaded->names, loaded->git);
  std::lock_guard lock(mu_);
  for (const auto& id : ids) {
    if (!id.empty() && !loaded->names->contains(id)) unnamed_.insert(id);
  }
  return loaded->names;
}

void Sessions::drop_lists() {
  std::lock_guard lock(mu_);
  all_.reset();
  names_at_ = Time{};
}

std::string Sessions::pelk_project_name(const std::string& id) {
  std::lock_guard lock(mu_);
  for (const auto& [path, f] : pelk_folders_) {
    if (f.id == id) return f.name;
  }
  return "";
}

Sessions::At Sessions::pelk_project_at(const std::string& dir) {
  std::lock_guard lock(mu_);
  auto it = pelk_folders_.find(clean_path(dir));
  if (it == pelk_folders_.end()) return {};
  return {it->second.id, it->second.name, true};
}

Result<bool> Sessions::agent_installed(const Context& ctx, const std::string& name) {
  json reply = TRY(call(ctx, {{"type", "agents:list"}}, kListWait));
  for (const auto& h : objects_of(reply, "harnesses")) {
    auto inst = h.find("installed");
    if (str(h, "agentName") == name && inst != h.end() && inst->is_boolean() && inst->get<bool>()) return true;
  }
  return false;
}

Result<bool> Sessions::project_is_git(const Context& ctx, const std::string& project) {
  if (project.empty()) return false;
  Projects p = TRY(load_projects(ctx));
  for (const auto& row : p.rows) {
    if (str(row, "id") == project) return row["isGitRepo"].get<bool>();
  }
  return false;
}

// ---- pane notes ----

void Sessions::note_activities(const Context& ctx, const std::vector<json>& objects, std::vector<json>& rows) {
  size_t n = std::min({objects.size(), rows.size(), kNotedRows});
  TaskGroup reads;
  // Each task writes only its own row, so no lock is needed.
  for (size_t i = 0; i < n; ++i) {
    reads.start("pane-note", [this, &ctx, &objects, &rows, i] { note_activity(ctx, objects[i], rows[i]); });
  }
  reads.join();
}

void Sessions::note_activity(const Context& ctx, const json& object, json& row) {
  const std::string target = str(object, "tmuxSession");
  if (!pane::valid_target(target) || !row.is_object()) return;
  auto text = pane::tail(ctx, deps_.tmux, target);
  if (!text) return;
  note_pane(str(object, "id"), *text, row);
}

void Sessions::note_pane(const std::string& id, const std::string& text, json& row) {
  if (std::string a = pane::activity(text); !a.empty()) row["activity"] = a;
  if (auto p = pane::read_prompt(text)) row["prompt"] = *p;
  if (deps_.note_limit) deps_.note_limit(id, text, row);
}

}  // namespace tolvo::httpapi
