#pragma once
// The pieces behind moxel.hpp, visible to the package's own tests.
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/moxel/moxel.hpp"
#include "lib/json/read.hpp"

namespace tolvo::moxel {

// One transcript record as a reader hands it over.
struct RawMsg {
  std::string id{};
  std::string role{};
  std::string type{};
  std::string text{};
  std::string at{};
  std::string tool_name{};
  bool tool_error = false;
  std::string tool_input{};  // raw JSON, for the file log only
  bool compact = false;    // a compaction summary (native reader only)
  bool meta = false;       // injected by the tool, not typed (native reader only)
};

struct FileOp {
  std::string path{};
  std::string op{};  // "read", "write", "edit", "add", "delete" or "move"
  std::string from{};
  std::string at{};
};

// The files one transcript's tool calls touched, fed in transcript order.
class FileLog {
 public:
  void call(const RawMsg& m);
  void result(const std::string& id, bool failed);
  std::vector<Wrote> done();

 private:
  void apply(const std::vector<FileOp>& ops, bool settled);
  std::unordered_map<std::string, std::vector<FileOp>> pending_;
  std::vector<std::string> order_{};
  std::unordered_map<std::string, size_t> paths_;
  std::vector<Wrote> wrote_{};
  std::unordered_set<std::string> read_;
};

std::vector<FileOp> file_ops(std::string_view tool, std::string_view input, const std::string& at);
std::vector<FileOp> patch_call(std::string_view tool, std::string_view input, const std::string& at);
std::vector<FileOp> patch_ops(std::string_view patch, const std::string& at);
void collect_strings(const nlohmann::json& v, int depth, std::vector<std::string>& out);
std::string clean_tool_path(std::string_view p);

// Turns records into rows, counting every record for the generation tag.
class Projector {
 public:
  void add(const RawMsg& m);
  // Rows, generation and files; the caller fills the model and context figures.
  Session session();

 private:
  void push(Message row);
  std::vector<Message> rows_{};
  std::unordered_map<std::string, size_t> tools_;
  int64_t n_ = 0;
  std::string last_id_{};
  int64_t last_len_ = 0;
  FileLog files_;
};

// Rewrites or drops a user row that carries text the tool injected; false drops it.
bool wrapper(Message& row);
std::string peer_note(std::string_view t);
bool compact_summary(std::string_view t);
// The content of the first <tag> element; found false when it is absent.
std::string_view inner(std::string_view s, std::string_view tag, bool* found = nullptr);
std::string step_line(std::string_view text);
std::string_view first_line(std::string_view text);
std::string_view call_name(std::string_view text);
std::string_view cut(std::string_view s, size_t n);
// JSON without insignificant white space; "{}" when empty or not valid.
std::string compact(std::string_view raw);

// Bytes of a row's JSON as the answer writes it, plus its comma.
size_t row_size(const Message& m);
size_t budget_start(const std::vector<Message>& rows, size_t start, size_t end, size_t budget);
bool fits(const std::vector<Message>& rows, size_t from, size_t budget);
size_t tail_start(const std::vector<Message>& rows, size_t end, int64_t turns);
int64_t find_row(const std::vector<Message>& rows, int64_t seq, std::string_view id);

// Typed fields of decoded JSON: a field that is JSON null counts as absent; false when the field
// has another type (a line or record with such a field does not decode).
// Texts and Booleans are read with the shared text_member and bool_member.
const nlohmann::ordered_json* json_field(const nlohmann::ordered_json& obj, const char* key);
bool get_int(const nlohmann::ordered_json& obj, const char* key, int64_t& out);
using tolvo::json::bool_member;
using tolvo::json::text_member;

// One line of a Claude Code transcript handed to the projector.
class ClaudeReader {
 public:
  explicit ClaudeReader(Projector& p) : p_(p) {}
  void line(std::string_view line);
  const std::string& model() const { return model_; }
  int64_t used() const { return used_; }

 private:
  Projector& p_;
  std::string model_{};
  int64_t used_ = 0;
};

// Decodes the external reader's output object from a stream, record by record.
Result<Session> decode(std::istream& in);
// The reader's own failure code from its standard error, or empty.
std::string stderr_code(std::string_view err);
// One run of the external reader; failures are always Unavailable.
Result<Session> moxel_session(const Context& ctx, const Settings& s, std::string_view session_id);
// The id may reach a child's argv and a file name: the manifest's rule plus no leading "-",
// NUL or control characters.
bool safe_session_id(std::string_view id);

}  // namespace tolvo::moxel
