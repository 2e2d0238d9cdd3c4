#include "platform/launchd/state.hpp"

#include <nlohmann/json.hpp>

#include "lib/files/files.hpp"
#include "platform/launchd/launchd.hpp"

namespace tolvo::launchd {

bool valid_label(std::string_view label) {
  if (label.empty() || label == "." || label == ".." || label.size() > 255) return false;
  for (char c : label)
    if (c == '/' || c == '\0' || c == '\n') return false;
  return true;
}

std::filesystem::path job_dir(const std::filesystem::path& state_root, const std::string& label) {
  return state_root / label;
}

bool loaded(const std::filesystem::path& dir) {
  std::error_code ec;
  if (!std::filesystem::is_directory(dir, ec)) return false;
  auto l = files::Lock::try_acquire(lock_target(dir));
  if (!l) return false;
  return !l->has_value();
}

Result<State> read_state(const std::filesystem::path& dir) {
  std::string text = TRY(files::read(dir / "state.json"));
  try {
    auto j = nlohmann::json::parse(text);
    State st;
    st.supervisor = j.value("supervisor", 0);
    st.pid = j.value("pid", 0);
    st.pgid = j.value("pgid", 0);
    st.state = j.value("state", "");
    st.path = j.value("path", "");
    st.program = j.value("program", "");
    st.arguments = j.value("arguments", std::vector<std::string>{});
    st.runs = j.value("runs", 0);
    st.exit_timeout = j.value("exitTimeout", 20);
    st.last_exit = j.value("lastExit", "");
    return st;
  } catch (const std::exception& e) {
    return failf("launchd: state: {}", e.what());
  }
}

Status write_state(const std::filesystem::path& dir, const State& st) {
  nlohmann::ordered_json j;
  j["supervisor"] = st.supervisor;
  j["pid"] = st.pid;
  j["pgid"] = st.pgid;
  j["state"] = st.state;
  j["path"] = st.path;
  j["program"] = st.program;
  j["arguments"] = st.arguments;
  j["runs"] = st.runs;
  j["exitTimeout"] = st.exit_timeout;
  j["lastExit"] = st.last_exit;
  return files::write_atomic(dir / "state.json", j.dump() + "\n");
}

}  // namespace tolvo::launchd
