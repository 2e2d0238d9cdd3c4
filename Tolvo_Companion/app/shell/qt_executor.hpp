#pragma once
// The executor on Qt's event loop: posted work runs on the thread of the object it was made on
// (the main thread).
#include <QObject>

#include "Tolvo_Companion/core/link/executor.hpp"

namespace tolvo::companion {

class QtExecutor : public Executor {
 public:
  QtExecutor();
  void post(std::function<void()> fn) override;
  void post_after(Clock::duration d, std::function<void()> fn) override;
  Clock::time_point now() const override { return Clock::now(); }

 private:
  QObject target_;
};

}  // namespace tolvo::companion
