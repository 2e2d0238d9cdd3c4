// The file log: which files a transcript's tool calls read, added, changed, deleted or moved.
#include <algorithm>

#include "internal/moxel/internal.hpp"
#include "lib/base/strings.hpp"
#include "lib/json/json.hpp"

namespace tolvo::moxel {

namespace {

constexpr size_t kMaxPending = 1000;
constexpr size_t kMaxRead = 10000;
constexpr size_t kMaxWrote = 5000;
constexpr size_t kMaxPatchOps = 200;
constexpr size_t kMaxStrings = 64;
constexpr int kMaxDepth = 4;
constexpr size_t kMaxPath = 4096;
constexpr std::string_view kBeginPatch = "*** Begin Patch";

std::optional<nlohmann::json> parse_json(std::string_view raw) {
  auto v = nlohmann::json::parse(raw, nullptr, false);
  if (v.is_discarded()) return std::nullopt;
  return v;
}

}  // namespace

std::string clean_tool_path(std::string_view p) {
  p = str::trim(p);
  if (p.empty() || p.size() > kMaxPath || p.find('\0') != std::string_view::npos) return {};
  return std::string(p);
}

void collect_strings(const nlohmann::json& v, int depth, std::vector<std::string>& out) {
  if (depth > kMaxDepth || out.size() >= kMaxStrings) return;
  if (v.is_string()) {
    out.push_back(v.get<std::string>());
  } else if (v.is_array() || v.is_object()) {
    for (const auto& e : v) collect_strings(e, depth + 1, out);
  }
}

std::vector<FileOp> patch_ops(std::string_view patch, const std::string& at) {
  std::vector<FileOp> ops;
  auto lines = str::split(patch, '\n');
  auto clean = [](std::string& l) {
    while (!l.empty() && l.back() == '\r') l.pop_back();
  };
  for (size_t i = 0; i < lines.size() && ops.size() < kMaxPatchOps; ++i) {
    std::string& l = lines[i];
    clean(l);
    std::string_view v = l;
    auto marked = [&](std::string_view marker, std::string& path) {
      if (!v.starts_with(marker)) return false;
      path = clean_tool_path(v.substr(marker.size()));
      return true;
    };
    std::string path;
    if (marked("*** Add File: ", path)) {
      if (!path.empty()) ops.push_back({path, "add", "", at});
    } else if (marked("*** Delete File: ", path)) {
      if (!path.empty()) ops.push_back({path, "delete", "", at});
    } else if (marked("*** Update File: ", path)) {
      if (path.empty()) continue;
      if (i + 1 < lines.size()) {
        clean(lines[i + 1]);
        std::string_view next = lines[i + 1];
        constexpr std::string_view kMove = "*** Move to: ";
        if (next.starts_with(kMove)) {
          std::string to = clean_tool_path(next.substr(kMove.size()));
          if (!to.empty()) {
            ops.push_back({to, "move", path, at});
            ++i;
            continue;
          }
        }
      }
      ops.push_back({path, "edit", "", at});
    }
  }
  return ops;
}

std::vector<FileOp> patch_call(std::string_view tool, std::string_view input, const std::string& at) {
  if (input.find(kBeginPatch) == std::string_view::npos) return {};
  auto v = parse_json(input);
  if (!v) return {};
  std::vector<std::string> strings;
  collect_strings(*v, 0, strings);
  bool named = str::lower(tool).find("apply_patch") != std::string::npos ||
               std::any_of(strings.begin(), strings.end(),
                           [](const std::string& s) { return s.find("apply_patch") != std::string::npos; });
  if (!named) return {};
  std::vector<FileOp> ops;
  for (const auto& s : strings) {
    if (s.find(kBeginPatch) == std::string::npos) continue;
    for (auto& op : patch_ops(s, at)) {
      ops.push_back(std::move(op));
      if (ops.size() >= kMaxPatchOps) return ops;
    }
  }
  return ops;
}

std::vector<FileOp> file_ops(std::string_view tool, std::string_view input, const std::string& at) {
  if (input.empty()) return {};
  std::string op;
  if (tool == "Read") {
    op = "read";
  } else if (tool == "Write") {
    op = "write";
  } else if (tool == "Edit" || tool == "MultiEdit" || tool == "NotebookEdit") {
    op = "edit";
  } else {
    return patch_call(tool, input, at);
  }
  auto v = parse_json(input);
  if (!v || !v->is_object()) return {};
  std::string path = json::string_or_empty(*v, "file_path");
  if (path.empty()) path = json::string_or_empty(*v, "notebook_path");
  path = clean_tool_path(path);
  if (path.empty()) return {};
  return {FileOp{path, op, "", at}};
}

void FileLog::call(const RawMsg& m) {
  std::string tool = m.tool_name.empty() ? std::string(call_name(m.text)) : m.tool_name;
  auto ops = file_ops(tool, m.tool_input, m.at);
  if (ops.empty()) return;
  if (m.id.empty()) {
    apply(ops, false);
    return;
  }
  auto [it, fresh] = pending_.insert_or_assign(m.id, std::move(ops));
  if (fresh) order_.push_back(m.id);
  size_t front = 0;
  while (pending_.size() > kMaxPending && front < order_.size()) {
    auto old = pending_.find(order_[front++]);
    if (old == pending_.end()) continue;
    auto oldest = std::move(old->second);
    pending_.erase(old);
    apply(oldest, false);
  }
  order_.erase(order_.begin(), order_.begin() + static_cast<ptrdiff_t>(front));
}

void FileLog::result(const std::string& id, bool failed) {
  auto it = pending_.find(id);
  if (it == pending_.end()) return;
  auto ops = std::move(it->second);
  pending_.erase(it);
  if (!failed) apply(ops, true);
  if (order_.size() > 2 * pending_.size() + 64) {
    std::erase_if(order_, [&](const std::string& o) { return !pending_.contains(o); });
  }
}

std::vector<Wrote> FileLog::done() {
  for (const auto& id : order_) {
    auto it = pending_.find(id);
    if (it == pending_.end()) continue;
    auto ops = std::move(it->second);
    pending_.erase(it);
    apply(ops, false);
  }
  order_.clear();
  return std::move(wrote_);
}

void FileLog::apply(const std::vector<FileOp>& ops, bool settled) {
  for (const auto& op : ops) {
    auto at = paths_.find(op.path);
    if (at != paths_.end()) {
      if (op.op == "read") continue;
      Wrote& w = wrote_[at->second];
      w.at = op.at;
      if (settled) w.settled = true;
      continue;
    }
    if (op.op == "read") {
      if (read_.size() < kMaxRead) read_.insert(op.path);
      continue;
    }
    if (wrote_.size() >= kMaxWrote) continue;
    std::string name = op.op;
    if (name == "write") name = read_.contains(op.path) ? "edit" : "add";
    paths_.emplace(op.path, wrote_.size());
    wrote_.push_back(Wrote{op.path, name, op.from, op.at, settled});
    read_.erase(op.path);
  }
}

}  // namespace tolvo::moxel
