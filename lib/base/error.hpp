#pragma once
// Failures as values: a message, an identity for sentinels, and an optional wrapped cause.
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <typeinfo>
#include <tuple>
#include <utility>

#include <fmt/format.h>

namespace tolvo {

class Error {
 public:
  Error() : Error(std::string("error")) {}
  explicit Error(std::string message);

  template <class... A>
  static Error format(fmt::format_string<A...> f, A&&... args) {
    return Error(fmt::format(f, std::forward<A>(args)...));
  }

  // A sentinel: an error whose identity is compared with is(); copies share it.
  static Error sentinel(std::string message) { return Error(std::move(message)); }

  // "prefix: cause" whose chain holds cause, like %w.
  static Error wrap(std::string prefix, const Error& cause);
  template <class... A>
  static Error wrapf(const Error& cause, fmt::format_string<A...> f, A&&... args) {
    return wrap(fmt::format(f, std::forward<A>(args)...), cause);
  }
  // Keeps cause's chain under a whole new text (no "prefix: " joining).
  static Error with_text(std::string text, const Error& cause);

  const std::string& message() const { return node_->message; }
  const char* what() const { return node_->message.c_str(); }

  // True when this error or any error it wraps is target (same identity).
  bool is(const Error& target) const;
  // The wrapped cause, or nullptr.
  std::shared_ptr<const Error> cause() const;

  // Same identity, not merely the same text.
  bool same(const Error& other) const { return node_ == other.node_; }

  // An error that carries a typed value, found again through any wrapping with detail<T>()
  // (what a Go error type found by errors.As is).
  template <class T>
  static Error with_detail(std::string message, T value) {
    auto n = std::make_shared<Node>();
    n->message = std::move(message);
    n->detail = std::make_shared<const T>(std::move(value));
    n->detail_type = &typeid(T);
    return Error(std::shared_ptr<const Node>(std::move(n)));
  }
  // The value of type T carried by this error or the nearest one it wraps, or nullptr.
  template <class T>
  const T* detail() const {
    for (const Node* n = node_.get(); n != nullptr; n = n->cause.get()) {
      if (n->detail_type != nullptr && *n->detail_type == typeid(T)) {
        return static_cast<const T*>(n->detail.get());
      }
    }
    return nullptr;
  }

 private:
  struct Node {
    std::string message;
    std::shared_ptr<const Node> cause;
    std::shared_ptr<const void> detail = nullptr;
    const std::type_info* detail_type = nullptr;
  };
  explicit Error(std::shared_ptr<const Node> n) : node_(std::move(n)) {}
  std::shared_ptr<const Node> node_;
};

// A value or the failure that stands in its place. Dropping one unread is a compile warning
// (an error under -Werror=unused-result); ignore one on purpose with `std::ignore = f();`.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using Base = std::expected<T, Error>;
  using Base::Base;
  Result() = default;
  Result(const Base& b) : Base(b) {}
  Result(Base&& b) : Base(std::move(b)) {}
};
using Status = Result<void>;

inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> fail(std::string message) { return std::unexpected<Error>(Error(std::move(message))); }
template <class... A>
std::unexpected<Error> failf(fmt::format_string<A...> f, A&&... args) {
  return std::unexpected<Error>(Error(fmt::format(f, std::forward<A>(args)...)));
}
inline std::unexpected<Error> fail_wrap(std::string prefix, const Error& cause) {
  return std::unexpected<Error>(Error::wrap(std::move(prefix), cause));
}

}  // namespace tolvo

// Passing a failure up. Each evaluates expr once; in a function returning any Result or Status:
//   auto v = TRY(parse(x));                 the value, or return the error
//   TRY_STATUS(save(x));                    a Status: return the error when it failed
//   auto v = TRY_WRAP(parse(x), "conf");    as TRY, the error wrapped as "conf: <cause>"
// (GCC statement expressions: the value is moved out before the temporary ends.)
#define TRY(expr)                                                             \
  ({                                                                          \
    auto tolvo_try_ = (expr);                                                 \
    if (!tolvo_try_) return ::tolvo::fail(std::move(tolvo_try_).error());     \
    std::move(tolvo_try_).value();                                            \
  })
#define TRY_STATUS(expr)                                                      \
  do {                                                                        \
    auto tolvo_try_ = (expr);                                                 \
    if (!tolvo_try_) return ::tolvo::fail(std::move(tolvo_try_).error());     \
  } while (0)
#define TRY_WRAP(expr, prefix)                                                \
  ({                                                                          \
    auto tolvo_try_ = (expr);                                                 \
    if (!tolvo_try_) return ::tolvo::fail_wrap((prefix), tolvo_try_.error()); \
    std::move(tolvo_try_).value();                                            \
  })

template <>
struct fmt::formatter<tolvo::Error> : fmt::formatter<std::string_view> {
  auto format(const tolvo::Error& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
