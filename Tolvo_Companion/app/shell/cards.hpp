#pragma once
// The desk window's cards. An area registers its card once, at static initialisation:
//   static const bool registered = tolvo::companion::register_card({30, "Accounts", make_accounts});
// or, for a card made as AccountsCard(ctx, parent), register_card<AccountsCard>(30, "Accounts");
// and the desk shows every registered card in order.
#include <functional>
#include <string>
#include <vector>

class QClipboard;
class QWidget;

namespace tolvo::companion {

class Bridge;
class LidLogin;
class ScreenAccess;
class UpdateArea;
class People;
class Requests;
class Defaults;
class Opener;

// What a card gets from the app: the one bridge link, the people model, this Mac's switches,
// the screen access model and the update area on it, the request function (every call to the
// bridge goes through it), the clipboard, the settings store and the open-URL layer.
struct ShellContext {
  Bridge& bridge;
  People& people;
  LidLogin& lid_login;
  ScreenAccess& access;
  UpdateArea& updates;
  Requests& requests;
  QClipboard* clipboard;
  Defaults& defaults;
  Opener& opener;
};

struct Card {
  int order = 0;
  std::string name;
  std::function<QWidget*(ShellContext&, QWidget* parent)> make;
};

// A card the desk tells of each change of the bridge's published state; every card that shows
// or reads the bridge's state follows it this way.
class DeskCard {
 public:
  virtual ~DeskCard() = default;
  virtual void bridge_changed() = 0;
};

bool register_card(Card card);
// Registers a card made as C(ctx, parent).
template <class C>
bool register_card(int order, std::string name) {
  return register_card(
      {order, std::move(name), [](ShellContext& ctx, QWidget* parent) -> QWidget* { return new C(ctx, parent); }});
}
// Registered cards by order (then name).
std::vector<Card> registered_cards();

}  // namespace tolvo::companion
