#include "Tolvo_Companion/app/shell/qt_executor.hpp"

#include <QMetaObject>
#include <QTimer>

namespace tolvo::companion {

QtExecutor::QtExecutor() = default;

void QtExecutor::post(std::function<void()> fn) {
  QMetaObject::invokeMethod(&target_, [fn = std::move(fn)] { fn(); }, Qt::QueuedConnection);
}

void QtExecutor::post_after(Clock::duration d, std::function<void()> fn) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  // A timer belongs to its thread: start it on the target's.
  QMetaObject::invokeMethod(
      &target_,
      [this, ms, fn = std::move(fn)] { QTimer::singleShot(int(std::max<long long>(ms, 0)), &target_, fn); },
      Qt::QueuedConnection);
}

}  // namespace tolvo::companion
