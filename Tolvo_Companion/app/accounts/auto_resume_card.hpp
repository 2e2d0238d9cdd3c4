#pragma once
// The auto-resume card: whether threads that hit a limit resume by themselves.
#include <QVBoxLayout>
#include <QWidget>
#include <memory>

#include "Tolvo_Companion/app/shell/cards.hpp"
#include "Tolvo_Companion/core/accounts/auto_resume_model.hpp"

namespace tolvo::companion {

class AutoResumeCard : public QWidget, public DeskCard {
 public:
  AutoResumeCard(ShellContext& ctx, QWidget* parent);
  void bridge_changed() override;
  AutoResumeModel& model() { return *model_; }
  void rebuild();

 protected:
  void showEvent(QShowEvent* e) override;

 private:
  ShellContext& ctx_;
  std::unique_ptr<AutoResumeModel> model_;
  bool shown_ = false;
  bool ready_ = false;
  QVBoxLayout* body_;
};

}  // namespace tolvo::companion
