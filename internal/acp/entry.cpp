#include "internal/acp/entry.hpp"

#include "internal/acp/rpc.hpp"
#include "lib/base/strings.hpp"
#include "lib/base/time.hpp"
#include "lib/json/read.hpp"

namespace tolvo::acp {

using nlohmann::json;
using nlohmann::ordered_json;

using tolvo::json::strict_key;
using tolvo::json::strict_text;

ordered_json entry_json(const Entry& e) {
  ordered_json j;
  j["seq"] = e.seq;
  j["role"] = e.role;
  if (!e.text.empty()) j["text"] = e.text;
  if (e.tool) {
    const ToolInfo& t = *e.tool;
    ordered_json tj;
    tj["id"] = t.id;
    if (!t.name.empty()) tj["name"] = t.name;
    if (!t.title.empty()) tj["title"] = t.title;
    if (!t.kind.empty()) tj["kind"] = t.kind;
    if (!t.status.empty()) tj["status"] = t.status;
    if (!t.paths.empty()) tj["paths"] = t.paths;
    if (!t.input.empty()) tj["input"] = t.input;
    if (!t.output.empty()) tj["output"] = t.output;
    if (!t.diffs.empty()) {
      ordered_json ds = ordered_json::array();
      for (const auto& d : t.diffs) {
        ordered_json dj;
        dj["path"] = d.path;
        if (d.is_new) dj["new"] = true;
        ds.push_back(std::move(dj));
      }
      tj["diffs"] = std::move(ds);
    }
    j["tool"] = std::move(tj);
  }
  j["at"] = timefmt::rfc3339_local_or_unset(e.at);
  if (!e.origin.empty()) j["origin"] = e.origin;
  return j;
}

Result<Entry> entry_from(const json& j) {
  if (!j.is_object()) return fail("acp: entry is not an object");
  try {
    Entry e;
    if (auto it = j.find("seq"); it != j.end() && !it->is_null()) e.seq = it->get<int64_t>();
    e.role = TRY(strict_text(j, "role"));
    e.text = TRY(strict_text(j, "text"));
    e.origin = TRY(strict_text(j, "origin"));
    if (auto at = TRY(strict_text(j, "at")); !at.empty()) e.at = TRY(timefmt::parse_rfc3339_or_unset(at));
    if (auto it = j.find("tool"); it != j.end() && !it->is_null()) {
      const json& tj = *it;
      if (!tj.is_object()) return fail("acp: tool is not an object");
      auto t = std::make_shared<ToolInfo>();
      t->id = TRY(strict_text(tj, "id"));
      t->name = TRY(strict_text(tj, "name"));
      t->title = TRY(strict_text(tj, "title"));
      t->kind = TRY(strict_text(tj, "kind"));
      t->status = TRY(strict_text(tj, "status"));
      if (auto p = tj.find("paths"); p != tj.end() && !p->is_null()) t->paths = p->get<std::vector<std::string>>();
      t->input = TRY(strict_text(tj, "input"));
      t->output = TRY(strict_text(tj, "output"));
      if (auto d = tj.find("diffs"); d != tj.end() && !d->is_null()) {
        for (const auto& dj : *d) {
          Diff x;
          x.path = TRY(strict_text(dj, "path"));
          if (auto n = dj.find("new"); n != dj.end() && !n->is_null()) x.is_new = n->get<bool>();
          t->diffs.push_back(std::move(x));
        }
      }
      e.tool = std::move(t);
    }
    return e;
  } catch (const json::exception& ex) {
    return failf("acp: bad entry: {}", ex.what());
  }
}

Result<ToolUpdate> tool_update_from(const json& j) {
  if (!j.is_object()) return fail("acp: tool update is not an object");
  try {
    ToolUpdate u;
    u.tool_call_id = TRY(strict_text(j, "toolCallId"));
    u.title = TRY(strict_key<std::string>(j, "title"));
    u.kind = TRY(strict_key<std::string>(j, "kind"));
    u.status = TRY(strict_text(j, "status"));
    u.name = TRY(strict_text(j, "name"));
    u.content = j.value("content", json());
    u.locations = j.value("locations", json());
    u.raw_input = j.value("rawInput", json());
    return u;
  } catch (const json::exception& ex) {
    return failf("acp: bad tool update: {}", ex.what());
  }
}

bool present(const json& v) { return !v.is_discarded() && !v.is_null(); }

namespace {

Result<std::vector<std::string>> location_paths(const json& list) {
  std::vector<std::string> paths;
  for (const auto& l : list) {
    if (!l.is_object()) return fail("acp: location is not an object");
    if (auto p = TRY(strict_text(l, "path")); !p.empty()) paths.push_back(std::move(p));
  }
  return paths;
}

}  // namespace

ToolInfo merge_tool(ToolInfo t, const ToolUpdate& u) {
  if (u.title) t.title = *u.title;
  if (u.kind) t.kind = *u.kind;
  if (!u.status.empty()) t.status = u.status;
  if (!u.name.empty()) t.name = u.name;
  if (present(u.locations) && u.locations.is_array()) {
    // Undecodable locations keep the old paths.
    if (auto paths = location_paths(u.locations)) t.paths = std::move(*paths);
  }
  if (present(u.raw_input)) {
    if (auto s = input_summary(u.raw_input); !s.empty()) t.input = std::move(s);
  }
  if (present(u.content)) {
    t.output = tool_output(u.content);
    t.diffs = add_diffs(std::move(t.diffs), u.content);
  }
  return t;
}

namespace {

struct Item {
  std::string type, path, terminal_id;
  json content;
  bool old_text = false;
};

// Every item of a tool content list, or a failure when the list does not decode.
Result<std::vector<Item>> items(const json& list) {
  if (!list.is_array()) return fail("acp: tool content is not a list");
  std::vector<Item> out;
  for (const auto& j : list) {
    if (!j.is_object()) return fail("acp: tool content is not an object");
    Item it;
    it.type = TRY(strict_text(j, "type"));
    it.path = TRY(strict_text(j, "path"));
    it.terminal_id = TRY(strict_text(j, "terminalId"));
    it.content = j.value("content", json());
    auto o = j.find("oldText");
    it.old_text = o != j.end() && !o->is_null() && !(o->is_string() && o->get<std::string>().empty());
    out.push_back(std::move(it));
  }
  return out;
}

Result<std::string> read_content_text(const json& b) {
  std::string type = TRY(strict_text(b, "type"));
  if (type == "text") return strict_text(b, "text");
  if (type == "image") return std::string("[image]");
  if (type == "audio") return std::string("[audio]");
  if (type == "resource") {
    auto r = b.find("resource");
    if (r == b.end() || !r->is_object()) return std::string();
    return "[" + TRY(strict_text(*r, "uri")) + "]";
  }
  if (type == "resource_link") {
    std::string label = TRY(strict_text(b, "title"));
    if (label.empty()) label = TRY(strict_text(b, "name"));
    std::string uri = TRY(strict_text(b, "uri"));
    if (label.empty()) return uri;
    return "[" + label + "](" + uri + ")";
  }
  return std::string();
}

}  // namespace

std::vector<Diff> add_diffs(std::vector<Diff> diffs, const json& content) {
  auto list = items(content);
  if (!list) return diffs;
  for (const auto& it : *list) {
    if (it.type != "diff" || it.path.empty() || it.path.size() > kMaxDiffPath || diffs.size() >= kMaxDiffs) continue;
    bool seen = false;
    for (const auto& d : diffs) seen = seen || d.path == it.path;
    if (!seen) diffs.push_back(Diff{it.path, !it.old_text});
  }
  return diffs;
}

std::string content_text(const json& b) {
  if (!b.is_object()) return {};
  auto text = read_content_text(b);
  return text ? std::move(*text) : std::string();
}

std::string tool_output(const json& list) {
  auto its = items(list);
  if (!its) return {};
  std::string out;
  bool first = true;
  auto piece = [&](const std::string& s) {
    if (!first) out += '\n';
    out += s;
    first = false;
  };
  for (const auto& it : *its) {
    if (it.type == "diff") {
      piece("Edited " + it.path);
    } else if (it.type == "content") {
      if (auto t = content_text(it.content); !t.empty()) piece(t);
    } else if (it.type == "terminal") {
      piece("[terminal " + it.terminal_id + "]");
    }
  }
  return cap_bytes(out, kOutputBytes);
}

std::string input_summary(const json& v) {
  auto cut = [](std::string_view s) { return cap_chars(s, kSummaryChars); };
  if (v.is_string()) return cut(v.get<std::string>());
  if (!v.is_object()) return {};
  for (const char* key : {"command", "cmd"}) {
    auto it = v.find(key);
    if (it == v.end()) continue;
    if (it->is_string()) {
      if (!it->get<std::string>().empty()) return cut(it->get<std::string>());
    } else if (it->is_array()) {
      std::vector<std::string> parts;
      for (const auto& x : *it)
        if (x.is_string()) parts.push_back(x.get<std::string>());
      if (parts.size() == 3 && (parts[1] == "-c" || parts[1] == "-lc")) return cut(parts[2]);
      if (!parts.empty()) {
        std::string joined;
        for (size_t i = 0; i < parts.size(); ++i) joined += (i ? " " : "") + parts[i];
        return cut(joined);
      }
    }
  }
  for (const char* key : {"file_path", "path", "filePath", "url", "pattern", "query"}) {
    auto it = v.find(key);
    if (it != v.end() && it->is_string() && !it->get<std::string>().empty()) return cut(it->get<std::string>());
  }
  return {};
}

std::string kind_label(std::string_view kind) {
  static const std::pair<std::string_view, const char*> kLabels[] = {
      {"edit", "Edit a file"}, {"move", "Move a file"}, {"read", "Read a file"},     {"fetch", "Fetch"},
      {"think", "Think"},      {"delete", "Delete a file"}, {"search", "Search"}, {"execute", "Run a command"},
      {"switch_mode", "Switch mode"},
  };
  for (const auto& [k, label] : kLabels)
    if (k == kind) return label;
  return "Use a tool";
}

namespace {
bool continuation(unsigned char c) { return (c & 0xC0) == 0x80; }
}  // namespace

std::string cap_chars(std::string_view s, size_t n) {
  size_t count = 0, cut = std::string_view::npos;
  for (size_t i = 0; i < s.size(); ++i) {
    if (continuation(static_cast<unsigned char>(s[i]))) continue;
    if (count == n - 1) cut = i;
    ++count;
  }
  if (count <= n) return std::string(s);
  return std::string(s.substr(0, cut)) + "…";
}

std::string cap_bytes(std::string_view s, size_t n) {
  if (s.size() <= n) return std::string(s);
  return std::string(::tolvo::str::cut_utf8(s, n - 3)) + "…";
}

std::string err_text(const Error& e) {
  if (const auto* r = e.detail<RPCError>()) return r->message;
  return e.message();
}

}  // namespace tolvo::acp
