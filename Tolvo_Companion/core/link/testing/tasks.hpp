#pragma once
// Runs a model's task to its end in a test: spawned in the model's own scope, the executor
// driven by the test's wait (which returns whether the condition came true).
#include <optional>
#include <utility>

#include <gtest/gtest.h>

#include "Tolvo_Companion/core/link/task.hpp"

namespace tolvo::companion::testing {

template <class T, class Owner, class Wait>
T finish_on(Owner& owner, Task<T> t, Wait&& wait) {
  std::optional<T> out;
  owner.spawn([](Task<T> t, std::optional<T>& out) -> Task<void> {
    T v = co_await t;
    out = std::move(v);
  }(std::move(t), out));
  EXPECT_TRUE(wait([&] { return out.has_value(); }));
  return std::move(*out);
}

template <class Owner, class Wait>
void finish_on(Owner& owner, Task<void> t, Wait&& wait) {
  finish_on(owner, [](Task<void> t) -> Task<bool> {
    co_await t;
    co_return true;
  }(std::move(t)), std::forward<Wait>(wait));
}

}  // namespace tolvo::companion::testing
