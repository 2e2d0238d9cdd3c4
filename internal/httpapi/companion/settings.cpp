// The companion's small settings: the desktop app's sidebar side, the remote switch, the
// computer name, and the probe of the user's folders.
#include <cerrno>
#include <filesystem>

#include "internal/httpapi/body.hpp"
#include "internal/httpapi/answers.hpp"
#include "internal/httpapi/companion/companion.hpp"
#include "internal/httpapi/phones/phones.hpp"
#include "internal/httpapi/request.hpp"
#include "lib/base/strings.hpp"
#include "lib/files/files.hpp"
#include "lib/json/json.hpp"

namespace tolvo::httpapi {

void Companion::companion_sidebar(net::ResponseWriter& w, net::Request& r) {
  if (!local(w, r)) return;
  auto body = read_object(r, {.max = kCompanionSmallBody, .first = true, .null = true});
  std::string position;
  if (!body || !json::text_member(*body, "position", position)) {
    write_err(w, r, 400, "bad_request", "bad body");
    return;
  }
  position = std::string(str::trim(position));
  if (position != "left" && position != "right") {
    write_err(w, r, 400, "bad_request", "position must be left or right");
    return;
  }
  if (!deps_.daemon) {
    write_err(w, r, 500, "daemon", "could not save the sidebar");
    return;
  }
  auto reply = deps_.daemon->call(
      r.ctx, {{"type", "vrisk:minimapPosition:set"}, {"position", position}},
      daemon::Opt{.timeout = kSidebarCall, .match = minimap_reply});
  if (!reply) {
    write_daemon(w, r, reply.error());
    return;
  }
  std::string kept;
  if (auto it = reply->find("position"); it != reply->end() && it->is_string()) kept = it->get<std::string>();
  if (kept.empty()) kept = position;
  if (kept != "left" && kept != "right") {
    write_err(w, r, 502, "daemon", "The desktop did not keep the sidebar side.");
    return;
  }
  remember_side(kept);
  w.write_header(204);
}

void Companion::companion_remote(net::ResponseWriter& w, net::Request& r) {
  if (!local(w, r)) return;
  auto body = read_object(r, {.max = kCompanionSmallBody, .first = true, .null = true});
  bool on = false;  // a body without "on" turns the switch off
  if (!body || !json::bool_member(*body, "on", on)) {
    write_err(w, r, 400, "bad_request", "bad body");
    return;
  }
  if (!deps_.set_remote) {
    write_err(w, r, 500, "daemon", "remote control is not available");
    return;
  }
  if (Status st = deps_.set_remote(on); !st) {
    write_err(w, r, 500, "daemon", "could not save the switch");
    return;
  }
  w.write_header(204);
}

void Companion::companion_name(net::ResponseWriter& w, net::Request& r) {
  if (!local(w, r)) return;
  auto body = read_object(r, {.max = kCompanionPhoneBody, .first = true, .null = true});
  std::string name;
  if (!body || !json::text_member(*body, "name", name)) {
    write_err(w, r, 400, "bad_request", "bad body");
    return;
  }
  if (str::trim(name).empty()) {
    write_err(w, r, 400, "bad_request", "a name is required");
    return;
  }
  if (!deps_.set_computer) {
    write_err(w, r, 500, "daemon", "could not save the name");
    return;
  }
  // The hook cleans the name; the stored one stays when the file cannot be written.
  if (Status st = deps_.set_computer(name); !st) {
    write_err(w, r, 500, "daemon", "This Mac could not save the name. Try again.");
    return;
  }
  w.write_header(204);
}

void Companion::companion_folders(net::ResponseWriter& w, net::Request& r) {
  if (!local(w, r)) return;
  if (deps_.home.empty()) {
    write_err(w, r, 500, "files", "This Mac has no home folder.");
    return;
  }
  nlohmann::json folders = nlohmann::json::array();
  for (const char* name : {"Downloads", "Desktop", "Documents"}) {
    std::string path = (std::filesystem::path(deps_.home) / name).string();
    folders.push_back({{"name", name}, {"path", path}, {"state", files::folder_state(path)}});
  }
  write_json(w, 200, nlohmann::json{{"folders", std::move(folders)}});
}

}  // namespace tolvo::httpapi
