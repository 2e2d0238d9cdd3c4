// fakeacp: an ACP agent (newline-delimited JSON-RPC 2.0 on stdio, protocol version 1) whose
// behaviour comes from a scenario file, for tests that cannot run a real agent.
//
// The scenario is the file named by FAKEACP_SCENARIO, else by the first argument (so the
// program can stand on PATH under an agent's name and take that agent's arguments). Keys:
//   "record":      file that gets every line received, one per line, and event lines
//                  {"fakeacp": "signal"|"holder", ...}; FAKEACP_RECORD overrides it
//   "start":       steps run before reading input
//   "methods":     {name: answer} for requests and notifications of the client, where answer is
//                  {"do": [steps], "delay_ms": n, "result": v | "error": {...} | "none": true,
//                   "then": [steps]}; "do" runs first, "then" after the answer is written
//   "on_eof":      "exit" (default) or "ignore" (keep running after the end of input)
//   "exit_code":   status at the end of input (default 0)
//   "ignore_term": true to live through SIGTERM (it is still recorded)
// Requests without an entry get defaults: "initialize" protocol version 1, "session/new" a
// session id, "session/prompt" stop reason "end_turn", "session/load", "session/resume" and the
// "session/set_*" requests an empty object, anything else -32601.
// Steps, each an object with one key:
//   {"send": v}          v written as one line, exactly (any JSON, well-formed or not)
//   {"notify": {"method", "params"}}   a notification to the client
//   {"request": {"method", "params"}}  a request to the client, ids counting from 0
//   {"stdout": text}     a stray line on standard output
//   {"stderr": text}     a line on standard error
//   {"sleep_ms": n}
//   {"wait_file": path}  wait until the file exists (at most two minutes)
//   {"close_stdout": true}
//   {"holder": seconds}  a descendant in the same group that keeps stdout and stderr open
//   {"env_file": path}   the environment, one entry per line
//   {"exit": code}
//   {"hang": true}       stop reading input and never end by itself
//   {"wait_reply": true} read input until the answer to a request of ours arrives; messages
//                        before it are handled as usual
#include <fcntl.h>
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

extern char** environ;

namespace {

using nlohmann::json;

json scenario = json::object();
int record_fd = -1;
long next_id = 0;

void write_all(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::write(fd, s.data() + off, s.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    off += size_t(n);
  }
}

void record(const std::string& line) {
  if (record_fd >= 0) write_all(record_fd, line + "\n");
}

void out_line(const std::string& line) { write_all(1, line + "\n"); }

void on_term(int) {
  static const char kLine[] = "{\"fakeacp\":\"signal\",\"signal\":15}\n";
  if (record_fd >= 0) {
    ssize_t n = ::write(record_fd, kLine, sizeof kLine - 1);
    (void)n;
  }
}

[[noreturn]] void hang() {
  for (;;) ::pause();
}

void run_steps(const json& steps);
void handle(const std::string& line);

std::string in_buf;
bool in_eof = false;

// The next input line without its line ending; false at the end of input.
bool read_line(std::string& line) {
  char chunk[65536];
  for (;;) {
    size_t nl = in_buf.find('\n');
    if (nl != std::string::npos) {
      line = in_buf.substr(0, nl);
      in_buf.erase(0, nl + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return true;
    }
    if (in_eof) {
      if (in_buf.empty()) return false;
      line.swap(in_buf);
      in_buf.clear();
      return true;
    }
    ssize_t n = ::read(0, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      in_eof = true;
      continue;
    }
    in_buf.append(chunk, size_t(n));
  }
}

bool is_reply(const std::string& line) {
  try {
    json m = json::parse(line);
    return m.is_object() && !m.contains("method") && m.contains("id");
  } catch (const json::exception&) {
    return false;
  }
}

void step(const json& s) {
  if (!s.is_object() || s.empty()) return;
  auto it = s.begin();
  const std::string key = it.key();
  const json& v = it.value();
  if (key == "send") {
    out_line(v.is_string() ? v.get<std::string>() : v.dump());
  } else if (key == "notify") {
    json m = {{"jsonrpc", "2.0"}, {"method", v.value("method", "")}};
    if (v.contains("params")) m["params"] = v["params"];
    out_line(m.dump());
  } else if (key == "request") {
    json m = {{"jsonrpc", "2.0"}, {"id", next_id++}, {"method", v.value("method", "")}};
    if (v.contains("params")) m["params"] = v["params"];
    out_line(m.dump());
  } else if (key == "stdout") {
    out_line(v.get<std::string>());
  } else if (key == "stderr") {
    write_all(2, v.get<std::string>() + "\n");
  } else if (key == "sleep_ms") {
    std::this_thread::sleep_for(std::chrono::milliseconds(v.get<long>()));
  } else if (key == "wait_file") {
    const std::string path = v.get<std::string>();
    for (int i = 0; i < 2400 && ::access(path.c_str(), F_OK) != 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
  } else if (key == "close_stdout") {
    ::close(1);
  } else if (key == "holder") {
    pid_t pid = ::fork();
    if (pid == 0) {
      ::signal(SIGTERM, SIG_DFL);
      ::close(0);
      ::sleep(v.get<unsigned>());
      _exit(0);
    }
    record(json{{"fakeacp", "holder"}, {"pid", pid}}.dump());
  } else if (key == "env_file") {
    std::ofstream f(v.get<std::string>());
    for (char** e = environ; e && *e; ++e) f << *e << "\n";
  } else if (key == "exit") {
    std::exit(v.get<int>());
  } else if (key == "hang") {
    hang();
  } else if (key == "wait_reply") {
    std::string line;
    while (read_line(line)) {
      if (line.empty()) continue;
      if (is_reply(line)) {
        record(line);
        return;
      }
      handle(line);
    }
  }
}

void run_steps(const json& steps) {
  if (!steps.is_array()) return;
  for (const auto& s : steps) step(s);
}

json default_result(const std::string& method) {
  if (method == "initialize")
    return {{"protocolVersion", 1}, {"agentCapabilities", {{"loadSession", false}}}, {"authMethods", json::array()}};
  if (method == "session/new") return {{"sessionId", "fake-session-1"}};
  if (method == "session/prompt") return {{"stopReason", "end_turn"}};
  if (method == "session/load" || method == "session/resume" || method == "session/set_mode" ||
      method == "session/set_model" || method == "session/set_config_option")
    return json::object();
  return nullptr;
}

void handle(const std::string& line) {
  record(line);
  json msg;
  try {
    msg = json::parse(line);
  } catch (const json::exception&) {
    return;
  }
  if (!msg.is_object() || !msg.contains("method") || !msg["method"].is_string()) return;  // answers to our requests
  std::string method = msg["method"];
  bool request = msg.contains("id") && !msg["id"].is_null();
  const json& methods = scenario.value("methods", json::object());
  json answer = methods.contains(method) ? methods[method] : json::object();
  run_steps(answer.value("do", json::array()));
  if (answer.contains("delay_ms")) std::this_thread::sleep_for(std::chrono::milliseconds(answer["delay_ms"].get<long>()));
  if (request && !answer.value("none", false)) {
    json reply = {{"jsonrpc", "2.0"}, {"id", msg["id"]}};
    if (answer.contains("error")) {
      reply["error"] = answer["error"];
    } else if (answer.contains("result")) {
      reply["result"] = answer["result"];
    } else if (json def = default_result(method); !def.is_null()) {
      reply["result"] = def;
    } else {
      reply["error"] = {{"code", -32601}, {"message", "Method not found: " + method}};
    }
    out_line(reply.dump());
  }
  run_steps(answer.value("then", json::array()));
}

}  // namespace

int main(int argc, char** argv) {
  std::string path;
  if (const char* p = std::getenv("FAKEACP_SCENARIO"); p && *p) {
    path = p;
  } else if (argc > 1) {
    path = argv[1];
  }
  if (!path.empty()) {
    std::ifstream f(path);
    std::stringstream text;
    text << f.rdbuf();
    try {
      scenario = json::parse(text.str());
    } catch (const json::exception& e) {
      std::fprintf(stderr, "fakeacp: bad scenario %s: %s\n", path.c_str(), e.what());
      return 2;
    }
  }
  std::string rec = scenario.value("record", "");
  if (const char* r = std::getenv("FAKEACP_RECORD"); r && *r) rec = r;
  if (!rec.empty()) record_fd = ::open(rec.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  ::signal(SIGPIPE, SIG_IGN);
  if (scenario.value("ignore_term", false)) {
    struct sigaction sa {};
    sa.sa_handler = on_term;
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &sa, nullptr);
  }

  run_steps(scenario.value("start", json::array()));

  for (std::string line; read_line(line);)
    if (!line.empty()) handle(line);
  if (scenario.value("on_eof", "exit") == "ignore") hang();
  return scenario.value("exit_code", 0);
}
