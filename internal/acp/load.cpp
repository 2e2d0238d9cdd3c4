// Rebuilding a thread from its log.
#include <sys/stat.h>

#include <filesystem>

#include "internal/acp/session.hpp"

namespace tolvo::acp {

void Session::replay(const Record& r) {
  if (r.op == "meta" && r.meta) {
    const Meta& m = *r.meta;
    agent_ = m.agent;
    cwd_ = m.cwd;
    started_ = m.started;
    agent_session_ = m.agent_session;
    account_ = m.account;
    continued_from_ = m.continued_from;
    continued_why_ = m.continued_why;
    continued_to_ = m.continued_to;
    command_ = m.command;
    mode_ = m.mode;
    project_ = m.project;
    models_.current = m.model;
    started_by_ = m.started_by;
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

Result<SessionPtr> Session::load(const std::string& path, const std::string& id) {
  SessionPtr s = make(id, path);
  std::lock_guard lock(s->mu_);
  // Line by line with a bound: a damaged or oversized line loses only itself.
  TRY_STATUS(each_line(path, kMaxLogLine, [&](std::string_view line) {
    if (auto r = decode(line)) s->replay(*r);
  }));
  if (s->agent_.empty() && s->cwd_.empty()) return fail(ErrNoMeta);
  // File requests are answered inside root: a folder still reached without links is its own
  // root; one that moved or became a link stays without, and its wake fails the folder check.
  std::error_code ec;
  if (!s->cwd_.empty()) {
    auto real = std::filesystem::canonical(s->cwd_, ec);
    if (!ec && real.string() == s->cwd_) s->root_ = s->cwd_;
  }
  struct ::stat st {};
  if (::stat(path.c_str(), &st) == 0)
    s->updated_ = Time(std::chrono::duration_cast<Time::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                                  std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  return s;
}

}  // namespace tolvo::acp
