#include "internal/relay/socket.hpp"

#include <atomic>
#include <mutex>
#include <optional>

#include "internal/relay/chan.hpp"

namespace tolvo::relay {

Error close_error(int code, std::string reason) {
  std::string text = fmt::format("relay: closed with {}", code);
  if (!reason.empty()) text += " " + reason;
  return Error::with_detail(std::move(text), CloseInfo{code, std::move(reason)});
}

const CloseInfo* close_of(const Error& err) { return err.detail<CloseInfo>(); }

namespace {

// What travels between the ends: a message, or a close frame.
struct Item {
  Message msg;
  std::optional<CloseInfo> close;
};

struct Wire {
  Chan<Item> q{1 << 16};
  std::atomic<bool> dropped{false};
};

class MemorySocket : public Socket {
 public:
  MemorySocket(std::shared_ptr<Wire> in, std::shared_ptr<Wire> out) : in_(std::move(in)), out_(std::move(out)) {}
  ~MemorySocket() override { drop(); }

  Result<Message> read(const Context& ctx) override {
    auto item = in_->q.pop(ctx);
    if (!item) {
      if (ctx.done()) return fail(*ctx.err());
      return fail("relay: connection dropped");
    }
    if (item->close) return fail(close_error(item->close->code, item->close->reason));
    if (item->msg.data.size() > limit_.load()) {
      drop();
      return fail(ErrTooLarge);
    }
    return std::move(item->msg);
  }
  Status send(const Context& ctx, bool binary, std::string_view data) override {
    if (ctx.done()) return fail(*ctx.err());
    if (closed_.load() || !out_->q.try_push(Item{Message{binary, std::string(data)}, std::nullopt})) {
      return fail("relay: connection closed");
    }
    return {};
  }
  void set_read_limit(size_t bytes) override { limit_ = bytes; }
  Status close(const Context&, int code, std::string_view reason) override {
    if (closed_.exchange(true)) return {};
    std::ignore = out_->q.try_push(Item{{}, CloseInfo{code, std::string(reason)}});  // a full wire drops it
    out_->q.close();
    return {};
  }
  void drop() override {
    closed_ = true;
    out_->q.close();
    in_->q.close();
  }

 private:
  std::shared_ptr<Wire> in_, out_;
  std::atomic<size_t> limit_{SIZE_MAX};
  std::atomic<bool> closed_{false};
};

}  // namespace

std::pair<std::shared_ptr<Socket>, std::shared_ptr<Socket>> memory_pair() {
  auto a = std::make_shared<Wire>();
  auto b = std::make_shared<Wire>();
  return {std::make_shared<MemorySocket>(a, b), std::make_shared<MemorySocket>(b, a)};
}

}  // namespace tolvo::relay
