#include "internal/acp/rpc.hpp"

#include <atomic>

#include "lib/base/strings.hpp"
#include "lib/json/json.hpp"

namespace tolvo::acp {

using nlohmann::json;
using ordered = nlohmann::ordered_json;

namespace {

// Text that is not UTF-8 is replaced rather than refused, so a stray byte in a prompt cannot
// make a request unsendable.
std::string encode(const ordered& v) { return tolvo::json::text(v); }

// A wire message's optional member: absent or null counts as not there.
const json* member(const json& msg, const char* key) {
  auto it = msg.find(key);
  if (it == msg.end() || it->is_null()) return nullptr;
  return &*it;
}

bool readable_error(const json& e) {
  const json* c = member(e, "code");
  const json* m = member(e, "message");
  bool code_ok = !c || (c->is_number_integer() && !(c->is_number_unsigned() && c->get<uint64_t>() > uint64_t(INT64_MAX)));
  return code_ok && (!m || m->is_string());
}

}  // namespace

json RPCError::to_json() const {
  json e = {{"code", code}, {"message", message}};
  if (!data.is_null()) e["data"] = data;
  return e;
}

void ReplySlot::deliver(Reply r) {
  {
    std::lock_guard lock(mu_);
    if (full_) return;
    full_ = true;
    reply_ = std::move(r);
  }
  cv_.notify_all();
}

std::optional<ReplySlot::Reply> ReplySlot::wait(const Context& ctx) {
  auto wake = ctx.on_done([this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return reply_.has_value() || ctx.done(); });
  if (!reply_) return std::nullopt;
  return std::move(*reply_);
}

Conn::Conn(Writer w, std::shared_ptr<Ring> junk) : out_(std::make_shared<Out>()), junk_(std::move(junk)) {
  out_->w = std::move(w);
}

Status Conn::Out::write(json msg) {
  ordered out;
  out["jsonrpc"] = "2.0";
  for (const char* key : {"id", "method", "params", "result", "error"}) {
    auto it = msg.find(key);
    if (it != msg.end()) out[key] = std::move(*it);
  }
  std::string line = encode(out);
  line += '\n';
  std::lock_guard lock(mu);
  return w(line);
}

Result<std::shared_ptr<ReplySlot>> Conn::send(const std::string& method, const json& params) {
  auto slot = std::make_shared<ReplySlot>();
  int64_t id;
  {
    std::lock_guard lock(mu_);
    if (closed_) return fail(ErrClosed);
    id = ++next_;
    pending_[id] = slot;
  }
  json msg = {{"id", id}, {"method", method}};
  if (!params.is_null()) msg["params"] = params;
  if (auto st = write(std::move(msg)); !st) {
    std::lock_guard lock(mu_);
    pending_.erase(id);
    // The agent's input is gone (it exited or closed it): the connection counts as closed, so
    // callers tell an agent that died at start from a failed call.
    return fail(Error::with_text(st.error().message(), ErrClosed));
  }
  return slot;
}

Result<std::optional<json>> Conn::call_result(const Context& ctx, const std::string& method, const json& params) {
  auto slot = TRY(send(method, params));
  auto reply = slot->wait(ctx);
  // The id stays pending: a late answer lands in the abandoned slot.
  if (!reply) return fail(ctx.err().value_or(ErrCanceled));
  if (reply->err) return fail(*reply->err);
  return std::move(reply->result);
}

Status Conn::call(const Context& ctx, const std::string& method, const json& params) {
  TRY_STATUS(call_result(ctx, method, params));
  return {};
}

Status Conn::notify(const std::string& method, const json& params) {
  json msg = {{"method", method}};
  if (!params.is_null()) msg["params"] = params;
  return write(std::move(msg));
}

bool Conn::is_closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

void Conn::junk(std::string_view line) {
  if (!junk_) return;
  std::string text = "stdout: ";
  text += line;
  text += '\n';
  junk_->write(text);
}

void Conn::serve(const Reader& read) {
  static constexpr size_t kBuf = 65536;
  auto buf = std::make_unique<char[]>(kBuf);
  std::string line;
  bool skipping = false;  // the line passed kMaxLine: read on to its end, keep nothing
  for (;;) {
    auto got = read(buf.get(), kBuf);
    if (!got || *got == 0) break;
    std::string_view chunk(buf.get(), *got);
    while (!chunk.empty()) {
      auto nl = chunk.find('\n');
      bool ends = nl != std::string_view::npos;
      std::string_view piece = chunk.substr(0, ends ? nl + 1 : chunk.size());
      chunk.remove_prefix(piece.size());
      if (!skipping && line.size() + piece.size() > kMaxLine) {
        skipping = true;
        std::string().swap(line);
      }
      if (!skipping) line.append(piece);
      if (ends) {
        if (!skipping) handle(str::trim(line));
        line.clear();
        skipping = false;
      }
    }
  }
  // A last line without a line feed still counts.
  if (!skipping && !line.empty()) handle(str::trim(line));

  std::map<int64_t, std::shared_ptr<ReplySlot>> waiting;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    waiting.swap(pending_);
  }
  for (auto& [id, slot] : waiting) slot->deliver({std::nullopt, ErrClosed});
}

void Conn::handle(std::string_view line) {
  if (line.empty()) return;
  json msg;
  try {
    msg = json::parse(line);
  } catch (const json::exception&) {
    return junk(line);
  }
  if (!msg.is_object()) return junk(line);
  const json* method = member(msg, "method");
  if (method && !method->is_string()) return junk(line);
  const json* id = member(msg, "id");
  const json* error = member(msg, "error");
  // A member of the wrong type makes the whole line unreadable, as for any undecodable line.
  if (error && !(error->is_object() && readable_error(*error))) return junk(line);
  const json* params = member(msg, "params");
  static const json kNull = nullptr;
  const json& p = params ? *params : kNull;

  if (method && !id) {
    if (on_notify_) on_notify_(method->get<std::string>(), p);
    return;
  }
  if (method && id) {
    // The answer carries the id back as the agent gave it, whatever its JSON type.
    auto done = std::make_shared<std::atomic<bool>>(false);
    Respond respond = [out = out_, done, rid = *id](const json& result, std::optional<RPCError> err) {
      if (done->exchange(true)) return;
      json answer = {{"id", rid}};
      if (err) {
        answer["error"] = err->to_json();
      } else {
        answer["result"] = result;
      }
      std::ignore = out->write(std::move(answer));
    };
    std::string name = method->get<std::string>();
    if (on_request_) {
      on_request_(*id, name, p, std::move(respond));
    } else {
      respond(nullptr, RPCError{kCodeMethodNotFound, "Method not found: " + name, nullptr});
    }
    return;
  }
  if (!id) return junk(line);

  // A response: only the integer ids this connection gave out can match.
  if (!id->is_number_integer()) return;
  if (id->is_number_unsigned() && id->get<uint64_t>() > uint64_t(INT64_MAX)) return;
  int64_t n = id->get<int64_t>();
  std::shared_ptr<ReplySlot> slot;
  {
    std::lock_guard lock(mu_);
    auto it = pending_.find(n);
    if (it == pending_.end()) return;
    slot = std::move(it->second);
    pending_.erase(it);
  }
  ReplySlot::Reply reply;
  if (error) {
    RPCError rpc;
    if (const json* c = member(*error, "code")) rpc.code = c->get<int64_t>();
    if (const json* m = member(*error, "message")) rpc.message = m->get<std::string>();
    if (const json* d = member(*error, "data")) rpc.data = *d;
    reply.err = rpc.error();
  } else if (auto r = msg.find("result"); r != msg.end()) {
    reply.result = *r;
  }
  slot->deliver(std::move(reply));
}

}  // namespace tolvo::acp
