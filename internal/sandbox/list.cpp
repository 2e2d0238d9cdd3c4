// What the runtime holds (its labelled containers) and what the manager reports: one
// session's status, the list of sandboxes, and whether a runtime and the image are ready.
#include <algorithm>

#include <nlohmann/json.hpp>

#include "internal/sandbox/sandbox_manager.hpp"
#include "internal/screen/screen.hpp"
#include "lib/base/strings.hpp"
#include "lib/json/read.hpp"

namespace tolvo::sandbox {

namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

constexpr auto kMissWait = 60s;

// A label by its name, else by its older name when the container has none of that name.
std::string label(const std::map<std::string, std::string>& labels, const std::string& name) {
  if (auto it = labels.find("tolvo." + name); it != labels.end()) return it->second;
  if (auto it = labels.find("pelk." + name); it != labels.end()) return it->second;
  return "";
}
bool has_label(const std::map<std::string, std::string>& labels, const std::string& name) {
  return labels.contains("tolvo." + name) || labels.contains("pelk." + name);
}

std::optional<ListRow> row_of(std::string name, const std::map<std::string, std::string>& labels, bool running) {
  if (!has_label(labels, "sandbox") || label(labels, "sandbox") != "1") return std::nullopt;
  return ListRow{std::move(name), label(labels, "session"), label(labels, "keep") == "1", running,
                 label(labels, "bridge")};
}

using tolvo::json::string_or_empty;

bool progress_step(const std::string& word) {
  return word == "chrome" || word == "loading" || word == "building" || word == "downloading";
}

}  // namespace

std::vector<std::string> list_argv(const Runtime& rt) {
  if (rt.name == "docker") return {rt.bin, "ps", "-a", "--format", "{{json .}}"};
  return {rt.bin, "ls", "-a", "--format", "json"};
}

std::vector<ListRow> parse_list(const Runtime& rt, std::string_view out) {
  std::vector<ListRow> rows;
  if (rt.name == "docker") {
    for (const auto& line : str::split(out, '\n')) {
      json j = json::parse(line, nullptr, false);
      if (!j.is_object()) continue;
      std::map<std::string, std::string> labels;
      for (const auto& piece : str::split(string_or_empty(j, "Labels"), ',')) {
        auto eq = piece.find('=');
        if (eq == std::string::npos) continue;
        labels[piece.substr(0, eq)] = piece.substr(eq + 1);
      }
      if (auto r = row_of(string_or_empty(j, "Names"), labels, string_or_empty(j, "State") == "running"))
        rows.push_back(std::move(*r));
    }
    return rows;
  }
  json j = json::parse(out, nullptr, false);
  if (!j.is_array()) return rows;
  for (const auto& c : j) {
    if (!c.is_object()) continue;
    std::map<std::string, std::string> labels;
    if (auto conf = c.find("configuration"); conf != c.end() && conf->is_object()) {
      if (auto l = conf->find("labels"); l != conf->end() && l->is_object()) {
        for (const auto& [k, v] : l->items()) {
          if (v.is_string()) labels[k] = v.get<std::string>();
        }
      }
    }
    std::string state;
    if (auto st = c.find("status"); st != c.end() && st->is_object()) state = string_or_empty(*st, "state");
    if (auto r = row_of(string_or_empty(c, "id"), labels, state == "running")) rows.push_back(std::move(*r));
  }
  return rows;
}

Status Manager::status(const std::string& session) {
  Status s;
  std::shared_ptr<screen::Desktop> desk;
  {
    std::lock_guard lock(mu_);
    if (rt_) s.runtime = rt_->name;
    auto it = boxes_.find(session);
    if (it == boxes_.end()) return s;
    const Box& b = *it->second;
    s.state = b.state;
    s.message = b.message;
    s.reason = b.reason;
    s.keep = b.keep;
    s.agent = b.state == "running" && Clock::now() - b.tool_at < kAgentWindow;
    if (b.state == "preparing") {
      s.step = image_;
      if (progress_step(image_) && total_ > 0) {
        s.progress = std::min(1.0, static_cast<double>(done_) / static_cast<double>(total_));
      }
      if (docker_) {
        s.step = "docker";
        s.message = "Starting Docker Desktop…";
      }
    }
    if (b.state == "running") desk = b.desktop;
  }
  if (desk) {
    auto st = desk->state();
    s.watching = std::move(st.watching);
    s.control = std::move(st.control);
  }
  return s;
}

std::vector<Listed> Manager::list() {
  std::vector<std::string> ids;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, _] : boxes_) ids.push_back(id);
  }
  std::sort(ids.begin(), ids.end());
  std::vector<Listed> out;
  for (const auto& id : ids) {
    Status s = status(id);
    out.push_back(Listed{id, s.state, s.keep, std::move(s.watching), s.reason});
  }
  return out;
}

std::string Manager::runtime_name(const Context& ctx) {
  {
    std::lock_guard lock(mu_);
    if (rt_) return rt_->name;
    if (miss_at_ != Clock::time_point{} && Clock::now() - miss_at_ < kMissWait) return "";
  }
  auto r = runtime(ctx, false);
  if (r) return r->name;
  std::lock_guard lock(mu_);
  miss_at_ = Clock::now();
  return "";
}

Setup Manager::setup(const Context& ctx) {
  Setup s;
  s.runtime = runtime_name(ctx);
  s.want = wanted();
  std::lock_guard lock(mu_);
  s.download = download_size();
  s.service = service_;
  s.docker = docker_ ? "starting" : "";
  s.image = image_;
  if (progress_step(image_) && total_ > 0) {
    s.progress = std::min(1.0, static_cast<double>(done_) / static_cast<double>(total_));
  }
  s.note = image_note_;
  return s;
}

}  // namespace tolvo::sandbox
