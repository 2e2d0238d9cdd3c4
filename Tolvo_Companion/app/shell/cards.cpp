#include "Tolvo_Companion/app/shell/cards.hpp"

#include <algorithm>

namespace tolvo::companion {

namespace {
// A function-local list: registrations run during static initialisation, in any order.
std::vector<Card>& list() {
  static std::vector<Card> cards;
  return cards;
}
}  // namespace

bool register_card(Card card) {
  list().push_back(std::move(card));
  return true;
}

std::vector<Card> registered_cards() {
  auto out = list();
  std::stable_sort(out.begin(), out.end(),
                   [](const Card& a, const Card& b) { return a.order != b.order ? a.order < b.order : a.name < b.name; });
  return out;
}

}  // namespace tolvo::companion
