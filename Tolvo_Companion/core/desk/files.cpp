#include "Tolvo_Companion/core/desk/files.hpp"

#include <algorithm>
#include <filesystem>

#include "Tolvo_Companion/core/link/local.hpp"
#include "lib/files/files.hpp"

namespace tolvo::companion {

using nlohmann::json;

std::optional<FolderAccess> FolderAccess::read(const json& j) {
  if (!j.is_object()) return std::nullopt;
  FolderAccess f;
  for (auto [key, field] : {std::pair{"name", &f.name}, {"path", &f.path}, {"state", &f.state}}) {
    auto it = j.find(key);
    if (it == j.end() || !it->is_string()) return std::nullopt;
    *field = it->get<std::string>();
  }
  return f;
}

std::string FilesAsked::encode() const { return json{{"team", team}, {"bundle", bundle}}.dump(); }

std::optional<FilesAsked> FilesAsked::decode(std::string_view bytes) {
  auto j = json::parse(bytes, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  auto t = j.find("team"), b = j.find("bundle");
  if (t == j.end() || !t->is_string() || b == j.end() || !b->is_string()) return std::nullopt;
  return FilesAsked{t->get<std::string>(), b->get<std::string>()};
}

namespace FilesAccess {

Stage stage(const std::optional<FilesAsked>& asked, const std::optional<std::string>& team,
            const std::optional<std::string>& bundle) {
  if (!asked) return Stage::not_asked;
  if (asked->team != team.value_or("")) return Stage::ask_again;
  return asked->bundle == bundle.value_or("") ? Stage::asked : Stage::ask_again;
}

std::optional<std::vector<FolderAccess>> list(std::string_view body) {
  auto j = json::parse(body, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  std::vector<FolderAccess> out;
  auto it = j.find("folders");
  if (it == j.end() || it->is_null()) return out;
  if (!it->is_array()) return std::nullopt;
  for (const auto& e : *it)
    if (auto f = FolderAccess::read(e)) out.push_back(std::move(*f));
  return out;
}

std::vector<Row> rows(Stage stage, const std::optional<std::vector<FolderAccess>>& answer) {
  std::vector<Row> out;
  for (std::string_view name : folders) {
    Row r{std::string(name), "Not known", false};
    if (stage != Stage::asked) {
      r.state = "Not asked yet";
    } else if (answer) {
      // Only the first entry of a name counts.
      auto it = std::find_if(answer->begin(), answer->end(), [&](const FolderAccess& f) { return f.name == name; });
      if (it != answer->end()) {
        if (it->state == "allowed") r = {r.name, "Allowed", true};
        else if (it->state == "refused") r.state = "Not allowed";
        else if (it->state == "missing") r = {r.name, "Not on this Mac", true};
      }
    }
    out.push_back(std::move(r));
  }
  return out;
}

namespace {
bool all_allowed(const std::vector<Row>& rows) {
  return std::all_of(rows.begin(), rows.end(), [](const Row& r) { return r.allowed; });
}
}  // namespace

std::optional<std::string_view> button(Stage stage, const std::vector<Row>& rows) {
  switch (stage) {
    case Stage::not_asked: return "Allow\u2026";
    case Stage::ask_again: return "Ask again";
    case Stage::asked: break;
  }
  if (all_allowed(rows)) return std::nullopt;
  return "Open Settings";
}

std::string_view note(Stage stage, const std::vector<Row>& rows) {
  switch (stage) {
    case Stage::not_asked: return why;
    case Stage::ask_again: return ask_again_line;
    case Stage::asked: break;
  }
  return all_allowed(rows) ? allowed_line : refused_help;
}

std::vector<FolderAccess> touched(const Touch& touch, std::string_view home) {
  std::vector<FolderAccess> out;
  for (std::string_view name : folders) {
    std::string p = (std::filesystem::path(home) / name).string();
    std::string state = touch(p);
    out.push_back({std::string(name), std::move(p), std::move(state)});
  }
  return out;
}

}  // namespace FilesAccess

FilesAccessModel::FilesAccessModel(Requests& requests, Defaults& defaults, std::string domain, FilesIdentity identity,
                                   std::string home)
    : touch(files::folder_state),
      requests_(requests),
      defaults_(defaults),
      domain_(std::move(domain)),
      identity_(std::move(identity)),
      home_(std::move(home)) {}

FilesAccessModel::~FilesAccessModel() = default;

Task<std::optional<std::vector<FolderAccess>>> FilesAccessModel::check(int seconds) {
  auto sent = requests_.send(LocalRequest::make(FilesAccess::path, std::nullopt, seconds));
  Answer a = co_await sent;
  if (!LocalRequest::ok(a)) co_return std::nullopt;
  co_return FilesAccess::list(a->body);
}

Task<void> FilesAccessModel::load() {
  std::optional<FilesAsked> asked;
  if (auto v = defaults_.get(domain_, std::string(FilesAccess::defaults_key)); v && v->is_string())
    asked = FilesAsked::decode(v->get<std::string>());
  stage_ = FilesAccess::stage(asked, identity_.team, identity_.bundle);
  changed();
  if (stage_ != FilesAccess::Stage::asked || busy_) co_return;
  std::weak_ptr<bool> alive = alive_;
  auto t = check(kLoadSeconds);
  auto got = co_await t;
  if (alive.expired() || !got) co_return;
  answer_ = std::move(got);
  changed();
}

Task<void> FilesAccessModel::ask() {
  if (busy_) co_return;
  busy_ = true;
  note_ = std::string(FilesAccess::asking);
  changed();
  std::weak_ptr<bool> alive = alive_;
  auto t = check(kAskSeconds);
  auto got = co_await t;
  if (alive.expired()) co_return;
  if (!got) {
    // The bridge gave no answer: the companion reads the folders itself, off this thread.
    Off<std::vector<FolderAccess>> off{requests_.executor(), reads_,
                                       [touch = touch, home = home_] { return FilesAccess::touched(touch, home); }};
    got = co_await off;
    if (alive.expired()) co_return;
  }
  FilesAsked mark{identity_.team.value_or(""), identity_.bundle.value_or("")};
  defaults_.set(domain_, std::string(FilesAccess::defaults_key), mark.encode());
  stage_ = FilesAccess::Stage::asked;
  answer_ = std::move(got);
  note_.clear();
  busy_ = false;
  changed();
}

}  // namespace tolvo::companion
