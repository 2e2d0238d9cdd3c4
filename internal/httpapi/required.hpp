#pragma once
// A hook the serve wiring must set, marked where a Deps struct declares it:
//
//   Required<std::function<std::string(const Context&)>, "pelk_now"> pelk_now{};
//
// It is the hook itself (called, tested and assigned as before); the mark only lets the
// start-up check (Groups::check) find it unset and refuse to start, naming its group and the
// hook, so a hook added and never wired fails the first start instead of a user's call. A hook
// whose feature may be absent (a test seam, a host's missing part) stays a plain one.
#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/pfr.hpp>

namespace tolvo::httpapi {

// A hook's name as a template argument, so that it survives copies and designated
// initialisers.
template <std::size_t N>
struct HookName {
  char text[N]{};
  constexpr HookName(const char (&s)[N]) { std::copy_n(s, N, text); }
  constexpr std::string_view view() const { return {text, N - 1}; }
};

template <class F, HookName Name>
class Required : public F {
 public:
  using F::F;
  using F::operator=;
  Required() = default;
  Required(F f) : F(std::move(f)) {}
  using Hook = F;
  // A plain hook made from this one must stay unset when this one is: its converting
  // constructor would wrap this object whole (and then count as set) if it could call it
  // through a plain reference, so calls go through a const one.
  template <class... A>
  void operator()(A&&...) & = delete;
  using F::operator();
  static constexpr std::string_view hook_name() { return Name.view(); }
};

template <class T>
struct IsRequired : std::false_type {};
template <class F, HookName N>
struct IsRequired<Required<F, N>> : std::true_type {};

// A Deps struct or a nested part of one (the accounts' thread moves) whose fields the check
// reads: a struct of its own that says so with `static constexpr bool kHooks = true;`.
template <class T>
concept HookSet = requires {
  requires T::kHooks;
};

// The names of the required hooks of deps that are unset, in declaration order, nested
// hook sets included.
template <class D>
void unset_hooks(const D& deps, std::vector<std::string>& out) {
  boost::pfr::for_each_field(deps, [&out](const auto& field) {
    using T = std::remove_cvref_t<decltype(field)>;
    if constexpr (IsRequired<T>::value) {
      if (!static_cast<bool>(field)) out.emplace_back(T::hook_name());
    } else if constexpr (HookSet<T>) {
      unset_hooks(field, out);
    }
  });
}
template <class D>
std::vector<std::string> unset_hooks(const D& deps) {
  std::vector<std::string> out;
  unset_hooks(deps, out);
  return out;
}

// Every required hook of D, as the check names them.
template <class D>
std::vector<std::string> required_hooks() {
  return unset_hooks(D{});
}

}  // namespace tolvo::httpapi
