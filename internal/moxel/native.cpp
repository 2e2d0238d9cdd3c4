// The session manifest and the native reader of Claude Code transcripts.
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>

#include "internal/moxel/internal.hpp"
#include "lib/base/errno.hpp"
#include "lib/base/strings.hpp"
#include "lib/files/files.hpp"

namespace tolvo::moxel {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

constexpr size_t kManifestCap = 1048576;
constexpr size_t kBufSize = 1048576;
constexpr int kCheckEvery = 1024;

// A C path ends at its first NUL; a name holding one would open another file, so it opens nothing.
int open_read(const std::string& path) {
  if (path.find('\0') != std::string::npos) {
    errno = EINVAL;
    return -1;
  }
  return ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
}

// Closes the descriptor on every path out.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

Error os_error(std::string_view op, const std::string& path, int e) {
  if (e == ENOENT) return Error::wrap(fmt::format("moxel: {} {}", op, path), files::ErrNotExist);
  return errno_error(fmt::format("moxel: {}", op), path, e);
}

struct Block {
  std::string type, text, id, name, tool_use_id, media_type;
  std::string input;
  bool is_error = false;
};

bool decode_block(const ordered_json& b, Block& out) {
  if (!b.is_object()) return b.is_null();
  if (!text_member(b, "type", out.type) || !text_member(b, "text", out.text) || !text_member(b, "id", out.id) ||
      !text_member(b, "name", out.name) || !text_member(b, "tool_use_id", out.tool_use_id) ||
      !bool_member(b, "is_error", out.is_error))
    return false;
  if (const auto* src = json_field(b, "source")) {
    if (!src->is_object() || !text_member(*src, "media_type", out.media_type)) return false;
  }
  if (auto it = b.find("input"); it != b.end()) out.input = it->dump(-1, ' ', false, ordered_json::error_handler_t::replace);
  return true;
}

}  // namespace

// A field present with JSON null counts as absent, as a decoder into typed fields treats it.
const ordered_json* json_field(const ordered_json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

namespace {
// Reads obj[key] into out when it has the wanted type; false when it has another.
template <class T>
bool get_typed(const ordered_json& obj, const char* key, T& out, bool (ordered_json::*is)() const noexcept) {
  const auto* v = json_field(obj, key);
  if (!v) return true;
  if (!(v->*is)()) return false;
  out = v->get<T>();
  return true;
}
}  // namespace

bool get_int(const ordered_json& obj, const char* key, int64_t& out) {
  return get_typed(obj, key, out, &ordered_json::is_number_integer);
}

std::string compact(std::string_view raw) {
  auto v = ordered_json::parse(raw, nullptr, false);
  if (raw.empty() || v.is_discarded()) return "{}";
  return v.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

Result<fs::path> moxel_dir(const Settings& s) {
  if (!s.moxel_dir.empty()) return fs::path(s.moxel_dir);
  if (s.home.empty()) return fail("moxel: no home folder");
  return fs::path(s.home) / ".moxel";
}

Result<TranscriptFile> transcript_file(const Settings& s, std::string_view session_id) {
  if (session_id.empty() || session_id.starts_with('.') || session_id.find_first_of("/\\") != std::string_view::npos)
    return fail("bad session id");
  auto dir = TRY(moxel_dir(s));
  fs::path manifest = dir / "sessions" / (std::string(session_id) + ".json");
  Fd f{open_read(manifest.string())};
  if (f.fd < 0) return fail(os_error("open", manifest.string(), errno));
  std::string text;
  text.resize(kManifestCap);
  size_t got = 0;
  while (got < kManifestCap) {
    ssize_t n = ::read(f.fd, text.data() + got, kManifestCap - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(os_error("read", manifest.string(), errno));
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  text.resize(got);
  // Only the first JSON value counts; whatever follows it is not looked at.
  ordered_json m;
  try {
    std::istringstream in(text);
    in >> m;
  } catch (const nlohmann::json::exception& e) {
    return failf("moxel: manifest: {}", e.what());
  }
  TranscriptFile out;
  if (m.is_object()) {
    if (!text_member(m, "currentPath", out.path) || !text_member(m, "currentAgent", out.agent))
      return fail("moxel: manifest: wrong type of currentPath or currentAgent");
  } else if (!m.is_null()) {
    return fail("moxel: manifest is not an object");
  }
  if (out.path.empty()) return fail("manifest has no currentPath");
  struct stat st;
  if (out.path.find('\0') != std::string::npos) return fail(os_error("stat", out.path, EINVAL));
  if (::stat(out.path.c_str(), &st) != 0) return fail(os_error("stat", out.path, errno));
  out.size = st.st_size;
  out.mtime = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  return out;
}

void ClaudeReader::line(std::string_view raw) {
  raw = str::trim(raw);
  if (raw.empty()) return;
  ordered_json j = ordered_json::parse(raw, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return;
  std::string type, uuid, at, model;
  bool sidechain = false, summary = false, meta = false;
  if (!text_member(j, "type", type) || !text_member(j, "uuid", uuid) || !text_member(j, "timestamp", at) ||
      !bool_member(j, "isSidechain", sidechain) || !bool_member(j, "isCompactSummary", summary) ||
      !bool_member(j, "isMeta", meta))
    return;
  const auto* msg = json_field(j, "message");
  if (!msg || !msg->is_object() || !text_member(*msg, "model", model)) return;
  const auto* usage = json_field(*msg, "usage");
  int64_t in = 0, cache_read = 0, cache_write = 0;
  if (usage && (!usage->is_object() || !get_int(*usage, "input_tokens", in) ||
                !get_int(*usage, "cache_read_input_tokens", cache_read) ||
                !get_int(*usage, "cache_creation_input_tokens", cache_write)))
    return;
  if (sidechain || (type != "user" && type != "assistant")) return;
  if (type == "assistant" && !model.empty() && model != "<synthetic>") {
    model_ = model;
    if (usage) used_ = in + cache_read + cache_write;
  }
  const auto* content = json_field(*msg, "content");
  if (!content) return;
  auto text_msg = [&](std::string text) {
    p_.add(RawMsg{.id = uuid, .role = type, .type = "message", .text = std::move(text), .at = at,
                  .compact = summary, .meta = meta});
  };
  if (content->is_string()) {
    text_msg(content->get<std::string>());
    return;
  }
  if (!content->is_array()) return;
  std::vector<Block> blocks(content->size());
  for (size_t i = 0; i < blocks.size(); ++i) {
    if (!decode_block((*content)[i], blocks[i])) return;
  }
  std::vector<std::string> pending;
  auto flush = [&] {
    if (pending.empty()) return;
    std::string joined;
    for (size_t i = 0; i < pending.size(); ++i) {
      if (i > 0) joined += "\n\n";
      joined += pending[i];
    }
    pending.clear();
    text_msg(std::move(joined));
  };
  for (auto& b : blocks) {
    if (b.type == "text") {
      pending.push_back(std::move(b.text));
      continue;
    }
    if (b.type == "image") {
      flush();
      std::string text = b.media_type.empty() ? "[image]" : fmt::format("[image {}]", b.media_type);
      p_.add(RawMsg{.id = uuid, .role = type, .type = "message", .text = std::move(text), .at = at, .meta = meta});
    } else if (b.type == "tool_use") {
      flush();
      std::string text = fmt::format("{}({})", b.name, compact(b.input));
      p_.add(RawMsg{.id = b.id, .role = "assistant", .type = "tool_use", .text = std::move(text), .at = at,
                    .tool_name = b.name, .tool_input = std::move(b.input)});
    } else if (b.type == "tool_result") {
      flush();
      p_.add(RawMsg{.id = b.tool_use_id, .role = "tool", .type = "tool_result", .at = at, .tool_error = b.is_error});
    } else if (b.type == "thinking" || b.type == "redacted_thinking") {
      flush();
      p_.add(RawMsg{.id = uuid, .role = "assistant", .type = "thinking", .at = at});
    }
  }
  flush();
}

Result<Session> read_claude_jsonl(const Context& ctx, const fs::path& path, size_t line_cap) {
  Fd f{open_read(path.string())};
  if (f.fd < 0) return fail(unavailable(errno == ENOENT ? "SESSION_FILE_MISSING" : "PARSE_FAILED"));
  Projector p;
  ClaudeReader reader(p);
  std::unique_ptr<char[]> buf(new char[kBufSize]);
  std::string spanning;  // a line that runs over more than one buffer fill
  bool skipping = false;  // inside a line over the cap, up to its end
  for (int reads = 0;; ++reads) {
    if (reads % kCheckEvery == 0 && ctx.done()) return fail(unavailable("timeout"));
    ssize_t n = ::read(f.fd, buf.get(), kBufSize);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(unavailable("PARSE_FAILED"));
    if (n == 0) break;
    std::string_view data(buf.get(), static_cast<size_t>(n));
    while (!data.empty()) {
      auto nl = data.find('\n');
      std::string_view piece = nl == std::string_view::npos ? data : data.substr(0, nl + 1);
      data.remove_prefix(piece.size());
      bool ends = nl != std::string_view::npos;
      if (!skipping && spanning.size() + piece.size() > line_cap) {
        spanning.clear();
        spanning.shrink_to_fit();
        skipping = true;
      }
      if (skipping) {
        if (ends) skipping = false;
        continue;
      }
      if (!ends) {
        spanning.append(piece);
      } else if (spanning.empty()) {
        reader.line(piece);
      } else {
        spanning.append(piece);
        reader.line(spanning);
        spanning.clear();
      }
    }
  }
  if (!skipping && !spanning.empty()) reader.line(spanning);
  Session s = p.session();
  s.model = reader.model();
  s.context_used = reader.used();
  return s;
}

}  // namespace tolvo::moxel
