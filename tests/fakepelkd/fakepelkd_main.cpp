// FakePelkd: a stand-in for the desktop app's local daemon, for tests. It serves a WebSocket at
// "/" on ~/.vrisk/ipc/daemon-<edition>.sock (no token) and on a loopback port named by
// ~/.vrisk/daemon-<edition>.port (with "?token=" = VRISK_WS_TOKEN), and POST /upload?token= on
// the port. Its own WebSocket and HTTP code, so that a mistake the bridge's code makes cannot
// pass unnoticed.
//
// Control: one JSON command per line on standard input (each acknowledged with
// {"event":"ok","seq":N}); events as JSON lines on standard output. End of input ends it.
//   {"cmd":"script","type":T,"steps":[...],"times":N,"when":{k:v}}  replies to requests of type T
//   {"cmd":"clear"}  {"cmd":"push","msg":{...}}  {"cmd":"drop"}  {"cmd":"hello","on":bool}
//   {"cmd":"refuse","count":N}  {"cmd":"upload","status":S,"body":"..."}  {"cmd":"quit"}
// Steps: {"send":obj} {"raw":"text"} {"binary":obj} {"big":bytes} {"wait_ms":N} {"drop":true}
//   {"close":code}. In a sent object, a string "$key" becomes the request's value of key.
//   {"run":{"argv":[...],"in":key}} runs the program in the folder the request's value of key
//   names (the current one when absent), the request in FAKEPELKD_REQUEST, and sends what it
//   writes on standard output as one text message.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/sha.h>

namespace fs = std::filesystem;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

std::mutex out_mu;
void emit(const json& ev) {
  std::lock_guard lk(out_mu);
  std::cout << ev.dump() << "\n" << std::flush;
}

std::string b64(const unsigned char* p, size_t n) {
  std::string out(4 * ((n + 2) / 3), '\0');
  int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), p, int(n));
  out.resize(size_t(len));
  return out;
}

std::optional<std::string> unb64(const std::string& in) {
  if (in.size() % 4 != 0) return std::nullopt;
  std::string out(in.size() / 4 * 3, '\0');
  int len = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(in.data()), int(in.size()));
  if (len < 0) return std::nullopt;
  size_t pad = 0;
  if (!in.empty() && in.back() == '=') ++pad;
  if (in.size() > 1 && in[in.size() - 2] == '=') ++pad;
  out.resize(size_t(len) - pad);
  return out;
}

bool write_all(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += size_t(n);
  }
  return true;
}

std::string query_value(const std::string& target, const std::string& key) {
  auto q = target.find('?');
  if (q == std::string::npos) return "";
  std::string rest = target.substr(q + 1);
  size_t pos = 0;
  while (pos <= rest.size()) {
    size_t amp = rest.find('&', pos);
    std::string item = rest.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
    if (item.rfind(key + "=", 0) == 0) return item.substr(key.size() + 1);
    if (amp == std::string::npos) break;
    pos = amp + 1;
  }
  return "";
}

struct Script {
  std::string type;
  json steps;
  json when;
  int times = -1;
};

struct Conn;

struct State {
  std::mutex mu;
  std::string token;
  std::string home;
  bool hello = true;
  int refuse = 0;
  std::list<Script> scripts;
  std::optional<std::pair<int, std::string>> upload;
  std::vector<std::weak_ptr<Conn>> conns;
  std::atomic<int> next_id{1};
};
State st;

// One accepted connection, served on its own thread: the HTTP request, then WebSocket frames.
// Outgoing work is a timeline of actions, so that pushes from the control thread and scripted
// delays all run on the connection's thread.
struct Conn : std::enable_shared_from_this<Conn> {
  int fd = -1;
  int wake[2] = {-1, -1};
  int id = 0;
  std::string via;
  std::mutex mu;
  struct Action {
    Clock::time_point at;
    json step;
  };
  std::deque<Action> timeline;  // kept in time order
  bool dead = false;
  std::string in;  // bytes read and not used yet

  ~Conn() {
    if (fd >= 0) ::close(fd);
    if (wake[0] >= 0) ::close(wake[0]);
    if (wake[1] >= 0) ::close(wake[1]);
  }

  void schedule(Clock::time_point at, json step) {
    {
      std::lock_guard lk(mu);
      auto it = timeline.begin();
      while (it != timeline.end() && it->at <= at) ++it;
      timeline.insert(it, Action{at, std::move(step)});
    }
    char c = 1;
    [[maybe_unused]] ssize_t n = ::write(wake[1], &c, 1);
  }

  void kill() {
    ::shutdown(fd, SHUT_RDWR);
    char c = 1;
    [[maybe_unused]] ssize_t n = ::write(wake[1], &c, 1);
  }

  bool send_frame(int opcode, const std::string& payload) {
    std::string f;
    f.push_back(char(0x80 | opcode));
    if (payload.size() < 126) {
      f.push_back(char(payload.size()));
    } else if (payload.size() < 65536) {
      f.push_back(char(126));
      f.push_back(char(payload.size() >> 8));
      f.push_back(char(payload.size() & 0xff));
    } else {
      f.push_back(char(127));
      for (int i = 7; i >= 0; --i) f.push_back(char((uint64_t(payload.size()) >> (8 * i)) & 0xff));
    }
    return write_all(fd, f) && write_all(fd, payload);
  }

  // Reads until at least n bytes are buffered; false at the end of the connection.
  bool fill(size_t n, bool block) {
    while (in.size() < n) {
      if (!block) return false;
      char buf[65536];
      ssize_t got = ::recv(fd, buf, sizeof buf, 0);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return false;
      in.append(buf, size_t(got));
    }
    return true;
  }

  // A whole frame from the buffer when one is there: final flag, opcode and payload.
  std::optional<std::tuple<bool, int, std::string>> take_frame() {
    if (in.size() < 2) return std::nullopt;
    auto b = [&](size_t i) { return static_cast<unsigned char>(in[i]); };
    int opcode = b(0) & 0x0f;
    bool masked = (b(1) & 0x80) != 0;
    uint64_t len = b(1) & 0x7f;
    size_t head = 2;
    if (len == 126) {
      if (in.size() < 4) return std::nullopt;
      len = (uint64_t(b(2)) << 8) | b(3);
      head = 4;
    } else if (len == 127) {
      if (in.size() < 10) return std::nullopt;
      len = 0;
      for (int i = 0; i < 8; ++i) len = (len << 8) | b(2 + size_t(i));
      head = 10;
    }
    size_t mask_at = head;
    if (masked) head += 4;
    if (in.size() < head + len) return std::nullopt;
    std::string payload = in.substr(head, len);
    if (masked) {
      for (size_t i = 0; i < payload.size(); ++i) payload[i] = char(payload[i] ^ in[mask_at + (i % 4)]);
    }
    bool fin = (b(0) & 0x80) != 0;
    in.erase(0, head + len);
    return std::make_tuple(fin, opcode, payload);
  }

  void serve();
  void on_message(const std::string& text);
  bool run_step(const json& step);
  void serve_upload(const std::string& target, const std::string& body);
  void answer(int status, const std::string& body, const std::string& type = "application/json") {
    std::string reason = status == 200 ? "OK" : status == 401 ? "Unauthorized" : "Status";
    write_all(fd, "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\nContent-Type: " + type +
                      "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
  }
};

json fill_template(const json& v, const json& req) {
  if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    if (s.size() > 1 && s[0] == '$') {
      auto it = req.find(s.substr(1));
      return it == req.end() ? json("") : *it;
    }
    return v;
  }
  if (v.is_object()) {
    json o = json::object();
    for (auto it = v.begin(); it != v.end(); ++it) o[it.key()] = fill_template(it.value(), req);
    return o;
  }
  if (v.is_array()) {
    json a = json::array();
    for (const auto& e : v) a.push_back(fill_template(e, req));
    return a;
  }
  return v;
}

std::string lower_header(std::string s) {
  for (auto& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

void Conn::serve() {
  // The HTTP request.
  size_t end;
  for (;;) {
    end = in.find("\r\n\r\n");
    if (end != std::string::npos) break;
    if (in.size() > 65536 || !fill(in.size() + 1, true)) return;
  }
  std::string head = in.substr(0, end);
  in.erase(0, end + 4);
  std::string method, target;
  std::vector<std::pair<std::string, std::string>> headers;
  size_t line_end = head.find("\r\n");
  std::string first = head.substr(0, line_end);
  {
    auto sp1 = first.find(' ');
    auto sp2 = first.find(' ', sp1 + 1);
    method = first.substr(0, sp1);
    target = first.substr(sp1 + 1, sp2 - sp1 - 1);
  }
  size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
  while (pos < head.size()) {
    size_t e = head.find("\r\n", pos);
    std::string line = head.substr(pos, e == std::string::npos ? std::string::npos : e - pos);
    auto colon = line.find(':');
    if (colon != std::string::npos) {
      std::string v = line.substr(colon + 1);
      while (!v.empty() && v.front() == ' ') v.erase(0, 1);
      headers.emplace_back(lower_header(line.substr(0, colon)), v);
    }
    if (e == std::string::npos) break;
    pos = e + 2;
  }
  auto header = [&](const std::string& n) -> std::string {
    for (const auto& [k, v] : headers) {
      if (k == n) return v;
    }
    return "";
  };
  std::string path = target.substr(0, target.find('?'));
  std::string token = query_value(target, "token");
  std::string want;
  {
    std::lock_guard lk(st.mu);
    want = st.token;
  }
  bool allowed = via == "unix" || (!want.empty() && token == want);

  if (method == "POST" && path == "/upload") {
    size_t len = std::strtoul(header("content-length").c_str(), nullptr, 10);
    if (!fill(len, true)) return;
    emit({{"event", "upload_request"}, {"conn", id}, {"via", via}, {"target_has_token", !token.empty()},
          {"content_type", header("content-type")}});
    if (via != "tcp" || !allowed) return answer(401, R"({"error":"Not authorized"})");
    return serve_upload(target, in.substr(0, len));
  }
  bool upgrade = lower_header(header("upgrade")) == "websocket";
  if (method != "GET" || path != "/" || !upgrade) return answer(404, R"({"error":"not found"})");
  if (!allowed) {
    emit({{"event", "refused"}, {"conn", id}, {"via", via}, {"reason", "token"}});
    return answer(401, R"({"error":"Not authorized"})");
  }
  {
    std::lock_guard lk(st.mu);
    if (st.refuse > 0) {
      --st.refuse;
      emit({{"event", "refused"}, {"conn", id}, {"via", via}, {"reason", "told"}});
      return answer(503, R"({"error":"busy"})");
    }
  }
  std::string key = header("sec-websocket-key") + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(key.data()), key.size(), digest);
  if (!write_all(fd, "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                     "Sec-WebSocket-Accept: " + b64(digest, sizeof digest) + "\r\n\r\n")) {
    return;
  }
  emit({{"event", "connect"}, {"conn", id}, {"via", via}, {"token", token},
        {"extra_headers", [&] {
           json names = json::array();
           for (const auto& [k, v] : headers) {
             if (k.rfind("sec-websocket-protocol", 0) == 0) names.push_back(k);
           }
           return names;
         }()}});
  bool hello;
  {
    std::lock_guard lk(st.mu);
    hello = st.hello;
  }
  if (hello) send_frame(1, json{{"type", "server:hello"}, {"version", "fake"}}.dump());

  std::string partial;  // a fragmented message being gathered
  int partial_op = 0;
  for (;;) {
    // Due actions first.
    for (;;) {
      json step;
      {
        std::lock_guard lk(mu);
        if (timeline.empty() || timeline.front().at > Clock::now()) break;
        step = std::move(timeline.front().step);
        timeline.pop_front();
      }
      if (!run_step(step)) {
        dead = true;
        return;
      }
    }
    int wait_ms = -1;
    {
      std::lock_guard lk(mu);
      if (!timeline.empty()) {
        auto d = std::chrono::duration_cast<std::chrono::milliseconds>(timeline.front().at - Clock::now()).count();
        wait_ms = int(std::max<long>(0, d + 1));
      }
    }
    pollfd p[2] = {{fd, POLLIN, 0}, {wake[0], POLLIN, 0}};
    int r = ::poll(p, 2, wait_ms);
    if (r < 0 && errno == EINTR) continue;
    if (p[1].revents & POLLIN) {
      char buf[64];
      [[maybe_unused]] ssize_t n = ::read(wake[0], buf, sizeof buf);
    }
    if (p[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      char buf[65536];
      ssize_t got = ::recv(fd, buf, sizeof buf, 0);
      if (got <= 0) {
        emit({{"event", "disconnect"}, {"conn", id}});
        return;
      }
      in.append(buf, size_t(got));
      while (auto f = take_frame()) {
        auto [fin, op, payload] = *f;
        if (op == 8) {
          int code = payload.size() >= 2 ? (static_cast<unsigned char>(payload[0]) << 8) |
                                               static_cast<unsigned char>(payload[1])
                                         : 1005;
          emit({{"event", "close"}, {"conn", id}, {"code", code}});
          send_frame(8, payload.substr(0, 2));
          return;
        }
        if (op == 9) {
          send_frame(10, payload);
          continue;
        }
        if (op == 10) continue;
        if (op == 0) {
          partial += payload;
        } else {
          partial = payload;
          partial_op = op;
        }
        if (!fin) continue;
        if (partial_op == 1 || partial_op == 2) on_message(partial);
        partial.clear();
      }
    }
  }
}

void Conn::on_message(const std::string& text) {
  json req = json::parse(text, nullptr, false);
  emit({{"event", "request"}, {"conn", id}, {"via", via}, {"msg", req}, {"text", text}});
  if (!req.is_object()) return;
  std::string type = req.value("type", "");
  json steps;
  bool found = false;
  {
    std::lock_guard lk(st.mu);
    for (auto it = st.scripts.begin(); it != st.scripts.end(); ++it) {
      if (it->type != type) continue;
      bool fits = true;
      for (auto w = it->when.begin(); w != it->when.end(); ++w) {
        auto have = req.find(w.key());
        fits = fits && have != req.end() && *have == w.value();
      }
      if (!fits) continue;
      steps = it->steps;
      found = true;
      if (it->times > 0 && --it->times == 0) st.scripts.erase(it);
      break;
    }
  }
  if (!found) {
    if (type == "ping") {
      steps = json::array({{{"send", {{"type", "pong"}}}}});
    } else if (type == "auth0:getStatus") {
      steps = json::array({{{"send", {{"type", "auth0:status"}, {"authenticated", true}, {"email", "owner@example.com"}}}}});
    } else {
      steps = json::array({{{"send", {{"type", "error"}, {"message", "Unknown message type: " + type}, {"originalType", type}}}}});
    }
  }
  auto at = Clock::now();
  for (const auto& s : steps) {
    if (s.contains("wait_ms")) {
      at += std::chrono::milliseconds(s["wait_ms"].get<int>());
      continue;
    }
    json step = s;
    if (step.contains("send")) step["send"] = fill_template(step["send"], req);
    if (step.contains("binary")) step["binary"] = fill_template(step["binary"], req);
    if (step.contains("run")) step["request"] = req;
    schedule(at, step);
  }
}

// The shell's quoting of one word.
std::string shell_word(const std::string& w) {
  std::string out = "'";
  for (char c : w) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// What the program writes on standard output, run in dir with the request in its environment.
std::string run_program(const json& run, const json& req) {
  std::string cmd;
  std::string key = run.value("in", "");
  if (!key.empty() && req.contains(key) && req[key].is_string()) cmd = "cd " + shell_word(req[key].get<std::string>()) + " && ";
  cmd += "FAKEPELKD_REQUEST=" + shell_word(req.dump()) + " ";
  for (const auto& a : run["argv"]) cmd += shell_word(a.get<std::string>()) + " ";
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

bool Conn::run_step(const json& step) {
  if (step.contains("send")) return send_frame(1, step["send"].dump());
  if (step.contains("run")) return send_frame(1, run_program(step["run"], step["request"]));
  if (step.contains("binary")) return send_frame(2, step["binary"].dump());
  if (step.contains("raw")) return send_frame(1, step["raw"].get<std::string>());
  if (step.contains("big")) {
    size_t n = step["big"].get<size_t>();
    std::string head = R"({"type":"big","pad":")";
    std::string body = head + std::string(n > head.size() + 2 ? n - head.size() - 2 : 0, 'a') + "\"}";
    return send_frame(1, body);
  }
  if (step.contains("drop")) {
    emit({{"event", "dropped"}, {"conn", id}});
    ::shutdown(fd, SHUT_RDWR);
    return false;
  }
  if (step.contains("close")) {
    int code = step["close"].get<int>();
    std::string p{char(code >> 8), char(code & 0xff)};
    send_frame(8, p);
    return false;
  }
  return true;
}

void Conn::serve_upload(const std::string& /*target*/, const std::string& body) {
  std::optional<std::pair<int, std::string>> told;
  {
    std::lock_guard lk(st.mu);
    told = st.upload;
  }
  json b = json::parse(body, nullptr, false);
  std::string filename = b.is_object() ? b.value("filename", "") : "";
  std::string mime = b.is_object() ? b.value("mimeType", "") : "";
  auto data = b.is_object() && b.contains("data") && b["data"].is_string() ? unb64(b["data"].get<std::string>())
                                                                           : std::nullopt;
  emit({{"event", "upload"}, {"conn", id}, {"filename", filename}, {"mimeType", mime},
        {"size", data ? json(data->size()) : json(nullptr)}, {"keys", [&] {
           json k = json::array();
           if (b.is_object()) {
             for (auto it = b.begin(); it != b.end(); ++it) k.push_back(it.key());
           }
           return k;
         }()}});
  if (told) return answer(told->first, told->second);
  if (!data) return answer(400, R"({"error":"bad body"})");
  fs::path dir = fs::path(st.home) / ".vrisk" / "uploads";
  std::error_code ec;
  fs::create_directories(dir, ec);
  fs::path file = dir / fs::path(filename).filename();
  std::ofstream(file, std::ios::binary) << *data;
  answer(200, json{{"path", file.string()}}.dump());
}

void serve_conn(std::shared_ptr<Conn> c) {
  c->serve();
  c->dead = true;
}

std::vector<std::thread> threads;
std::mutex threads_mu;

void accept_loop(int lfd, std::string via) {
  for (;;) {
    int fd = ::accept(lfd, nullptr, nullptr);
    if (fd < 0) {
      if (errno == EINTR) continue;
      return;
    }
    auto c = std::make_shared<Conn>();
    c->fd = fd;
    c->via = via;
    c->id = st.next_id++;
    if (::pipe2(c->wake, O_CLOEXEC | O_NONBLOCK) != 0) continue;
    {
      std::lock_guard lk(st.mu);
      st.conns.push_back(c);
    }
    std::lock_guard lk(threads_mu);
    threads.emplace_back(serve_conn, c);
  }
}

std::vector<std::shared_ptr<Conn>> live_conns() {
  std::vector<std::shared_ptr<Conn>> out;
  std::lock_guard lk(st.mu);
  for (auto& w : st.conns) {
    if (auto c = w.lock(); c && !c->dead) out.push_back(c);
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  std::string home, edition = "external";
  bool use_unix = true, use_tcp = true, port_file = true;
  int port = 0;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&] { return i + 1 < argc ? std::string(argv[++i]) : std::string(); };
    if (a == "--home") home = next();
    else if (a == "--edition") edition = next();
    else if (a == "--port") port = std::atoi(next().c_str());
    else if (a == "--no-unix") use_unix = false;
    else if (a == "--no-tcp") use_tcp = false;
    else if (a == "--no-port-file") port_file = false;
  }
  if (home.empty()) {
    std::cerr << "fakepelkd: --home is needed\n";
    return 2;
  }
  const char* tok = std::getenv("VRISK_WS_TOKEN");
  st.token = tok != nullptr ? tok : "";
  st.home = home;
  fs::path vrisk = fs::path(home) / ".vrisk";
  fs::create_directories(vrisk / "ipc");
  fs::path sock_path = vrisk / "ipc" / ("daemon-" + edition + ".sock");
  fs::path port_path = vrisk / ("daemon-" + edition + ".port");

  int ufd = -1, tfd = -1;
  if (use_unix) {
    ufd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::strncpy(sa.sun_path, sock_path.c_str(), sizeof sa.sun_path - 1);
    ::unlink(sock_path.c_str());
    if (::bind(ufd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(ufd, 64) != 0) {
      std::cerr << "fakepelkd: cannot listen on " << sock_path << ": " << std::strerror(errno) << "\n";
      return 1;
    }
  }
  if (use_tcp) {
    tfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(tfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(uint16_t(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(tfd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(tfd, 64) != 0) {
      std::cerr << "fakepelkd: cannot listen on port " << port << ": " << std::strerror(errno) << "\n";
      return 1;
    }
    socklen_t len = sizeof sa;
    ::getsockname(tfd, reinterpret_cast<sockaddr*>(&sa), &len);
    port = ntohs(sa.sin_port);
    if (port_file) std::ofstream(port_path) << port << "\n";
  }
  if (ufd >= 0) std::thread(accept_loop, ufd, "unix").detach();
  if (tfd >= 0) std::thread(accept_loop, tfd, "tcp").detach();
  emit({{"event", "ready"}, {"port", use_tcp ? port : 0}, {"socket", use_unix ? sock_path.string() : ""},
        {"pid", int(::getpid())}});

  std::string line;
  while (std::getline(std::cin, line)) {
    json c = json::parse(line, nullptr, false);
    if (!c.is_object()) continue;
    std::string cmd = c.value("cmd", "");
    if (cmd == "script") {
      std::lock_guard lk(st.mu);
      st.scripts.push_back(Script{c.value("type", ""), c.value("steps", json::array()),
                                  c.value("when", json::object()), c.value("times", -1)});
    } else if (cmd == "clear") {
      std::lock_guard lk(st.mu);
      st.scripts.clear();
    } else if (cmd == "hello") {
      std::lock_guard lk(st.mu);
      st.hello = c.value("on", true);
    } else if (cmd == "refuse") {
      std::lock_guard lk(st.mu);
      st.refuse = c.value("count", 1);
    } else if (cmd == "upload") {
      std::lock_guard lk(st.mu);
      if (c.contains("status")) {
        st.upload = std::make_pair(c.value("status", 200), c.value("body", std::string()));
      } else {
        st.upload.reset();
      }
    } else if (cmd == "push") {
      for (auto& conn : live_conns()) conn->schedule(Clock::now(), {{"send", c["msg"]}});
    } else if (cmd == "drop") {
      for (auto& conn : live_conns()) conn->kill();
    } else if (cmd == "quit") {
      break;
    }
    emit({{"event", "ok"}, {"seq", c.value("seq", 0)}});
  }
  // The files go with the daemon, as the desktop app's own do.
  if (use_unix) ::unlink(sock_path.c_str());
  if (use_tcp && port_file) ::unlink(port_path.c_str());
  for (auto& conn : live_conns()) conn->kill();
  std::_Exit(0);
}
