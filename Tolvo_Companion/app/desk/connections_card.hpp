#pragma once
// The connections card: the tunnel and the address phones reach this computer at.
#include <QMessageBox>
#include <QPointer>
#include <cstdint>
#include <QWidget>
#include <memory>
#include <optional>
#include <string>

#include "Tolvo_Companion/app/shell/cards.hpp"
#include "Tolvo_Companion/core/desk/connections.hpp"

class QHideEvent;
class QShowEvent;

namespace tolvo::companion {

class ConnectionsCard : public QWidget, public DeskCard {
 public:
  ConnectionsCard(ShellContext& ctx, QWidget* parent);
  ~ConnectionsCard() override;
  void bridge_changed() override;
  Tunnel& tunnel() { return tunnel_; }
  QMessageBox* alert() const { return alert_; }

 protected:
  void showEvent(QShowEvent*) override;
  void hideEvent(QHideEvent*) override;

 private:
  struct Parts;
  void show_state();
  void poll();
  void save();
  void ask_remove();
  ShellContext& ctx_;
  Tunnel tunnel_;
  bool edited_ = false;
  bool polling_ = false;
  uint64_t round_ = 0;  // a new round of reads ends the one before
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  QPointer<QMessageBox> alert_;
  std::unique_ptr<Parts> parts_;
};

}  // namespace tolvo::companion
