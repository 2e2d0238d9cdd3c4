#include "tests/fakerelay/fakerelay.hpp"

#include <condition_variable>
#include <cstring>
#include <future>
#include <deque>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <stdexcept>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <nlohmann/json.hpp>

#include "lib/testing/testing.hpp"
#include "lib/testing/tls.hpp"

namespace tolvo::fakerelay {

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace bws = beast::websocket;
namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

std::string hex(std::string_view bytes) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (unsigned char c : bytes) {
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}

// The handshake's own header fields; anything else from the Mac is an extra header.
bool handshake_field(std::string_view name) {
  static const char* known[] = {"host", "upgrade", "connection", "sec-websocket-key", "sec-websocket-version"};
  for (const char* k : known) {
    if (beast::iequals(name, k)) return true;
  }
  return false;
}

std::string query_value(std::string_view query, std::string_view key) {
  size_t pos = 0;
  while (pos <= query.size()) {
    size_t amp = query.find('&', pos);
    auto item = query.substr(pos, amp == std::string_view::npos ? std::string_view::npos : amp - pos);
    if (item.starts_with(std::string(key) + "=")) return std::string(item.substr(key.size() + 1));
    if (amp == std::string_view::npos) break;
    pos = amp + 1;
  }
  return "";
}

struct Peer {
  virtual ~Peer() = default;
  virtual void write(bool text, std::string data) = 0;
  virtual void close(uint16_t code, std::string reason) = 0;
  virtual void drop() = 0;
};

}  // namespace

struct FakeRelay::Impl {
  explicit Impl(Options o) : opt(std::move(o)) {}

  Options opt;
  asio::io_context ioc;
  asio::executor_work_guard<asio::io_context::executor_type> work{ioc.get_executor()};
  ssl::context tls{ssl::context::tls_server};
  tcp::acceptor acceptor{ioc};
  std::thread io;
  testing::TempDir dir{"fakerelay"};
  std::filesystem::path ca;
  int port = 0;
  std::mt19937_64 rng{std::random_device{}()};

  // io thread only
  std::set<std::shared_ptr<Peer>> sessions;
  std::shared_ptr<Peer> mac;
  std::map<std::string, std::shared_ptr<Peer>> phones;  // channel id -> phone
  std::optional<std::pair<uint16_t, std::string>> refusal;

  // shared with the test's thread
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::vector<Frame> frames;
  size_t taken = 0;
  std::vector<std::string> violations;
  std::vector<std::string> channels;
  int mac_count = 0;
  bool mac_up = false;

  void accept_next();
  void on_mac_open(const std::shared_ptr<Peer>& p);
  void on_mac_message(bool text, const std::string& data);
  void on_mac_end(const std::shared_ptr<Peer>& p);
  bool on_phone_open(const std::shared_ptr<Peer>& p, std::string& id, const std::string& key, bool join);
  void on_phone_message(const std::string& id, bool text, const std::string& data);
  void on_phone_end(const std::string& id, const std::shared_ptr<Peer>& p);

  bool to_mac(bool text, std::string data) {
    return on_io([&] {
      if (!mac) return false;
      mac->write(text, std::move(data));
      return true;
    });
  }

  // Runs fn on the io thread and gives its answer.
  template <class F>
  bool on_io(F fn) {
    std::promise<bool> done;
    auto f = done.get_future();
    asio::post(ioc, [&] { done.set_value(fn()); });
    return f.get();
  }
};

namespace {

template <class S>
class Session : public Peer, public std::enable_shared_from_this<Session<S>> {
 public:
  template <class... A>
  Session(FakeRelay::Impl* r, A&&... a) : r_(r), ws_(std::forward<A>(a)...) {}

  void start() {
    auto self = this->shared_from_this();
    if constexpr (std::is_same_v<S, ssl::stream<tcp::socket>>) {
      ws_.next_layer().async_handshake(ssl::stream_base::server, [self](beast::error_code ec) {
        if (ec) return self->drop();
        self->read_request();
      });
    } else {
      read_request();
    }
  }

  void write(bool text, std::string data) override {
    out_.push_back({text, std::move(data), std::nullopt});
    pump();
  }
  void close(uint16_t code, std::string reason) override {
    out_.push_back({true, "", bws::close_reason(bws::close_code(code), reason)});
    pump();
  }
  void drop() override {
    if (ended_) return;
    ended_ = true;
    beast::error_code ec;
    beast::get_lowest_layer(ws_).shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(ws_).close(ec);
    auto self = this->shared_from_this();
    r_->sessions.erase(self);
    if (role_ == Role::Mac) r_->on_mac_end(self);
    if (role_ == Role::Phone) r_->on_phone_end(id_, self);
  }

 private:
  enum class Role { None, Mac, Phone };
  struct Out {
    bool text;
    std::string data;
    std::optional<bws::close_reason> close;
  };

  void read_request() {
    auto self = this->shared_from_this();
    http::async_read(ws_.next_layer(), buf_, req_, [self](beast::error_code ec, size_t) {
      if (ec) return self->drop();
      self->on_request();
    });
  }

  void on_request() {
    std::string target(req_.target());
    auto q = target.find('?');
    std::string path = target.substr(0, q);
    std::string query = q == std::string::npos ? "" : target.substr(q + 1);
    if (path == "/mac" && bws::is_upgrade(req_)) {
      role_ = Role::Mac;
      std::lock_guard lk(r_->mu);
      for (const auto& f : req_) {
        std::string name(f.name_string());
        if (handshake_field(name)) continue;
        r_->violations.push_back(name + ": " + std::string(f.value()));
      }
    } else if (path == "/phone" && bws::is_upgrade(req_)) {
      role_ = Role::Phone;
      key_ = query_value(query, "keyHash");
      join_ = query_value(query, "join");
    } else {
      http::response<http::string_body> res{http::status::not_found, 11};
      res.body() = "not found\n";
      res.prepare_payload();
      res.keep_alive(false);
      auto self = this->shared_from_this();
      auto sp = std::make_shared<http::response<http::string_body>>(std::move(res));
      http::async_write(ws_.next_layer(), *sp, [self, sp](beast::error_code, size_t) { self->drop(); });
      return;
    }
    auto self = this->shared_from_this();
    ws_.async_accept(req_, [self](beast::error_code ec) {
      if (ec) return self->drop();
      self->on_open();
    });
  }

  void on_open() {
    auto self = this->shared_from_this();
    if (role_ == Role::Mac) {
      r_->on_mac_open(self);
    } else if (!r_->on_phone_open(self, id_, join_.empty() ? key_ : join_, !join_.empty())) {
      role_ = Role::None;
      close(1011, "no mac");
    }
    read_loop();
  }

  void read_loop() {
    if (ended_) return;
    auto self = this->shared_from_this();
    ws_.async_read(rbuf_, [self](beast::error_code ec, size_t) {
      if (ec) return self->drop();
      std::string data = beast::buffers_to_string(self->rbuf_.data());
      self->rbuf_.consume(self->rbuf_.size());
      bool text = self->ws_.got_text();
      if (self->role_ == Role::Mac) self->r_->on_mac_message(text, data);
      if (self->role_ == Role::Phone) self->r_->on_phone_message(self->id_, text, data);
      self->read_loop();
    });
  }

  void pump() {
    if (writing_ || ended_ || out_.empty()) return;
    writing_ = true;
    auto self = this->shared_from_this();
    Out& o = out_.front();
    if (o.close) {
      ws_.async_close(*o.close, [self](beast::error_code) {
        self->writing_ = false;
        self->drop();
      });
      return;
    }
    ws_.text(o.text);
    ws_.async_write(asio::buffer(o.data), [self](beast::error_code ec, size_t) {
      self->writing_ = false;
      self->out_.pop_front();
      if (ec) return self->drop();
      self->pump();
    });
  }

  FakeRelay::Impl* r_;
  bws::stream<S> ws_;
  beast::flat_buffer buf_, rbuf_;
  http::request<http::string_body> req_;
  std::deque<Out> out_;
  bool writing_ = false;
  bool ended_ = false;
  Role role_ = Role::None;
  std::string key_, join_, id_;
};

}  // namespace

void FakeRelay::Impl::accept_next() {
  acceptor.async_accept([this](beast::error_code ec, tcp::socket sock) {
    if (ec) return;  // closed at the end
    sock.set_option(tcp::no_delay(true), ec);  // frames in a row must not wait for an ACK
    std::shared_ptr<Peer> p;
    if (opt.tls) {
      auto s = std::make_shared<Session<ssl::stream<tcp::socket>>>(this, std::move(sock), tls);
      s->start();
      p = s;
    } else {
      auto s = std::make_shared<Session<tcp::socket>>(this, std::move(sock));
      s->start();
      p = s;
    }
    sessions.insert(p);
    accept_next();
  });
}

void FakeRelay::Impl::on_mac_open(const std::shared_ptr<Peer>& p) {
  if (mac) mac->drop();  // one Mac connection at a time, the newest
  mac = p;
  {
    std::lock_guard lk(mu);
    ++mac_count;
    mac_up = true;
    cv.notify_all();
  }
  if (refusal) {
    auto [code, reason] = *refusal;
    refusal.reset();
    p->close(code, reason);
  }
}

void FakeRelay::Impl::on_mac_message(bool text, const std::string& data) {
  {
    std::lock_guard lk(mu);
    frames.push_back({text, data});
    cv.notify_all();
  }
  if (!text) {
    if (data.size() < 9 || data[0] != 0x01) return;
    auto it = phones.find(hex(std::string_view(data).substr(1, 8)));
    if (it != phones.end()) it->second->write(false, data.substr(9));
    return;
  }
  auto j = nlohmann::json::parse(data, nullptr, false);
  if (!j.is_object() || j.value("t", "") != "close") return;
  auto it = phones.find(j.value("ch", ""));
  if (it == phones.end()) return;
  auto phone = it->second;
  phones.erase(it);
  phone->close(1000, "");
}

void FakeRelay::Impl::on_mac_end(const std::shared_ptr<Peer>& p) {
  if (mac != p) return;
  mac.reset();
  {
    std::lock_guard lk(mu);
    mac_up = false;
    cv.notify_all();
  }
  // Phones lose their way to the Mac with it.
  auto left = std::move(phones);
  phones.clear();
  for (auto& [id, phone] : left) phone->close(1001, "");
}

bool FakeRelay::Impl::on_phone_open(const std::shared_ptr<Peer>& p, std::string& id, const std::string& key, bool join) {
  if (!mac) return false;
  std::string raw(8, '\0');
  uint64_t v = rng();
  std::memcpy(raw.data(), &v, 8);
  id = hex(raw);
  phones[id] = p;
  {
    std::lock_guard lk(mu);
    channels.push_back(id);
  }
  nlohmann::json open = {{"t", "open"}, {"ch", id}, {join ? "join" : "keyHash", key}};
  mac->write(true, open.dump());
  return true;
}

void FakeRelay::Impl::on_phone_message(const std::string& id, bool text, const std::string& data) {
  if (text || !mac || !phones.contains(id)) return;
  std::string raw;
  for (size_t i = 0; i < 16; i += 2) raw += char(std::stoi(id.substr(i, 2), nullptr, 16));
  mac->write(false, "\x01" + raw + data);
}

void FakeRelay::Impl::on_phone_end(const std::string& id, const std::shared_ptr<Peer>& p) {
  auto it = phones.find(id);
  if (it == phones.end() || it->second != p) return;  // the Mac closed it first
  phones.erase(it);
  if (mac) mac->write(true, nlohmann::json({{"t", "close"}, {"ch", id}}).dump());
}

FakeRelay::FakeRelay(Options opt) : impl_(std::make_unique<Impl>(std::move(opt))) {
  auto& r = *impl_;
  if (r.opt.tls) {
    r.ca = r.dir.path() / "ca.pem";
    testing::make_pki(r.tls.native_handle(), r.ca, r.opt.cert_names);
  }
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  r.acceptor.open(ep.protocol());
  r.acceptor.set_option(tcp::acceptor::reuse_address(true));
  r.acceptor.bind(ep);
  r.acceptor.listen();
  r.port = r.acceptor.local_endpoint().port();
  r.accept_next();
  r.io = std::thread([&r] { r.ioc.run(); });
}

FakeRelay::~FakeRelay() {
  auto& r = *impl_;
  asio::post(r.ioc, [&r] {
    beast::error_code ec;
    r.acceptor.close(ec);
    auto all = r.sessions;
    for (auto& s : all) s->drop();
    r.sessions.clear();
    r.mac.reset();
    r.phones.clear();
  });
  r.work.reset();
  r.io.join();
}

int FakeRelay::port() const { return impl_->port; }
std::string FakeRelay::origin() const {
  return std::string(impl_->opt.tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(impl_->port);
}
std::string FakeRelay::mac_url() const {
  return std::string(impl_->opt.tls ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(impl_->port) + "/mac";
}
std::filesystem::path FakeRelay::ca_file() const { return impl_->ca; }

int FakeRelay::mac_connections() const {
  std::lock_guard lk(impl_->mu);
  return impl_->mac_count;
}
bool FakeRelay::mac_connected() const {
  std::lock_guard lk(impl_->mu);
  return impl_->mac_up;
}
bool FakeRelay::wait_mac(std::chrono::milliseconds timeout) const {
  std::unique_lock lk(impl_->mu);
  return impl_->cv.wait_for(lk, timeout, [&] { return impl_->mac_up; });
}
std::vector<Frame> FakeRelay::frames() const {
  std::lock_guard lk(impl_->mu);
  return impl_->frames;
}
std::optional<Frame> FakeRelay::next_frame(std::chrono::milliseconds timeout) {
  std::unique_lock lk(impl_->mu);
  if (!impl_->cv.wait_for(lk, timeout, [&] { return impl_->taken < impl_->frames.size(); })) return std::nullopt;
  return impl_->frames[impl_->taken++];
}
std::optional<std::string> FakeRelay::next_text(std::string_view t, std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    auto f = next_frame(left);
    if (!f) return std::nullopt;
    if (!f->text) continue;
    auto j = nlohmann::json::parse(f->data, nullptr, false);
    if (j.is_object() && j.value("t", "") == t) return f->data;
  }
}
std::vector<std::string> FakeRelay::violations() const {
  std::lock_guard lk(impl_->mu);
  return impl_->violations;
}

bool FakeRelay::send_text(std::string_view data) { return impl_->to_mac(true, std::string(data)); }
bool FakeRelay::send_binary(std::string_view data) { return impl_->to_mac(false, std::string(data)); }
bool FakeRelay::close_mac(uint16_t code, std::string_view reason) {
  std::string why(reason);
  return impl_->on_io([&] {
    if (!impl_->mac) return false;
    impl_->mac->close(code, why);
    return true;
  });
}
bool FakeRelay::drop_mac() {
  return impl_->on_io([&] {
    if (!impl_->mac) return false;
    impl_->mac->drop();
    return true;
  });
}
void FakeRelay::refuse_next(uint16_t code, std::string_view reason) {
  std::string why(reason);
  impl_->on_io([&] {
    impl_->refusal = {code, why};
    return true;
  });
}

std::string FakeRelay::phone_url(std::string_view key_hash, bool join) const {
  return std::string(impl_->opt.tls ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(impl_->port) + "/phone?" +
         (join ? "join=" : "keyHash=") + std::string(key_hash);
}
std::vector<std::string> FakeRelay::channels() const {
  std::lock_guard lk(impl_->mu);
  return impl_->channels;
}

}  // namespace tolvo::fakerelay
