#include "internal/acp/threadlog.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "lib/base/errno.hpp"
#include "lib/base/time.hpp"
#include "lib/json/read.hpp"
#include "lib/log/log.hpp"

namespace tolvo::acp {

using nlohmann::json;
using nlohmann::ordered_json;
using tolvo::json::strict_text;

namespace {

ordered_json limit_json(const Limit& l) {
  ordered_json j;
  j["text"] = l.text;
  if (l.until) j["until"] = timefmt::rfc3339_local_or_unset(*l.until);
  j["seen"] = timefmt::rfc3339_local_or_unset(l.seen);
  j["source"] = l.source;
  return j;
}

Result<Time> time_at(const json& j, const char* key) {
  auto s = TRY(strict_text(j, key));
  if (s.empty()) return Time{};
  return timefmt::parse_rfc3339_or_unset(s);
}

Result<Meta> meta_from(const json& j) {
  if (!j.is_object()) return fail("acp: meta is not an object");
  Meta m;
  m.agent = TRY(strict_text(j, "agent"));
  m.cwd = TRY(strict_text(j, "cwd"));
  m.started = TRY(time_at(j, "started"));
  m.agent_session = TRY(strict_text(j, "agentSession"));
  m.account = TRY(strict_text(j, "account"));
  m.continued_from = TRY(strict_text(j, "continuedFrom"));
  m.continued_why = TRY(strict_text(j, "continuedWhy"));
  m.continued_to = TRY(strict_text(j, "continuedTo"));
  if (auto it = j.find("startedBy"); it != j.end() && it->is_object()) {
    m.started_by.role = TRY(strict_text(*it, "role"));
    m.started_by.name = TRY(strict_text(*it, "name"));
  }
  m.model = TRY(strict_text(j, "model"));
  if (auto it = j.find("command"); it != j.end() && !it->is_null()) m.command = it->get<std::vector<std::string>>();
  m.mode = TRY(strict_text(j, "mode"));
  m.project = TRY(strict_text(j, "project"));
  return m;
}

Result<Saved> saved_from(const json& j) {
  if (!j.is_object()) return fail("acp: state is not an object");
  Saved s;
  s.done = j.value("done", false);
  s.failed = j.value("failed", false);
  s.stop = TRY(strict_text(j, "stop"));
  s.title = TRY(strict_text(j, "title"));
  if (auto it = j.find("limit"); it != j.end() && it->is_object()) {
    Limit l;
    l.text = TRY(strict_text(*it, "text"));
    if (auto u = TRY(strict_text(*it, "until")); !u.empty()) l.until = TRY(timefmt::parse_rfc3339_or_unset(u));
    l.seen = TRY(time_at(*it, "seen"));
    l.source = TRY(strict_text(*it, "source"));
    s.limit = std::move(l);
  }
  return s;
}

}  // namespace

std::string encode(const Record& r) {
  ordered_json j;
  j["op"] = r.op;
  if (r.meta) {
    const Meta& m = *r.meta;
    ordered_json mj;
    mj["agent"] = m.agent;
    mj["cwd"] = m.cwd;
    mj["started"] = timefmt::rfc3339_local_or_unset(m.started);
    if (!m.agent_session.empty()) mj["agentSession"] = m.agent_session;
    if (!m.account.empty()) mj["account"] = m.account;
    if (!m.continued_from.empty()) mj["continuedFrom"] = m.continued_from;
    if (!m.continued_why.empty()) mj["continuedWhy"] = m.continued_why;
    if (!m.continued_to.empty()) mj["continuedTo"] = m.continued_to;
    if (!m.started_by.empty()) {
      ordered_json sb;
      sb["role"] = m.started_by.role;
      if (!m.started_by.name.empty()) sb["name"] = m.started_by.name;
      mj["startedBy"] = std::move(sb);
    }
    if (!m.model.empty()) mj["model"] = m.model;
    if (!m.command.empty()) mj["command"] = m.command;
    if (!m.mode.empty()) mj["mode"] = m.mode;
    if (!m.project.empty()) mj["project"] = m.project;
    j["meta"] = std::move(mj);
  }
  if (r.entry) j["entry"] = entry_json(*r.entry);
  if (r.seq != 0) j["seq"] = r.seq;
  if (!r.text.empty()) j["text"] = r.text;
  if (r.state) {
    const Saved& s = *r.state;
    ordered_json sj = ordered_json::object();
    if (s.done) sj["done"] = true;
    if (s.failed) sj["failed"] = true;
    if (!s.stop.empty()) sj["stop"] = s.stop;
    if (!s.title.empty()) sj["title"] = s.title;
    if (s.limit) sj["limit"] = limit_json(*s.limit);
    j["state"] = std::move(sj);
  }
  if (r.usage) j["usage"] = usage_json(*r.usage);
  // Invalid UTF-8 from an agent is replaced rather than losing the record.
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

Result<Record> decode(std::string_view line) {
  try {
    json j = json::parse(line);
    if (!j.is_object()) return fail("acp: record is not an object");
    Record r;
    r.op = TRY(strict_text(j, "op"));
    if (auto it = j.find("meta"); it != j.end() && !it->is_null()) r.meta = TRY(meta_from(*it));
    if (auto it = j.find("entry"); it != j.end() && !it->is_null()) r.entry = TRY(entry_from(*it));
    if (auto it = j.find("seq"); it != j.end() && !it->is_null()) r.seq = it->get<int64_t>();
    r.text = TRY(strict_text(j, "text"));
    if (auto it = j.find("state"); it != j.end() && !it->is_null()) r.state = TRY(saved_from(*it));
    if (auto it = j.find("usage"); it != j.end() && !it->is_null()) r.usage = TRY(usage_from(*it));
    return r;
  } catch (const json::exception& e) {
    return failf("acp: bad record: {}", e.what());
  }
}

void LogFile::write(const Record& r) {
  if (fd_ < 0) return;
  std::string line;
  try {
    line = encode(r);
  } catch (const json::exception& e) {
    if (!warned_) {
      warned_ = true;
      log::error(fmt::format("acp: transcript {}: {}", path_, e.what()));
    }
    return;
  }
  line += '\n';
  ssize_t n = ::write(fd_, line.data(), line.size());
  if (n != ssize_t(line.size()) && !warned_) {
    warned_ = true;
    std::string why = n < 0 ? std::strerror(errno) : "short write";
    log::error(fmt::format("acp: transcript {}: {}", path_, why));
  }
}

void LogFile::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

namespace {
Result<std::unique_ptr<LogFile>> open_log(const std::string& path, int flags) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | flags, 0600);
  if (fd < 0) return fail(errno_error("open", path, errno));
  return std::make_unique<LogFile>(fd, path);
}
}  // namespace

Result<std::unique_ptr<LogFile>> create_log(const std::string& path) { return open_log(path, O_CREAT | O_EXCL); }
Result<std::unique_ptr<LogFile>> append_log(const std::string& path) { return open_log(path, 0); }

Status each_line(const std::string& path, size_t max, const std::function<void(std::string_view)>& fn) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(errno_error("open", path, errno));
  std::string line;
  bool skipping = false;
  char buf[65536];
  auto emit = [&] {
    if (!skipping) {
      std::string_view v = line;
      while (!v.empty() && std::isspace(static_cast<unsigned char>(v.front()))) v.remove_prefix(1);
      while (!v.empty() && std::isspace(static_cast<unsigned char>(v.back()))) v.remove_suffix(1);
      if (!v.empty()) fn(v);
    }
    line.clear();
    skipping = false;
  };
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return fail(errno_error("read", path, e));
    }
    if (n == 0) break;
    std::string_view chunk(buf, size_t(n));
    while (!chunk.empty()) {
      size_t nl = chunk.find('\n');
      std::string_view piece = chunk.substr(0, nl);
      if (!skipping) {
        if (line.size() + piece.size() > max) {
          skipping = true;
          line.clear();
        } else {
          line.append(piece);
        }
      }
      if (nl == std::string_view::npos) break;
      emit();
      chunk.remove_prefix(nl + 1);
    }
  }
  ::close(fd);
  emit();
  return {};
}

}  // namespace tolvo::acp
