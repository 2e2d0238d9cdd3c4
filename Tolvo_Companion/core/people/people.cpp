#include "Tolvo_Companion/core/people/people.hpp"

#include "Tolvo_Companion/core/link/local.hpp"
#include "Tolvo_Companion/core/people/words.hpp"

namespace tolvo::companion {

using nlohmann::json;

namespace {

constexpr const char* kOwnersKey = "ownerNotices.v1";

std::optional<int> status_of(const Call& c) { return c.answer ? std::optional<int>(c.status()) : std::nullopt; }

}  // namespace

People::People(Bridge& bridge, Defaults& defaults)
    : bridge_(bridge), defaults_(defaults), scope_(bridge.executor()) {
  if (auto bytes = defaults_.get(bridge_.bundle(), kOwnersKey); bytes && bytes->is_string())
    owners_seen_ = OwnerNotices::decode(bytes->get<std::string>());
  bridge_.set_people_step([this](std::optional<std::vector<CompanionPhone>> phones, std::function<bool()> current) {
    return take_status(std::move(phones), std::move(current));
  });
}

People::~People() { bridge_.set_people_step(nullptr); }

Task<void> People::take_status(std::optional<std::vector<CompanionPhone>> phones, std::function<bool()> current) {
  std::weak_ptr<int> alive = alive_;
  phones_listed_ = phones.has_value();
  auto guests = with_guests(phones.value_or(std::vector<CompanionPhone>{}));
  auto merged = co_await guests;
  if (alive.expired() || !current()) co_return;
  publish(&PeopleState::phones, std::move(merged));
  note_owners();
  auto joins = refresh_joins();
  co_await joins;
}

Task<void> People::refresh_joins() {
  std::weak_ptr<int> alive = alive_;
  auto t = bridge_.requests().call(std::string(JoinApprovals::path), std::nullopt, 4);
  Call c = co_await t;
  if (alive.expired()) co_return;
  JoinLists lists;
  if (c.ok())
    if (auto read = read_joins(c.answer->body)) lists = std::move(*read);
  publish(&PeopleState::joins, lists.pending);
  publish(&PeopleState::joined, lists.joined);
  joins_taken(state_.joins);
}

void People::show_joins() {
  if (!state_.joins.empty() && on_show_joins) on_show_joins();
}

Task<void> People::set_role(std::string id, bool owner) {
  if (state_.phone_busy || id.empty()) co_return;
  publish(&PeopleState::phone_busy, true);
  publish(&PeopleState::phone_note, std::string());
  auto t = bridge_.requests().call(std::string(PhoneWords::role_path), PhoneWords::role_body(id, owner), 8);
  Call c = co_await t;
  if (c.ok()) {
    if (owner) promoted_here_.insert(id);
  } else {
    publish(&PeopleState::phone_note,
            PhoneWords::role_unchanged(status_of(c), c.answer ? std::optional<std::string_view>(c.answer->body) : std::nullopt));
  }
  auto r = bridge_.refresh();
  co_await r;
  publish(&PeopleState::phone_busy, false);
}

Task<void> People::remove_phone(std::string id) {
  if (state_.phone_busy || id.empty()) co_return;
  publish(&PeopleState::phone_busy, true);
  publish(&PeopleState::phone_note, std::string());
  auto t = bridge_.requests().call("/companion/phone", json{{"id", id}}, 8);
  Call c = co_await t;
  if (c.status() == 204) {
    auto r = bridge_.refresh();
    co_await r;
  } else {
    // Nothing changed, so nothing is read again.
    publish(&PeopleState::phone_note, PhoneWords::not_removed(status_of(c)));
  }
  publish(&PeopleState::phone_busy, false);
}

Task<void> People::extend_guest(CompanionPhone phone, int days) {
  if (state_.phone_busy || phone.id.empty()) co_return;
  publish(&PeopleState::phone_busy, true);
  publish(&PeopleState::phone_note, std::string());
  auto end = GuestExtend::ends(phone.guest ? phone.guest->ends : std::nullopt, days, wall());
  auto t = bridge_.requests().call(std::string(GuestExtend::path), GuestExtend::body(phone.id, end), 8);
  Call c = co_await t;
  if (!c.ok()) publish(&PeopleState::phone_note, c.message().value_or("That guest's end date did not change."));
  auto r = bridge_.refresh();
  co_await r;
  publish(&PeopleState::phone_busy, false);
}

Task<std::vector<CompanionPhone>> People::with_guests(std::vector<CompanionPhone> phones) {
  if (!PhoneWords::needs_devices(phones)) co_return phones;
  // Touches nothing of the model after the read: it may run for a status after the model went.
  auto t = bridge_.requests().call(std::string(PhoneWords::devices_path), std::nullopt, 4);
  Call c = co_await t;
  if (!c.ok()) co_return phones;
  auto devices = PhoneWords::devices(c.answer->body);
  if (!devices) co_return phones;
  co_return PhoneWords::merge(phones, *devices);
}

void People::save_owners_seen() {
  auto bytes = owners_seen_.encode();
  if (!bytes.empty()) defaults_.set(bridge_.bundle(), kOwnersKey, bytes);
}

void People::note_owners() {
  auto look = owners_seen_.note(promoted_here_, phones_listed_ ? std::optional(state_.phones) : std::nullopt, wall());
  if (look.next != owners_seen_) {
    owners_seen_ = std::move(look.next);
    save_owners_seen();
  }
  publish(&PeopleState::owner_notices, std::move(look.notices));
}

void People::dismiss_owner_notices() {
  owners_seen_ = owners_seen_.dismiss(state_.owner_notices);
  save_owners_seen();
  publish(&PeopleState::owner_notices, std::vector<OwnerNotice>{});
}

Task<void> People::answer_join(JoinRequest request, bool approve) {
  if (state_.join_busy || request.id.empty() || !request.answerable()) co_return;
  publish(&PeopleState::join_busy, true);
  publish(&PeopleState::join_note, std::string());
  auto path = approve ? JoinApprovals::approve(request.id) : JoinApprovals::deny(request.id);
  auto t = bridge_.requests().call(path, JoinApprovals::body(request), 8);
  Call c = co_await t;
  publish(&PeopleState::join_note, JoinApprovals::note(status_of(c), c.answer ? std::string_view(c.answer->body) : "", approve));
  auto j = refresh_joins();
  co_await j;
  auto r = bridge_.refresh();
  co_await r;
  publish(&PeopleState::join_busy, false);
}

Task<std::optional<ScopeList>> People::scope() {
  auto t = bridge_.requests().call(std::string(ScopeList::path), std::nullopt, 15);
  Call c = co_await t;
  if (!c.ok()) co_return std::nullopt;
  co_return ScopeList::read(c.answer->body);
}

}  // namespace tolvo::companion
