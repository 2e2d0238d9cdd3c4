// Session search: titles of desktop-app sessions and direct threads through the fuzzy matcher,
// and their transcripts through the in-memory index, which the first search makes and every
// search asks to refresh in the background. A guest sees only its scope in both halves.
#include <algorithm>

#include "internal/acp/session.hpp"
#include "internal/daemon/daemon.hpp"
#include "internal/httpapi/answers.hpp"
#include "internal/httpapi/guests/guests.hpp"
#include "internal/httpapi/request.hpp"
#include "internal/httpapi/sessions/sessions.hpp"
#include "internal/httpapi/threads/threads.hpp"
#include "internal/httpapi/workspace/workspace.hpp"
#include "lib/base/strings.hpp"
#include "lib/files/files.hpp"
#include "lib/json/json.hpp"

namespace tolvo::httpapi {

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

constexpr size_t kQueryMost = 200;
constexpr size_t kTitleMost = 20;
constexpr size_t kGoalMost = 500;
constexpr std::chrono::seconds kListAge{30};
constexpr std::chrono::seconds kSlotWait{2};
constexpr std::chrono::seconds kStale{60};

using tolvo::json::string_or_empty;

std::string first_chars(const std::string& s, size_t n) {
  size_t i = 0;
  for (size_t k = 0; k < n && i < s.size(); ++k) str::next_char(s, i);
  return s.substr(0, i);
}

}  // namespace

struct Workspace::Prepared {
  struct Row {
    const Listed* l;
    std::vector<search::PreparedField> fields;
  };
  int64_t gen = 0;
  ListedSet listing;  // keeps the rows the pointers name
  std::vector<Row> rows;
  std::vector<search::Meta> metas;
  std::map<std::string, const Listed*> by_id;
};

std::shared_ptr<const Workspace::Prepared> Workspace::prepare(const std::shared_ptr<const std::vector<Listed>>& listing,
                                                             int64_t gen, const Names& names) {
  {
    std::lock_guard lock(search_mu_);
    if (prep_ && prep_->gen == gen) return prep_;
  }
  auto p = std::make_shared<Prepared>();
  p->gen = gen;
  p->listing = listing;
  for (const auto& l : *listing) {
    std::string id = string_or_empty(l.row, "id");
    if (id.empty()) continue;
    std::string project;
    if (names) {
      if (auto it = names->find(string_or_empty(l.row, "projectId")); it != names->end()) project = it->second;
    }
    p->by_id.emplace(id, &l);
    p->metas.push_back({id, l.key});
    p->rows.push_back({&l, search::prepare_fields({{"name", string_or_empty(l.row, "name"), search::kWeightName},
                                                   {"goal", l.goal, search::kWeightGoal},
                                                   {"branch", string_or_empty(l.row, "branch"), search::kWeightBranch},
                                                   {"project", project, search::kWeightProject},
                                                   {"lastMessage", l.last, search::kWeightLastMessage}})});
  }
  std::lock_guard lock(search_mu_);
  if (!prep_ || prep_->gen < gen) prep_ = p;
  return p;
}

std::vector<Workspace::DirectFound> Workspace::acp_search_rows(const net::Request& r) {
  std::vector<DirectFound> out;
  if (!deps_.acp_rows) return out;
  auto who = caller(r);
  bool owner = who && who->role == "owner";
  auto guest = deps_.guests ? deps_.guests->guest_of(r) : std::nullopt;
  json rows = deps_.acp_rows();
  if (!rows.is_array()) return out;
  for (const auto& raw : rows) {
    json row = raw;
    if (!owner && string_or_empty(row, "runtime") == "acp" && row.value("hasPane", false) == true)
      row["hasPane"] = false;
    if (deps_.guests) row = deps_.guests->guest_row_for(r.ctx, guest ? &*guest : nullptr, row);
    std::string at = string_or_empty(row, "updatedAt");
    if (at.empty()) at = string_or_empty(row, "lastActivityAt");
    DirectFound d{
        row,
        search::prepare_fields({{"name", string_or_empty(row, "name"), search::kWeightName},
                                {"goal", first_chars(string_or_empty(row, "goal"), kGoalMost), search::kWeightGoal},
                                {"project", string_or_empty(row, "projectName"), search::kWeightProject}}),
        {string_or_empty(row, "id"), at}};
    out.push_back(std::move(d));
  }
  return out;
}

std::optional<std::shared_ptr<void>> Workspace::search_slot(const Context& ctx) {
  std::unique_lock lock(search_mu_);
  auto until = std::chrono::steady_clock::now() + kSlotWait;
  // The wait looks at the caller every so often: a phone that went away frees its turn.
  while (search_free_ == 0) {
    if (ctx.done() || std::chrono::steady_clock::now() >= until) return std::nullopt;
    search_cv_.wait_until(lock, std::min(until, std::chrono::steady_clock::now() + std::chrono::milliseconds(50)));
  }
  --search_free_;
  return std::shared_ptr<void>(nullptr, [this](void*) {
    {
      std::lock_guard give(search_mu_);
      ++search_free_;
    }
    search_cv_.notify_one();
  });
}

Result<moxel::TranscriptFile> Workspace::chat_file(const std::string& id) const {
  if (is_acp(id)) {
    auto s = deps_.acp_session ? deps_.acp_session(id) : nullptr;
    if (!s) return fail(files::ErrNotExist);
    auto st = s->state();
    return moxel::TranscriptFile{.path = "acp:" + s->id(), .size = static_cast<int64_t>(st.rev), .mtime = st.updated,
                                 .agent = "acp"};
  }
  return moxel::transcript_file(deps_.moxel, id);
}

Result<std::shared_ptr<const moxel::Session>> Workspace::chat_read(const Context& ctx, const std::string& id) const {
  if (is_acp(id)) {
    auto s = deps_.acp_session ? deps_.acp_session(id) : nullptr;
    if (!s) return fail(files::ErrNotExist);
    auto out = std::make_shared<moxel::Session>();
    for (const auto& m : acp_messages(s->transcript(0))) {
      out->rows.push_back(moxel::Message{.id = m.id, .seq = m.seq, .role = m.role, .type = m.type, .text = m.text,
                                         .at = m.ts, .origin = m.origin});
    }
    return std::shared_ptr<const moxel::Session>(std::move(out));
  }
  return deps_.read_rows ? deps_.read_rows(ctx, id) : moxel::read_rows(ctx, deps_.moxel, id);
}

std::shared_ptr<search::Index> Workspace::search_index() {
  std::lock_guard lock(search_mu_);
  if (!index_) {
    search::Readers readers{
        .file = [this](const std::string& id) { return chat_file(id); },
        .read_claude = [](const Context& ctx, const std::string& path) { return moxel::read_claude_jsonl(ctx, path); },
        .read_other = [this](const Context& ctx, const std::string& id) { return chat_read(ctx, id); },
    };
    index_ = std::make_shared<search::Index>(std::move(readers));
  }
  return index_;
}

void Workspace::search(net::ResponseWriter& w, net::Request& r) {
  std::string q(str::trim(r.query("q")));
  if (q.empty() || q.size() > kQueryMost) return write_err(w, r, 400, "bad_request", "q must be 1 to 200 bytes");
  auto place = search_slot(r.ctx);
  if (!place) return write_err(w, r, 503, "busy", "This Mac is busy with other searches. Try again.");
  auto words = search::words(q);

  std::shared_ptr<const Prepared> prep;
  Names names;
  std::vector<search::Meta> metas;
  auto all = deps_.sessions->list_all(r.ctx, kListAge);
  if (!all) {
    const auto* f = all.error().detail<daemon::Failure>();
    std::string code = f && !f->code.empty() ? f->code : "daemon";
    if (code != "pelk_quit" || !deps_.acp_rows) return write_daemon(w, r, all.error());
    std::lock_guard lock(search_mu_);
    if (prep_) metas = prep_->metas;
  } else {
    std::vector<std::string> ids;
    for (const auto& l : *all->rows) ids.push_back(string_or_empty(l.row, "projectId"));
    names = deps_.sessions->names_for(r.ctx, ids);
    prep = prepare(all->rows, all->gen, names);
    metas = prep->metas;
  }
  auto direct = acp_search_rows(r);
  for (const auto& d : direct) metas.push_back(d.meta);
  auto guest = deps_.guests ? deps_.guests->guest_of(r) : std::nullopt;
  const pair::Guest* g = guest ? &*guest : nullptr;

  struct Match {
    std::function<json()> row;
    int score;
    std::string field, key;
  };
  std::vector<Match> matches;
  search::Matcher matcher(words);
  if (prep) {
    for (const auto& p : prep->rows) {
      if (!guest_sees(g, p.l->row)) continue;
      auto s = matcher.score(p.fields);
      if (!s.ok) continue;
      const Listed* l = p.l;
      matches.push_back({[this, l, &names] { return deps_.sessions->phone_row(l->row, names); }, s.best, s.field, l->key});
    }
  }
  for (const auto& d : direct) {
    if (!guest_sees(g, d.row)) continue;
    auto s = matcher.score(d.fields);
    if (!s.ok) continue;
    const json* row = &d.row;
    matches.push_back({[row] { return *row; }, s.best, s.field, d.meta.last_activity});
  }
  std::stable_sort(matches.begin(), matches.end(), [](const Match& a, const Match& b) {
    return a.score != b.score ? a.score > b.score : a.key > b.key;
  });
  if (matches.size() > kTitleMost) matches.resize(kTitleMost);
  json sessions = json::array();
  for (const auto& m : matches) {
    json row = m.row();
    row["score"] = m.score;
    row["field"] = m.field;
    sessions.push_back(std::move(row));
  }

  std::map<std::string, const json*> by_direct;
  for (const auto& d : direct) by_direct.emplace(d.meta.id, &d.row);
  auto index = search_index();
  std::ignore = index->warm(deps_.base, metas, kStale);
  search::Options opts{.limit = 20, .per_session = 3, .keep = [&](const std::string& id) {
                         if (auto it = by_direct.find(id); it != by_direct.end()) return guest_sees(g, *it->second);
                         if (prep) {
                           if (auto it = prep->by_id.find(id); it != prep->by_id.end()) return guest_sees(g, it->second->row);
                         }
                         return false;
                       }};
  auto found = index->search(words, opts);
  ordered_json messages = ordered_json::array();
  for (const auto& s : found.sessions) {
    json row;
    if (auto it = by_direct.find(s.session_id); it != by_direct.end()) {
      row = *it->second;
    } else if (prep && prep->by_id.contains(s.session_id)) {
      row = deps_.sessions->phone_row(prep->by_id.at(s.session_id)->row, names);
    } else {
      continue;
    }
    ordered_json hits = ordered_json::array();
    for (const auto& h : s.hits) hits.push_back(search::to_json(h));
    messages.push_back(ordered_json{{"session", row}, {"count", s.count}, {"hits", hits}});
  }
  ordered_json out{{"query", q}, {"terms", found.terms}, {"sessions", sessions}, {"messages", messages}};
  if (!found.expanded.empty()) out["expanded"] = found.expanded;
  auto progress = index->progress();
  if (progress.indexing && !g) out["indexing"] = ordered_json{{"done", progress.done}, {"total", progress.total}};
  write_json(w, 200, out);
}

}  // namespace tolvo::httpapi
