// What a coding agent writes on its standard output: JSON-RPC lines, read by a connection whose
// first call ("initialize", id 1) waits for its answer, with a thread's handlers for the
// agent's notifications and requests. "$ROOT" in the input stands for the thread's folder (a
// private one made at start), so that file requests can name paths inside it.
// Every line the bridge writes back must be a JSON-RPC 2.0 answer with its id and either a
// result or an error; the thread's state must read after any input; and file requests touch
// nothing beside the thread's folder.
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "fuzz/fuzz.hpp"
#include "internal/acp/models.hpp"
#include "internal/acp/rpc.hpp"
#include "internal/acp/session.hpp"
#include "internal/acp/usage.hpp"

namespace tolvo::fuzz {
namespace {

namespace fs = std::filesystem;

// outer/in: the thread's folder is "in"; outer must never hold anything else.
struct Folder {
  fs::path outer, in;
  Folder() {
    std::string t = (fs::temp_directory_path() / "tolvo-fuzz-acp-XXXXXX").string();
    if (::mkdtemp(t.data()) == nullptr) broken("no temporary folder");
    outer = fs::canonical(t);
    in = outer / "in";
    fs::create_directory(in);
  }
  ~Folder() {
    std::error_code ec;
    fs::remove_all(outer, ec);
  }
  void reset() {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(outer, ec)) {
      if (e.path().filename() != "in") broken("a file request wrote beside the thread's folder");
    }
    fs::remove_all(in, ec);
    fs::create_directory(in, ec);
  }
};

Folder& folder() {
  static Folder f;
  return f;
}

std::string with_root(std::string_view in, const std::string& root) {
  std::string out;
  for (;;) {
    size_t at = in.find("$ROOT");
    out += in.substr(0, at);
    if (at == std::string_view::npos) return out;
    out += root;
    in.remove_prefix(at + 5);
  }
}

void check_answer(std::string_view line) {
  auto j = nlohmann::json::parse(line, nullptr, false);
  if (!j.is_object() || j.value("jsonrpc", "") != "2.0") broken("a line that is not JSON-RPC 2.0");
  if (j.contains("method")) return;  // the bridge's own call
  if (!j.contains("id")) broken("an answer without its id");
  if (j.contains("result") == j.contains("error")) broken("an answer with neither or both of result and error");
  if (j.contains("error")) {
    const auto& e = j["error"];
    if (!e.is_object() || !e.contains("code") || !e["code"].is_number_integer() || !e.contains("message") ||
        !e["message"].is_string())
      broken("an error answer without its code and message");
  }
}

}  // namespace
}  // namespace tolvo::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tolvo;
  auto& dir = fuzz::folder();
  const std::string input = fuzz::with_root(std::string_view(reinterpret_cast<const char*>(data), size), dir.in.string());
  std::mutex mu;
  std::vector<std::string> written;
  {
    auto session = acp::Session::probe({.agent = "fuzz", .cwd = dir.in.string(), .root = dir.in.string()});
    acp::Conn conn([&](std::string_view line) -> Status {
      std::lock_guard l(mu);
      written.emplace_back(line);
      return {};
    });
    conn.on_notify([&](const std::string& method, const nlohmann::json& params) {
      if (method == "session/update") session->handle_update(params);
    });
    conn.on_request([&](const nlohmann::json& id, const std::string& method, const nlohmann::json& params,
                        acp::Conn::Respond respond) { session->handle_request(id, method, params, std::move(respond)); });
    auto slot = conn.send("initialize", {{"protocolVersion", 1}});
    if (!slot) fuzz::broken("the first call was not written");
    size_t at = 0;
    conn.serve([&](char* p, size_t n) -> Result<size_t> {
      size_t take = std::min(n, input.size() - at);
      std::memcpy(p, input.data() + at, take);
      at += take;
      return take;
    });
    if (!conn.is_closed()) fuzz::broken("the connection stays open after the agent's output ended");
    auto reply = (*slot)->wait(Context::background());
    if (!reply) fuzz::broken("the first call got no answer");
    if (reply->result) {
      std::ignore = acp::session_models_from(*reply->result);
      std::ignore = acp::turn_tokens(*reply->result);
      std::ignore = acp::usage_from(*reply->result);
    }
    auto st = session->state();
    if (st.entries < 0) fuzz::broken("a negative entry count");
    std::ignore = session->transcript(0);
    session->close_tasks();
  }
  for (const auto& line : written) fuzz::check_answer(line);
  dir.reset();
  return 0;
}
