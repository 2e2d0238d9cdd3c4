#pragma once
// The server's insides, shared by its parts: the core with its workers, the connection with
// its parser, and the response writer.
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>
#include <expected>

// boost::optional inside the parser trips a false maybe-uninitialized warning in
// instrumented builds.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <boost/beast/http/basic_parser.hpp>
#pragma GCC diagnostic pop

#include "lib/net/server.hpp"

namespace tolvo::net::detail {

using Clock = std::chrono::steady_clock;
namespace bhttp = boost::beast::http;

constexpr size_t kReadBuf = 4096;   // first size of a connection's read buffer
constexpr size_t kOutBuf = 8192;    // body bytes held back before an answer goes out in chunks
// An unread body this small is dropped after the answer to keep the connection; a larger
// one closes it.
constexpr size_t kDrainMax = 64 << 10;
// Closing on an unread body: how long, and how much, to go on reading and dropping.
constexpr auto kLingerWait = std::chrono::milliseconds(500);
constexpr size_t kLingerBytes = 1 << 20;
#if defined(__SANITIZE_ADDRESS__)
constexpr size_t kStackFactor = 8;  // instrumented code needs far more stack
#else
constexpr size_t kStackFactor = 1;
#endif

inline const std::string kPanicBody = R"({"error":"internal","message":"Something went wrong."})";

// "ip:port", with IPv4-mapped IPv6 addresses shown as plain IPv4 and IPv6 in brackets.
std::string format_addr(const sockaddr_storage& ss);
std::string sock_name(int fd, bool peer);
// The Date header's text, made once a second per thread.
std::string_view http_date();
// A value must not end the header line early: line breaks become blanks.
void append_header_value(std::string& out, std::string_view v);
bool valid_escapes(std::string_view s);
inline bool bodyless_status(int s) { return (s >= 100 && s < 200) || s == 204 || s == 304; }
// Sends every byte of the pieces; false when the peer is gone or the socket was shut.
bool send_all(int fd, iovec* iov, int n);

enum Phase : uint64_t { kParked = 0, kActive = 1, kClosed = 2 };

// Phase and the parked time-out share one word, so the sweep closes exactly the park it saw.
constexpr uint64_t kPhaseMask = 3;
inline uint64_t pack(Phase p, int64_t deadline_ns) { return (uint64_t(deadline_ns) << 2) | p; }
inline Phase phase_of(uint64_t s) { return Phase(s & kPhaseMask); }
inline int64_t deadline_of(uint64_t s) { return int64_t(s >> 2); }
inline int64_t to_ns(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

constexpr int kMaxWorkers = 4096;
constexpr int kIdleExitMs = 10'000;  // a surplus worker idle this long ends

class Connection;
struct Core;

// One event loop: its own poll set of the connections it owns, from accept to close, and the
// workers that wait on it. Usually one worker; a loop grows another when a handler holds
// all of its own, so the loop's other connections go on.
struct Loop {
  int poll_fd = -1;             // epoll: this loop's parked connections and the stop descriptor
  std::atomic<int> workers{0};  // running (or starting) worker threads of this loop
  std::atomic<int> busy{0};     // of them, serving a request whose header is in
  int held = 0;                 // of them, found held up by a handler; guarded by Core::mu
  // Connections a worker took from the poll set several at a time and has not served yet,
  // next one last. Kept only while the loop has that one worker, or workers started since,
  // which look here before they wait on the poll set; others are put back in the set.
  std::mutex ready_mu;
  std::vector<Connection*> ready;  // guarded by ready_mu
  std::atomic<size_t> queued{0};   // ready's size, read without the lock

  // Puts the waiting connections back in the poll set, where any worker of the loop sees them.
  void put_back();
};

// What the monitor sees of one worker: the request it serves (0: none). A worker found on the
// same request at three looks in a row is held up by its handler (one look apart may just
// be a worker the scheduler set aside).
struct Slot {
  Loop* loop = nullptr;
  std::atomic<uint64_t> serving{0};
  uint64_t count = 0;  // requests begun; written by the worker only
  uint64_t seen = 0;   // the monitor's last look; guarded by Core::mu
  int streak = 0;      // looks in a row that found the same request; guarded by Core::mu
  bool detached = false;
};
extern thread_local Slot* tl_slot;

struct WorkerArg {
  std::shared_ptr<Core> core;
  std::shared_ptr<Slot> slot;
};
void* worker_main(void* p);


struct Core : std::enable_shared_from_this<Core> {
  Handler handler;
  ServerOptions opt;

  mutable std::mutex mu;
  std::condition_variable cv;
  std::unordered_map<uint64_t, std::shared_ptr<Connection>> conns;  // connections the server owns
  // Taken over while their handler still runs.
  std::unordered_map<uint64_t, std::shared_ptr<Connection>> taken;
  uint64_t next_id = 1;
  bool stopping = false;
  int serving = 0;
  std::atomic<bool> shutting{false};
  std::atomic<size_t> body_held{0};  // body bytes running requests read, over all connections
  Context base = Context::background().child();

  int wake_fd = -1;        // readable once the server stops: ends accept loops
  int watch_fd = -1;       // epoll: peers that hang up while their handler runs
  int watch_stop_fd = -1;
  int stop_fd = -1;        // readable once the workers should end; in every loop's poll set
  int poke_fd = -1;        // wakes the monitor when the free workers run short
  int first_fd = -1;       // wakes the watcher, asleep while there is nothing to watch

  // Loops and their workers. The vector is fixed once the server is made.
  std::vector<std::unique_ptr<Loop>> loops;
  std::atomic<unsigned> next_loop{0};  // the acceptor hands connections out in turn
  pthread_attr_t attr;
  std::atomic<int> workers{0};  // running (or starting) worker threads, over every loop
  std::atomic<bool> stopped{false};
  // While set, the monitor looks often and nobody needs to wake it.
  std::atomic<bool> monitor_fast{false};
  Clock::time_point fast_until;  // touched by the watcher only
  bool started = false;          // guarded by mu
  std::unordered_map<pthread_t, std::shared_ptr<Slot>> worker_threads;  // guarded by mu
  std::vector<pthread_t> finished;  // ended, waiting to be joined

  Core();
  ~Core();

  // Wakes a shutdown waiting for connections to end.
  void notify_if_shutting();
  // Starts one worker on loop (mu held); false when none could start.
  bool spawn_worker(Loop& loop);
  void start_workers();
  void poke_monitor();
  // The calling worker's handler is about to hold it for long: it counts as held at once,
  // and its loop gets another worker now when it has no other free.
  void hand_off(Loop& loop);
  // True when some loop has no worker free for its next ready connection.
  bool short_of_workers() const;
  // Keeps a worker free of held-up handlers on every loop.
  void monitor();
  // Ends the workers: idle ones at once; one still in a handler after grace is detached.
  void stop_workers(std::chrono::milliseconds grace);
  void join_finished();
  void close_parked(uint64_t id);
  void close_all_parked();
  void close_unheld();
  void sweep();
  bool work(Loop& loop);
  // The next connection the loop has waiting and its phase before it became active; null
  // when none waits.
  Connection* take_ready(Loop& loop, uint64_t& prev);
};

// ---- request parsing

// Reads the request line and header fields, refusing framings that a peer could read
// differently from us; the body goes where the connection's reader points it.
class RequestParser : public bhttp::basic_parser<true> {
 public:
  explicit RequestParser(Request& r) : r_(r) {}

  bool seen_host() const { return hosts_ > 0; }
  // The status the request is refused with before its handler runs (0: none).
  int refusal() const { return refusal_; }
  // The next body bytes go to sink, at most room of them; a null sink drops them.
  void sink(std::string* s, size_t room) {
    sink_ = s;
    room_ = room;
  }
  size_t room_left() const { return room_; }

 private:
  void on_request_impl(bhttp::verb, boost::beast::string_view method, boost::beast::string_view target, int version,
                       boost::beast::error_code&) override;
  void on_response_impl(int, boost::beast::string_view, int, boost::beast::error_code&) override {}
  void on_field_impl(bhttp::field f, boost::beast::string_view name, boost::beast::string_view value,
                     boost::beast::error_code& ec) override;
  void on_header_impl(boost::beast::error_code& ec) override;
  void on_body_init_impl(const boost::optional<std::uint64_t>&, boost::beast::error_code&) override {}
  size_t on_body_impl(boost::beast::string_view body, boost::beast::error_code&) override { return take(body); }
  void on_chunk_header_impl(std::uint64_t, boost::beast::string_view, boost::beast::error_code&) override {}
  size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view body, boost::beast::error_code&) override {
    return take(body);
  }
  void on_finish_impl(boost::beast::error_code&) override {}
  size_t take(boost::beast::string_view body);
  void refuse(int status, boost::beast::error_code& ec);

  Request& r_;
  int hosts_ = 0;
  int refusal_ = 0;
  std::optional<std::string> te_;  // every Transfer-Encoding value, joined as one list
  std::string* sink_ = nullptr;
  size_t room_ = 0;
};

// ---- the answer

class ConnWriter : public ResponseWriter {
 public:
  ConnWriter(Connection& c, Request& r, bool keep_alive) : c_(c), r_(r), keep_alive_(keep_alive) {
    head_ = r.method == "HEAD";
  }

  Headers& header() override {
    if (status_ == 0) return h_;
    // Changes after the header was written reach nobody.
    if (!late_init_) {
      late_ = h_;
      late_init_ = true;
    }
    return late_;
  }
  void write_header(int status) override {
    if (status_ != 0 || taken_ || refused_) return;
    if (status < 100 || status > 999) status = 500;
    status_ = status;
  }
  bool write(std::string_view data) override;
  bool flush() override;
  Now write_now(std::string_view data) override;
  std::unique_ptr<Conn> take_over() override;
  int status() const override { return status_; }
  bool wrote_header() const override { return status_ != 0; }
  bool head_sent() const { return sent_; }
  size_t bytes_written() const override { return bytes_; }

  // Completes the answer after the handler returned; false when the connection cannot carry
  // another request.
  bool finish();
  // Replaces an answer that never reached the wire with the internal-error answer.
  bool fail_internal();
  // Answers status in place of the handler when nothing was sent yet (later writes go
  // nowhere); the connection closes after the answer either way.
  void refuse(int status);
  bool taken() const { return taken_; }
  bool started() const { return sent_; }

 private:
  bool body_allowed() const { return !head_ && !bodyless_status(status_); }
  // Drops what the handler set and sends this answer instead; the connection then closes.
  bool answer_instead(int status, std::string_view type, std::string_view body);
  void prepare();  // decides framing, reads what the handler set
  std::string header_block(std::optional<size_t> content_length);
  bool send_head(std::string_view body_piece_a, std::string_view body_piece_b, bool final);
  bool send_body(std::string_view a, std::string_view b, bool final);

  Connection& c_;
  Request& r_;
  Headers h_, late_;
  int status_ = 0;
  bool head_ = false;
  bool keep_alive_ = true;
  bool sent_ = false;
  bool chunked_ = false;
  bool close_delimited_ = false;
  bool failed_ = false;
  bool taken_ = false;
  bool late_init_ = false;
  bool refused_ = false;
  std::optional<uint64_t> declared_;
  std::string out_;
  std::string held_;  // framed bytes a write_now() left; they go out before anything else
  size_t bytes_ = 0;
};

// A request being read; the parser keeps its state while the connection waits for more,
// and, once the handler runs, while it reads the body.
struct Pending {
  Request req;
  RequestParser p{req};
  bool expects_continue = false;  // the client waits for a go-ahead before its body
  bool sent_continue = false;
  std::optional<Clock::time_point> header_deadline;
  size_t body_read = 0;  // body bytes handed to the handler
  size_t held = 0;       // of them, counted in Core::body_held until the request ends
  std::optional<Error> body_error;  // a read failed; the connection cannot go on
};

// The handler's view of the body: reads go to the connection while the request runs.
class ConnBody : public BodySource {
 public:
  ConnBody(Connection& c, Pending& pd) : c_(&c), pd_(&pd) {}
  Result<size_t> read(std::string& out, size_t max, size_t limit) override;
  Result<size_t> read_stream(std::string& out, size_t max, const Context& ctx) override;
  void end() { c_ = nullptr; }

 private:
  Connection* c_;
  Pending* pd_;
};

class Connection {
 public:
  Connection(Core* core, Loop* loop, int fd) : core_(core), loop_(loop), fd_(fd) {}
  ~Connection() {
    if (fd_ >= 0) ::close(fd_);
  }

  int fd() const { return fd_; }
  bool shutting() const { return core_->shutting.load(); }
  std::unique_ptr<Conn> take();

  // Serves what is there; ends by parking the connection, closing it, or losing it to
  // take_over. The connection may be gone when this returns.
  void serve();
  // Hands the connection to the poll set until its peer sends more.
  void park();
  // Ends the connection and drops the server's hold on it (this object may be destroyed).
  void release();
  // Reads body bytes for the running request's handler.
  Result<size_t> read_body(Pending& pd, std::string& out, size_t max, size_t limit);
  // The same for a streamed body: waits until ctx ends or the server shuts down, with no
  // total limit, and holds nothing against the shared limit.
  Result<size_t> read_stream(Pending& pd, std::string& out, size_t max, const Context& ctx);
  // "100 Continue" when the request waits for it and its body is still to come; given once,
  // and only before the answer's head.
  std::string_view go_ahead(Pending& pd);
  Status send_go_ahead(Pending& pd);
  // The handler goes on for long (a stream, a taken-over socket): the loop's other
  // connections get another worker. Once per request.
  void leave_loop();
  // True when the request's body is read, or its small rest can be dropped after the answer
  // so the connection can carry another request.
  bool body_settled() const;

  uint64_t id = 0;
  std::atomic<uint64_t> state{pack(kActive, 0)};
  Context ctx = Context::background();  // ends when the peer goes away or the server stops
  Clock::time_point accepted;
  std::string remote_, local_;

 private:
  friend class ConnWriter;
  enum class ReadResult { Ok, Again, Eof, Error };
  enum class Step { Ready, Park, Close };
  ReadResult read_more(bool block);
  void begin_request();
  Step advance();
  // Runs the handler and completes the answer; false when the connection cannot go on.
  bool respond();
  void plain_answer(int status, std::string_view text, bool close);
  void set_busy();
  void clear_busy();
  enum class Pump { Moved, Done, Idle, Gone, Bad };
  // Feeds waiting body bytes through the parser into sink (nullptr: dropped), at most room
  // of them, waiting up to idle for each arrival; returns once bytes moved or it ended.
  // With until, the wait ends when until ends or the server shuts down instead.
  Pump pump(Pending& pd, std::string* sink, size_t room, std::chrono::milliseconds idle, size_t& moved,
            const Context* until = nullptr);
  // Waits until more bytes are in or idle passed.
  ReadResult read_within(std::chrono::milliseconds idle);
  // Waits until more bytes are in, ctx ended or the server shuts down (both: Again).
  ReadResult read_until(const Context& ctx);
  // Fails the body read with status (answered when nothing was sent yet).
  std::unexpected<Error> refuse_body(Pending& pd, int status, Error err);
  // Sends the go-ahead when due, then moves at most room body bytes into out (0 at the end);
  // the wait is the idle time-out, or until ends or the server shuts down.
  Result<size_t> read_piece(Pending& pd, std::string& out, size_t room, const Context* until);
  // A malformed body (400) or a peer gone.
  std::unexpected<Error> body_broken(Pending& pd, Pump why);
  // Drops the small rest of an unread body after the answer; false when it cannot.
  bool drain(Pending& pd);
  // Stops sending and drops what still arrives for a moment, so that closing on an unread
  // body does not reset the connection before the peer read the answer.
  void linger();

  Core* core_;
  Loop* loop_;  // the one loop that serves this connection
  int fd_;
  std::mutex fd_mu_;     // held while arming the poll set and while closing
  bool armed_ = false;  // added to its loop's poll set
  bool first_ = true;   // no request has been answered yet
  bool busy_ = false;
  bool left_loop_ = false;  // the running request's worker was handed off
  bool taken_ = false;
  std::unique_ptr<Pending> pending_;
  Pending* current_ = nullptr;    // the request whose handler runs
  ConnWriter* writer_ = nullptr;  // its answer
  std::vector<char> buf_;
  size_t rpos_ = 0, wpos_ = 0;
};

// Shuts a parked connection so its wake-up brings a worker that ends it.
bool shut_if_parked(Connection& c, bool expired_only, int64_t now_ns);

// Worker loops for a machine with this many usable cores: a third of them. A loop whose
// worker finds the next connection ready goes on without sleeping, and a sleep and wake-up
// cost more than most answers; with many loops each holds few connections and its worker
// sleeps after nearly every answer. Handlers that block get workers of their own anyway.
int loops_for(unsigned cores);
// The cores this process may run on (its affinity), at least 1.
unsigned usable_cores();

constexpr uint64_t kPokeId = UINT64_MAX;  // connection ids count up from 1
constexpr uint64_t kFirstId = UINT64_MAX - 1;
// Cancels the contexts of hung-up peers, sweeps time-outs and watches the worker pool.
void watch_main(std::shared_ptr<Core> core);

}  // namespace tolvo::net::detail
