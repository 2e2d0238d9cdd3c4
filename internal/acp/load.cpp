// Rebuilding a thread from its log.
#include <sys/stat.h>

#include <filesystem>

#include "internal/acp/session.hpp"

namespace tolvo::acp {

void Session::replay(const Record& r) {
  if (r.op == "meta" && r.meta) {
    const Meta& m = *r.meta;
    made_.agent = m.agent;
    made_.cwd = m.cwd;
    made_.started = m.started;
    agent_session_ = m.agent_session;
    made_.account = m.account;
    made_.continued_from = m.continued_from;
    made_.continued_why = m.continued_why;
    continued_to_ = m.continued_to;
    command_ = m.command;
    made_.mode = m.mode;
    made_.project = m.project;
    models_.current = m.model;
    made_.started_by = m.started_by;
  } else if (r.op == "add" && r.entry) {
    Entry e = *r.entry;
    e.seq = int64_t(entries_.size());
    entries_.push_back(std::move(e));
  } else if (r.op == "more") {
    if (r.seq >= 0 && r.seq < int64_t(entries_.size())) entries_[size_t(r.seq)].text += r.text;
  } else if (r.op == "set" && r.entry) {
    if (r.entry->seq >= 0 && r.entry->seq < int64_t(entries_.size())) entries_[size_t(r.entry->seq)] = *r.entry;
  } else if (r.op == "state" && r.state) {
    done_ = r.state->done;
    failed_ = r.state->failed;
    stop_ = r.state->stop;
    title_ = r.state->title;
    limit_ = r.state->limit;
  } else if (r.op == "usage" && r.usage) {
    usage_ = *r.usage;
  }
}

Result<SessionPtr> Session::load(const std::string& path, const std::string& id, std::vector<std::string> environ) {
  SessionPtr s = make(id, path, Made{.environ = std::move(environ)});
  std::lock_guard lock(s->mu_);
  // Line by line with a bound: a damaged or oversized line loses only itself.
  TRY_STATUS(each_line(path, kMaxLogLine, [&](std::string_view line) {
    if (auto r = decode(line)) s->replay(*r);
  }));
  if (s->made_.agent.empty() && s->made_.cwd.empty()) return fail(ErrNoMeta);
  // File requests are answered inside root: a folder still reached without links is its own
  // root; one that moved or became a link stays without, and its wake fails the folder check.
  std::error_code ec;
  if (!s->made_.cwd.empty()) {
    auto real = std::filesystem::canonical(s->made_.cwd, ec);
    if (!ec && real.string() == s->made_.cwd) s->made_.root = s->made_.cwd;
  }
  struct ::stat st {};
  if (::stat(path.c_str(), &st) == 0)
    s->updated_ = Time(std::chrono::duration_cast<Time::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                                  std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  return s;
}

}  // namespace tolvo::acp
