#include "Tolvo_Companion/core/remotes/views.hpp"

#include "Tolvo_Companion/core/text/graphemes.hpp"

namespace tolvo::companion {

namespace {
bool blank(std::string_view s) { return trim_blank(s).empty(); }
}  // namespace

namespace RemoteTexts {

std::string port_help(std::string_view proto) {
  std::string upper(proto);
  for (auto& c : upper)
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  return "Empty uses " + std::to_string(RemoteForm::default_port(proto)) + ", the usual port for " + upper + ".";
}

std::string vnc_reached(const RemoteFound& f) {
  std::string name = f.name && !f.name->empty() ? *f.name : "it";
  return "Reached " + name + ", " + std::to_string(f.w.value_or(0)) + "\u00d7" + std::to_string(f.h.value_or(0)) +
         (f.security == "vnc" ? ", signed in with its password" : ", with no password") + ".";
}

}  // namespace RemoteTexts

RemotesCardView remotes_card(const RemotesState& s) {
  RemotesCardView v;
  for (const auto& r : s.list) v.rows.push_back({r.id, r.name, r.line(), !s.busy});
  return v;
}

bool AddRemote::ready() const { return !blank(form_.host) && (form_.proto == "vnc" || !blank(form_.user)); }

bool AddRemote::tested() const {
  const auto& f = remotes_.state().found;
  if (!f || !f->ok) return false;
  return form_.proto == "vnc" || (!form_.fingerprint.empty() && f->confirm != true);
}

AddRemoteView AddRemote::view() const {
  const RemotesState& s = remotes_.state();
  AddRemoteView v;
  v.rdp = form_.proto == "rdp";
  v.port_placeholder = std::to_string(RemoteForm::default_port(form_.proto));
  v.port_help = RemoteTexts::port_help(form_.proto);
  v.password_placeholder = form_.proto == "vnc" ? std::string(RemoteTexts::password_placeholder) : "";
  v.protocol_note = std::string(v.rdp ? RemoteTexts::rdp_note : RemoteTexts::vnc_note);
  if (s.found && s.found->ok) {
    if (v.rdp && s.found->confirm == true && s.found->fingerprint) {
      v.result = AddRemoteView::Result::certificate;
      v.fingerprint = *s.found->fingerprint;
    } else if (!v.rdp) {
      v.result = AddRemoteView::Result::vnc;
      v.reached = RemoteTexts::vnc_reached(*s.found);
    } else {
      v.result = AddRemoteView::Result::rdp;
      v.reached = std::string(RemoteTexts::rdp_reached);
    }
  }
  v.trust_enabled = !s.busy;
  v.note = s.note;
  v.spinner = s.busy;
  v.test_enabled = !s.busy && ready();
  bool t = tested();
  v.add_enabled = !s.busy && t;
  v.add_help = std::string(t ? RemoteTexts::add_ready_help : RemoteTexts::add_first_help);
  return v;
}

void AddRemote::address_edit(std::string& field, std::string v) {
  field = std::move(v);
  form_.fingerprint.clear();
  remotes_.clear_found();
}

void AddRemote::test() { remotes_.spawn(remotes_.test(form_)); }

void AddRemote::trust() {
  const auto& f = remotes_.state().found;
  if (!f || !f->fingerprint) return;
  form_.fingerprint = *f->fingerprint;
  test();
}

namespace {
Task<void> add_then(Task<bool> add, std::weak_ptr<bool> alive, std::function<void()> done) {
  bool kept = co_await add;
  if (kept && alive.lock()) done();
}
}  // namespace

void AddRemote::add(std::function<void()> done) {
  std::weak_ptr<bool> alive = alive_;
  remotes_.spawn(add_then(remotes_.add(form_), alive, [this, done = std::move(done)] {
    form_.password.clear();
    if (done) done();
  }));
}

void AddRemote::close(const std::function<void()>& done) {
  form_.password.clear();
  if (done) done();
}

}  // namespace tolvo::companion
