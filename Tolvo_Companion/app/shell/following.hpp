#pragma once
// Keeps a follow of a core change signal for as long as its parent object lives: the follow
// ends when Qt deletes the parent's children, so a follower never outlives what it touches.
#include <QObject>

#include "Tolvo_Companion/core/link/changes.hpp"

namespace tolvo::companion {

class Following : public QObject {
 public:
  Following(Changes::Follow follow, QObject* parent) : QObject(parent), follow_(std::move(follow)) {}

 private:
  Changes::Follow follow_;
};

}  // namespace tolvo::companion
