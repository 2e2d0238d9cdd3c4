#include "Tolvo_Companion/core/people/owner_setup_model.hpp"

#include "Tolvo_Companion/core/link/local.hpp"
#include "Tolvo_Companion/core/people/invites.hpp"

namespace tolvo::companion {

using Kind = OwnerSetupStep::Kind;
using Phase = OwnerSetupPhase::Kind;

Time wall_now() { return std::chrono::system_clock::now(); }

OwnerSetupModel::OwnerSetupModel(Requests& requests, PictureCheck decodes, WallClock wall)
    : requests_(requests), decodes_(std::move(decodes)), wall_(std::move(wall)), scope_(requests.executor()) {
  std::tie(flow_, first_) = OwnerSetupFlow::start();
}

void OwnerSetupModel::begin() { perform(first_); }

void OwnerSetupModel::close() {
  picture_.reset();
  auto s = flow_.close();
  changed();
  perform(s);
}

void OwnerSetupModel::again() {
  auto s = flow_.again();
  changed();
  perform(s);
}

void OwnerSetupModel::changed() {
  if (on_change_) on_change_();
}

void OwnerSetupModel::perform(OwnerSetupStep s) {
  if (!flow_.shows_code() && picture_) {
    picture_.reset();
    changed();
  }
  if (s.kind == Kind::nothing) return;
  scope_.spawn(run(s));
}

Task<OwnerSetupAnswer> OwnerSetupModel::post(std::string_view path) {
  auto a = co_await requests_.send(LocalRequest::make(path, nlohmann::json::object(), 8));
  if (!a) co_return OwnerSetupAnswer::none();
  co_return OwnerSetupAnswer::read(a->status, a->body);
}

Task<void> OwnerSetupModel::run(OwnerSetupStep s) {
  auto& ex = requests_.executor();
  auto delay = std::chrono::duration_cast<Executor::Clock::duration>(std::chrono::duration<double>(s.after));
  OwnerSetupStep next;
  switch (s.kind) {
    case Kind::make: {
      auto a = co_await post(OwnerSetupPaths::setup);
      next = flow_.made(a, wall_());
      break;
    }
    case Kind::read_code: {
      auto a = co_await requests_.send(LocalRequest::make(OwnerSetupPaths::code, std::nullopt, 8));
      OwnerSetupAnswer answer;
      bool pic = false;
      if (a && a->status == 200 && PhoneInvite::is_png(a->body)) {
        answer.status = 200;
        pic = decodes_(a->body);
      } else if (a) {
        answer = OwnerSetupAnswer::read(a->status, a->body);
      }
      next = flow_.code_read(answer, pic);
      if (flow_.shows_code()) picture_ = std::move(a->body);
      break;
    }
    case Kind::check: {
      co_await sleep_for(ex, delay);
      auto a = co_await requests_.send(LocalRequest::make(OwnerSetupPaths::setup, std::nullopt, 2));
      std::optional<OwnerSetupStatus> status;
      if (a && a->status == 200) status = OwnerSetupStatus::read(a->body);
      next = flow_.checked(status, wall_());
      break;
    }
    case Kind::end: {
      co_await sleep_for(ex, delay);
      auto a = co_await post(OwnerSetupPaths::cancel);
      next = flow_.ended(a, wall_());
      break;
    }
    case Kind::close:
      co_await sleep_for(ex, delay);
      // Posted, so that a window dropping this model does so after the task has ended.
      ex.post(on_close_);
      co_return;
    case Kind::nothing:
      co_return;
  }
  changed();
  perform(next);
}

std::shared_ptr<bool> OwnerSetupQuit::send(Requests& requests) {
  auto done = std::make_shared<bool>(false);
  requests.send(LocalRequest::make(OwnerSetupPaths::cancel, nlohmann::json::object(), 1),
                [done](Answer) { *done = true; });
  return done;
}

Task<bool> owner_setup_may_show(Requests& requests) {
  auto a = co_await requests.send(LocalRequest::make(OwnerSetupPaths::setup, std::nullopt, 4));
  if (!a || a->status != 200) co_return false;
  auto s = OwnerSetupStatus::read(a->body);
  co_return s && s->available;
}

void OwnerSetupCheck::set_ready(bool ready) {
  if (ready_ == ready) return;
  ready_ = ready;
  // Ending the scope drops the loop of the earlier readiness, whatever it waits on.
  scope_ = std::make_unique<Scope>(requests_.executor());
  scope_->spawn(loop(ready));
}

void OwnerSetupCheck::set(bool v) {
  if (available_ == v) return;
  available_ = v;
  if (on_change_) on_change_();
}

Task<void> OwnerSetupCheck::loop(bool ready) {
  for (;;) {
    if (!ready)
      set(false);
    else
      set(co_await owner_setup_may_show(requests_));
    co_await sleep_for(requests_.executor(), every);
  }
}

OwnerSetupView OwnerSetupView::of(const OwnerSetupFlow& flow, bool has_picture, std::string_view locale,
                                  const Calendar& calendar) {
  using W = OwnerSetupWords;
  OwnerSetupView v;
  v.title = W::title;
  auto line = [](std::string_view t, Ink ink) { return Line{std::string(t), ink}; };
  const auto& p = flow.phase;
  switch (p.kind) {
    case Phase::making:
    case Phase::reading:
      v.before.push_back(line(W::making, Ink::dim));
      break;
    case Phase::showing:
      v.before.push_back(line(W::scan, Ink::ink));
      v.picture = has_picture;
      v.after.push_back(line(W::until(p.expires, locale, calendar), Ink::dim));
      v.after.push_back(line(W::once, Ink::dim));
      break;
    case Phase::problem:
      v.before.push_back(line(W::problem(p.problem), Ink::accent));
      if (p.problem.retries()) v.buttons.push_back({std::string(W::try_again), Key::none, Action::again});
      break;
    case Phase::ending:
      v.before.push_back(p.tries == 0 ? line(W::ending, Ink::dim) : line(W::still_live, Ink::accent));
      break;
    case Phase::over:
      v.before.push_back(line(W::over, Ink::ink));
      v.buttons.push_back({std::string(W::new_code), Key::default_action, Action::again});
      break;
    case Phase::added:
      v.before.push_back(line(W::added, Ink::ink));
      break;
    case Phase::closed:
      break;
  }
  if (p.kind != Phase::ending && p.kind != Phase::closed)
    v.buttons.push_back({std::string(W::close), Key::cancel_action, Action::close});
  return v;
}

}  // namespace tolvo::companion
