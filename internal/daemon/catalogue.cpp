#include "internal/daemon/catalogue.hpp"

#include <cstdio>
#include <cstdlib>
#include <unordered_map>

#include <nlohmann/json.hpp>

namespace tolvo::daemon {

extern const std::string_view kCatalogueText;

namespace {

std::vector<std::string> texts(const nlohmann::json& j, const char* key) {
  std::vector<std::string> out;
  if (auto it = j.find(key); it != j.end()) out = it->get<std::vector<std::string>>();
  return out;
}

struct Loaded {
  std::vector<Action> actions;
  std::unordered_map<std::string_view, const Action*> by_type;
  std::unordered_map<std::string, std::string_view> by_lower;

  Loaded() {
    auto parsed = parse_catalogue(kCatalogueText);
    if (!parsed) {
      // The text is fixed at build time: this is a broken build, not a runtime condition.
      std::fprintf(stderr, "%s\n", parsed.error().message().c_str());
      std::abort();
    }
    actions = std::move(*parsed);
    by_type.reserve(actions.size());
    by_lower.reserve(actions.size());
    for (const auto& a : actions) {
      by_type[a.type] = &a;
      by_lower[lower_type(a.type)] = a.type;
    }
  }
};

// Built on first use, so a bridge that never serves the desk never parses it.
const Loaded& loaded() {
  static const Loaded l;
  return l;
}

constexpr std::array<std::string_view, 13> kOrder = {"sessions", "projects", "files",    "git",    "worktrees",
                                                     "skills",   "rules",    "terminal", "agents", "settings",
                                                     "velmar",   "signin",   "advanced"};
constexpr std::array<std::string_view, 13> kTitles = {"Sessions", "Projects", "Files",    "Git",    "Worktrees",
                                                      "Skills",   "Rules",    "Terminal", "Agents", "Settings",
                                                      "Velmar",   "Sign-in",  "Advanced"};

struct Prefix {
  std::string_view prefix;
  std::string_view room;
};
constexpr Prefix kPrefixes[] = {
    {"git", "git"},
    {"auth0", "signin"},
    {"files", "files"},
    {"rules", "rules"},
    {"velmar", "velmar"},
    {"skills", "skills"},
    {"agents", "agents"},
    {"harness", "agents"},
    {"tmux", "terminal"},
    {"terminal", "terminal"},
    {"fs", "projects"},
    {"project", "projects"},
    {"projects", "projects"},
    {"bootstrap", "projects"},
    {"workspace", "projects"},
    {"worktree", "worktrees"},
    {"worktrees", "worktrees"},
    {"worktree-cleanup", "worktrees"},
    {"session", "sessions"},
    {"sessions", "sessions"},
    {"message", "sessions"},
    {"messages", "sessions"},
    {"cli-sessions", "sessions"},
    {"session-search", "sessions"},
    {"external-sessions", "sessions"},
    {"vrisk", "settings"},
    {"settings", "settings"},
    {"usage-telemetry", "settings"},
    {"notification-prefs", "settings"},
};

}  // namespace

Result<std::vector<Action>> parse_catalogue(std::string_view text) {
  // The parser reports by throwing; nothing of it leaves this function.
  try {
    auto doc = nlohmann::json::parse(text);
    if (!doc.is_array()) return std::unexpected(Error("daemon catalogue: not a list of actions"));
    std::vector<Action> out;
    out.reserve(doc.size());
    for (const auto& j : doc) {
      Action a{j.at("type").get<std::string>(), j.value("title", std::string()), texts(j, "replies"), {},
               texts(j, "fill")};
      if (auto it = j.find("fields"); it != j.end()) {
        for (const auto& f : *it) {
          a.fields.push_back(Field{f.at("key").get<std::string>(), f.value("label", std::string()),
                                   f.value("kind", std::string()), f.value("required", false)});
        }
      }
      out.push_back(std::move(a));
    }
    return out;
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(Error(std::string("daemon catalogue: ") + e.what()));
  }
}

const std::vector<Action>& catalogue() { return loaded().actions; }

const Action* action_for(std::string_view type) {
  const auto& by = loaded().by_type;
  auto it = by.find(type);
  return it == by.end() ? nullptr : it->second;
}

std::optional<std::string_view> spelling(std::string_view type) {
  const auto& by = loaded().by_lower;
  auto it = by.find(lower_type(type));
  if (it == by.end()) return std::nullopt;
  return it->second;
}

Room group(std::string_view type) {
  std::string t = lower_type(type);
  std::string_view head = std::string_view(t).substr(0, t.find(':'));
  std::string_view room = "advanced";
  for (const auto& p : kPrefixes) {
    if (p.prefix == head) {
      room = p.room;
      break;
    }
  }
  return {room, room_title(room)};
}

const std::array<std::string_view, 13>& group_order() { return kOrder; }

std::string_view room_title(std::string_view id) {
  for (size_t i = 0; i < kOrder.size(); ++i) {
    if (kOrder[i] == id) return kTitles[i];
  }
  return "Advanced";
}

}  // namespace tolvo::daemon
