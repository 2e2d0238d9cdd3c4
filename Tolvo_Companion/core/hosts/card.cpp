#include "Tolvo_Companion/core/hosts/card.hpp"

#include <algorithm>

#include "Tolvo_Companion/core/sandboxes/words.hpp"

namespace tolvo::companion {

namespace {
const std::string kDesktopModeHelp =
    "Gives Claude Code and Codex there the tolvo-desktop tool: each session's own sandbox Linux desktop, with its "
    "shell, files, apps and Google Chrome.";
}  // namespace

SandboxRowView sandbox_row(const HostsState& s, const CompanionHost& host) {
  SandboxRowView v;
  const std::string& t = host.target;
  bool working = s.working.contains(t);
  const HostSandbox* sb = nullptr;
  if (auto it = s.sandbox.find(t); it != s.sandbox.end()) sb = &it->second;
  bool ready = host.docker && *host.docker == "ready";
  const std::string image = sb ? sb->image.value_or("") : "";
  v.spinner = working;
  v.status = Line{"", Role::dim, 13, false, std::string(HostDocker::why)};
  if (ready && sb) {
    if (auto step = SandboxImage::step(image, sb->progress.value_or(0), host.name))
      v.status.text = *step;
    else if (image == "ready")
      v.status.text = "Sandboxes: Docker and the sandbox desktop are ready; a sandbox starts in seconds.";
    else if (image == "failed")
      v.status.text = sb->note && !sb->note->empty() ? *sb->note : "The sandbox desktop could not be made there.";
    else
      v.status.text =
          "Sandboxes: Docker is ready. Get the sandbox desktop now and a sandbox starts in seconds; otherwise the "
          "first sandbox gets it.";
    if (image == "ready") v.status.ink = Role::ink;
    if (SandboxImage::measured(image)) {
      v.bar = SandboxRowView::determinate;
      v.value = sb->progress.value_or(0);
    } else if (SandboxImage::busy(image)) {
      v.bar = SandboxRowView::indeterminate;
    }
  } else {
    v.status.text = HostDocker::line(host.docker, host.os);
  }
  const std::string os = host.os.value_or("");
  const std::string docker = host.docker.value_or("");
  if (os != "darwin" && os != "freebsd" && (docker == "missing" || docker == "denied" || docker == "stopped"))
    v.buttons.push_back({"docker", docker == "missing" ? "Install Docker" : "Set up Docker",
                         std::string(docker == "stopped" ? HostDocker::start_help : HostDocker::why)});
  if (ready && sb && (image == "missing" || image == "failed")) {
    std::int64_t d = sb->download.value_or(0);
    v.buttons.push_back({"image",
                         image == "missing" ? "Get the sandbox desktop there" : "Try getting the sandbox desktop there again",
                         SandboxImage::help(d, host.name) + " " + std::string(SandboxImage::sources(d))});
  }
  if (ready && sb && sb->agents && !sb->agents->empty() &&
      std::any_of(sb->agents->begin(), sb->agents->end(), [](const auto& kv) { return !kv.second; }))
    v.buttons.push_back({"tools", "Turn on desktop mode for its agents", kDesktopModeHelp});
  if (host.docker && os != "freebsd") v.buttons.push_back({"check", "Check", "Reads Docker and the sandboxes there again."});
  v.buttons_enabled = !working;
  for (auto& b : v.buttons) b.enabled = !working;
  if (auto it = s.host_note.find(t); it != s.host_note.end() && !it->second.empty())
    v.note = Line{it->second, Role::dim, 12};
  return v;
}

HostsCardView hosts_card(const HostsState& s) {
  HostsCardView v;
  for (const auto& h : s.hosts) {
    HostEntryView e;
    e.target = h.target;
    e.name = h.name;
    e.line = Line{h.line(), Role::dim, 13};
    if (auto b = h.bridge_line(s.bridge))
      e.bridge = Line{*b, h.older.value_or(false) ? Role::accent : Role::dim, 13, false,
                      "The version of the bridge on that computer, as Check last read it."};
    if (!h.for_terminal()) {
      if (h.older.value_or(false))
        e.actions.push_back({"update", std::string(HostBridge::button), HostBridge::help(s.bridge),
                             !s.busy && !s.working.contains(h.target)});
      e.actions.push_back({"agents", "Install agents\u2026",
                           "Installs Claude Code, Codex, Grok, Cursor or Gemini there, each with its maker's own "
                           "installer, and Node.js when they need it.",
                           !s.busy});
      e.actions.push_back({"accounts", "Copy accounts\u2026",
                           "Copies this Mac's accounts there over its SSH connection, so threads there run on them.",
                           !s.busy});
      e.actions.push_back({"signin", "Sign in agents\u2026",
                           "Runs an agent's own sign-in there, for you to finish in this Mac's browser: the backup when "
                           "copying an account does not work.",
                           !s.busy});
      e.sandbox = sandbox_row(s, h);
    }
    e.remove_help = h.for_terminal()
                        ? "Ends its shells, takes this Mac's key off it if the companion put one there, and forgets the "
                          "computer here. Your phone stops listing it."
                        : "Stops the bridge there and deletes it, with the accounts copied to it, takes this Mac's key "
                          "off it if the companion put one there, and forgets the computer here. Your phone stops "
                          "listing it.";
    e.remove_enabled = !s.busy;
    v.entries.push_back(std::move(e));
  }
  if (s.note_of_remove && !s.note.empty()) v.note = Line{s.note, Role::accent, 13};
  return v;
}

Confirmation update_confirmation(const std::optional<CompanionHost>& host, std::string_view mine) {
  return {host ? HostBridge::question(host->name) : "",
          HostBridge::help(mine) + " " + std::string(HostBridge::warning), std::string(HostBridge::button), false};
}

Confirmation removal_confirmation(const std::optional<CompanionHost>& host) {
  bool shells = host && host->for_terminal();
  return {"Remove this computer?",
          shells ? "Its shells end, and this Mac's key comes off it if the companion put one there."
                 : "Its bridge stops and is deleted from it, with the accounts copied to it, and this Mac's key comes "
                   "off it if the companion put one there. Sessions there are not touched.",
          "Remove", true};
}

std::vector<CompanionHost> to_check(const std::vector<CompanionHost>& hosts) {
  std::vector<CompanionHost> out;
  for (const auto& h : hosts) {
    if (h.for_terminal()) continue;
    if (!h.docker || *h.docker == "ready" || !h.version || h.version->empty()) out.push_back(h);
  }
  return out;
}

Task<void> opening_checks(Hosts& hosts, std::weak_ptr<void> showing) {
  Task<void> refreshing = hosts.refresh();
  co_await refreshing;
  for (auto& h : to_check(hosts.state().hosts)) {
    if (showing.expired()) co_return;  // the card went away: no new check
    Task<void> checking = hosts.check(h);
    co_await checking;
  }
}

AgentPickerView agent_picker(const HostAgentsThere& there, const std::set<std::string>& chosen) {
  AgentPickerView v;
  v.line = Line{AgentChoice::line(there), Role::ink, 13};
  auto missing = AgentChoice::missing(there);
  if (missing.empty() && there.node) {
    v.all_there = Line{"Every agent the companion installs is there.", Role::dim, 12};
    return v;
  }
  for (const auto& a : missing) v.boxes.push_back({a.name, a.title, a.how, chosen.contains(a.name), true});
  if (!there.node) {
    bool comes = AgentChoice::node_comes(chosen, there);
    v.boxes.push_back({"node", "Node.js, which Claude's and Codex's threads need", HostAgent::node().how,
                       comes || chosen.contains("node"), !comes});
  }
  v.foot = Line{"Each installs as this user, with its maker's own installer, into the user's own folders. sudo is "
                "asked for only if the computer lacks a tool they need, such as curl.",
                Role::dim, 12};
  return v;
}

void toggle(std::set<std::string>& chosen, const std::string& id, bool on) {
  if (on)
    chosen.insert(id);
  else
    chosen.erase(id);
}

AccountPickerView account_picker(const AccountsState& a, const std::set<std::string>& chosen, std::string_view computer) {
  AccountPickerView v;
  v.heading = Line{"Copy to " + std::string(computer), Role::ink, 13, true};
  if (a.list.empty())
    v.empty = Line{a.loaded ? "This Mac has no accounts yet. Add them in Accounts." : "Reading this Mac's accounts\u2026",
                   Role::dim, 12};
  for (const auto& acc : a.list) {
    AccountRowPick r;
    bool needs = AccountCopy::needs_token(acc);
    r.box = {acc.id, AccountCopy::line(acc), "", chosen.contains(acc.id), !needs};
    r.making = needs && a.making.contains(acc.id);
    r.make_token = needs && !r.making;
    if (auto it = a.row_note.find(acc.id); it != a.row_note.end() && !it->second.empty())
      r.note = Line{it->second, Role::accent, 12};
    v.rows.push_back(std::move(r));
  }
  for (auto& n : AccountCopy::shared_notes(chosen, a.list)) v.shared.push_back(Line{n, Role::accent, 12});
  v.foot = Line{"Each goes over this Mac's own SSH connection to that computer, and is kept there as a copy from your "
                "iPhone is: a key in a file only that user can read, a sign-in in a folder of its own.",
                Role::dim, 12};
  return v;
}

Task<void> make_token_and_choose(Accounts& accounts, CompanionAccount account,
                                 std::function<void(const std::string&)> choose) {
  Task<void> making = accounts.make_token(account);
  co_await making;
  for (const auto& a : accounts.state().list)
    if (a.id == account.id && a.portable) choose(a.id);
}

}  // namespace tolvo::companion
