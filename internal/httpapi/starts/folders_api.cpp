// The folders direct threads start in: listed for phones, kept by the owner and the companion.
#include <algorithm>

#include "internal/httpapi/guards.hpp"
#include "internal/httpapi/answers.hpp"
#include "internal/httpapi/request.hpp"
#include "internal/httpapi/body.hpp"
#include "internal/httpapi/starts/starts.hpp"
#include "internal/httpapi/starts/text.hpp"
#include "lib/base/strings.hpp"
#include "lib/json/read.hpp"

namespace tolvo::httpapi {

namespace {

constexpr size_t kPathMax = 4096;
constexpr const char* kNotFolder = "path must be the absolute path of a folder on this computer";

void not_saved(net::ResponseWriter& w, const net::Request& r, log::Logger& log, const Error& err) {
  log.warn("acp", {{"result", "projects not saved"}, {"err", err}});
  write_err(w, r, 500, "acp", "The project list could not be saved on this computer.");
}

// "~" and "~/x" under home; any other path must be absolute. Cleaned lexically.
std::optional<std::string> acp_folder_path(std::string_view raw, const std::string& home) {
  std::string p(str::trim(raw));
  if (p.empty() || p.size() > kPathMax || p.find('\0') != std::string::npos) return std::nullopt;
  if (p == "~" || p.starts_with("~/")) {
    if (home.empty()) return std::nullopt;
    p = home + p.substr(1);
  }
  if (!p.starts_with("/")) return std::nullopt;
  return folders::clean(p);
}

nlohmann::ordered_json project_json(const acp::Project& p) {
  nlohmann::ordered_json j;
  to_json(j, p);
  return j;
}

}  // namespace

void Starts::acp_projects_get(net::ResponseWriter& w, net::Request& r) {
  if (!deps_.acp || !deps_.projects) return write_refusal(w, r, starts_text::no_acp());
  auto list = deps_.projects->list();
  auto who = caller(r);
  if (who && who->role == "guest") {
    const auto& allowed = who->guest ? who->guest->projects : std::vector<std::string>{};
    std::erase_if(list, [&](const acp::Project& p) {
      return std::find(allowed.begin(), allowed.end(), p.id) == allowed.end();
    });
  }
  nlohmann::ordered_json rows = nlohmann::ordered_json::array();
  for (const auto& p : list) rows.push_back(project_json(p));
  write_json(w, 200, nlohmann::ordered_json{{"projects", rows}});
}

void Starts::acp_projects_add(net::ResponseWriter& w, net::Request& r) {
  if (!deps_.acp || !deps_.projects) return write_refusal(w, r, starts_text::no_acp());
  auto body = read_object(r, {.max = kAcpBody, .keys = {"path"}, .values = BodyRules::Values::TextOrNull});
  if (!body || !body->contains("path") || (*body)["path"].is_null()) {
    return write_err(w, r, 400, "bad_request", "path is required");
  }
  auto path = acp_folder_path((*body)["path"].get<std::string>(), deps_.places.home);
  if (!path) return write_err(w, r, 400, "bad_request", kNotFolder);
  auto allowed = folders::acp_folder_allowed(deps_.places, *path);
  if (allowed.refusal) return write_err(w, r, allowed.refusal->status, allowed.refusal->code, allowed.refusal->text);
  auto added = deps_.projects->add(allowed.folder);
  if (!added) {
    if (added.error().is(acp::ErrNotFolder)) return write_err(w, r, 400, "bad_request", kNotFolder);
    return not_saved(w, r, *logger(), added.error());
  }
  write_json(w, 200, nlohmann::ordered_json{{"project", project_json(*added)}});
}

void Starts::acp_projects_remove(net::ResponseWriter& w, net::Request& r) {
  if (!deps_.acp || !deps_.projects) return write_refusal(w, r, starts_text::no_acp());
  auto body = read_object(r, {.max = kAcpBody, .keys = {"id"}, .values = BodyRules::Values::TextOrNull});
  std::string id = body ? tolvo::json::string_or_empty(*body, "id") : std::string();
  if (id.empty()) return write_err(w, r, 400, "bad_request", "id is required");
  auto removed = deps_.projects->remove(id);
  if (!removed) return not_saved(w, r, *logger(), removed.error());
  if (!*removed) return write_err(w, r, 404, "not_found", "There is no such project.");
  write_json(w, 200, nlohmann::json{{"ok", true}});
}

nlohmann::json Starts::acp_project_rows() {
  nlohmann::json rows = nlohmann::json::array();
  if (!deps_.acp || !deps_.projects) return rows;
  for (const auto& p : deps_.projects->list()) {
    rows.push_back({{"id", p.id}, {"name", p.name}, {"path", p.path}, {"isGitRepo", false}, {"runtime", "acp"}});
  }
  return rows;
}

void Starts::companion_acp_projects(net::ResponseWriter& w, net::Request& r) {
  if (!deps_.guards || !deps_.guards->local_guard(w, r)) {
    if (!deps_.guards) not_found(w);
    return;
  }
  if (r.method == "POST") return acp_projects_add(w, r);
  acp_projects_get(w, r);
}

void Starts::companion_acp_projects_remove(net::ResponseWriter& w, net::Request& r) {
  if (!deps_.guards || !deps_.guards->local_guard(w, r)) {
    if (!deps_.guards) not_found(w);
    return;
  }
  acp_projects_remove(w, r);
}

}  // namespace tolvo::httpapi
