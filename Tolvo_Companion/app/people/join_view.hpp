#pragma once
// The join window: the owner approves or denies a phone that asks to join.
#include <QDialog>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Tolvo_Companion/core/people/join_window.hpp"
#include "Tolvo_Companion/core/theme/theme.hpp"

class QVBoxLayout;

namespace tolvo::companion {

// The one "Join request" window: made on first show, only hidden afterwards.
class JoinView : public QWidget {
  Q_OBJECT
 public:
  struct Source {
    std::vector<JoinRequest> joins;
    std::string mac;
    bool busy = false;
    std::string note;
    bool operator==(const Source&) const = default;
  };
  // answer(request, approve) sends the owner's answer through the bridge link; theme gives the
  // owner's theme at each drawing (the standard one without it), whose dark values the window
  // always takes.
  JoinView(People& people, std::function<void(const JoinRequest&, bool)> answer, QWidget* parent = nullptr,
           std::function<InkSet()> theme = {});
  void set_answer(std::function<void(const JoinRequest&, bool)> answer) { answer_ = std::move(answer); }
  // The published requests, busy mark and note, after each change; the same again draws
  // nothing.
  void set(Source s);
  // Brings the window forward, centred the first time.
  void present();
  JoinApproval& approval() { return approval_; }

 protected:
  void closeEvent(QCloseEvent* e) override;
  // Return presses the default button (Deny, when one request is listed).
  void keyPressEvent(QKeyEvent* e) override;

 private:
  void redraw();
  JoinApproval approval_;
  std::function<void(const JoinRequest&, bool)> answer_;
  std::function<InkSet()> theme_;
  Source source_;
  QVBoxLayout* body_ = nullptr;
  QWidget* content_ = nullptr;
  bool placed_ = false;
};

}  // namespace tolvo::companion
