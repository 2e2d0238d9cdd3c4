#pragma once
// What the remote desktops card and its add sheet show, as records the views draw and tests
// read without a display, and the add sheet's own logic: the form it edits, the resets an
// address edit makes, and when a test and an add may start.
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Tolvo_Companion/core/remotes/model.hpp"

namespace tolvo::companion {

namespace RemoteTexts {
inline constexpr std::string_view card_title = "Remote desktops";
inline constexpr std::string_view card_intro =
    "Another computer's screen over VNC or RDP, such as a Linux box, a Windows PC or a Mac with Screen Sharing. Your "
    "phone opens it through this Mac, in the same viewer as this Mac's screen.";
inline constexpr std::string_view add_label = "Add a remote desktop\u2026";
inline constexpr std::string_view add_help =
    "Add a computer's screen by its address, over VNC or RDP. Only your phone, as this Mac's owner, sees it.";
inline constexpr std::string_view remove_label = "Remove";
inline constexpr std::string_view remove_help =
    "Forgets this desktop here and deletes its password from the keychain. Your phone stops listing it.";
inline constexpr std::string_view remove_title = "Remove this remote desktop?";
inline constexpr std::string_view remove_message =
    "Anyone watching it is disconnected, and its password leaves this Mac's keychain.";

inline constexpr std::string_view sheet_title = "Add a remote desktop";
inline constexpr int sheet_width = 520;
inline constexpr std::string_view protocol_help =
    "VNC: most Linux desktops, Raspberry Pi, and a Mac's Screen Sharing with a VNC password. RDP: Windows, and Linux "
    "with xrdp.";
inline constexpr std::string_view name_placeholder = "Optional, such as Office PC";
inline constexpr std::string_view name_help = "What your phone calls it. Empty uses its address.";
inline constexpr std::string_view host_placeholder = "office-pc.local or 192.168.1.20";
inline constexpr std::string_view host_help = "The computer's host name or IP address, as this Mac reaches it.";
inline constexpr std::string_view user_help = "The account to sign in as on the RDP server.";
inline constexpr std::string_view domain_placeholder = "Optional";
inline constexpr std::string_view domain_help = "A Windows domain, if the account is in one.";
inline constexpr std::string_view password_placeholder = "Empty if it asks for none";
inline constexpr std::string_view password_help =
    "Kept in this Mac's keychain, and used only to sign in. VNC passwords use their first 8 characters.";
inline constexpr std::string_view rdp_note =
    "RDP runs through a container of the sandbox image, with FreeRDP, so this Mac needs sandboxes set up. The first "
    "test can take a minute.";
inline constexpr std::string_view vnc_note =
    "VNC is not encrypted, so it reaches only computers on this Mac's own network or a VPN such as Tailscale. Its "
    "password is kept in this Mac's keychain. A Mac's Screen Sharing needs \"VNC viewers may control the screen with "
    "password\" turned on.";
inline constexpr std::string_view check_title = "Check the server's certificate:";
inline constexpr std::string_view check_help =
    "On Windows, the Remote Desktop certificate's SHA-256 thumbprint in certlm.msc, under Remote Desktop, should "
    "match. Trust it only if it does.";
inline constexpr std::string_view trust_label = "Trust this certificate";
inline constexpr std::string_view trust_help =
    "Signs in with your password over this certificate only, to check it. Later connections refuse any other "
    "certificate.";
inline constexpr std::string_view rdp_reached = "Reached it, with the certificate you trusted.";
inline constexpr std::string_view test_help = "Reaches the desktop and signs in, without keeping anything.";
inline constexpr std::string_view add_ready_help =
    "Keeps it here, its password in the keychain, and lists it on your phone.";
inline constexpr std::string_view add_first_help = "Test it first, and for RDP trust its certificate.";

// "Empty uses 5900, the usual port for VNC."
std::string port_help(std::string_view proto);
// "Reached it, 1920×1080, with no password."
std::string vnc_reached(const RemoteFound& found);
}  // namespace RemoteTexts

struct RemoteRowView {
  std::string id, name, line;
  bool remove_enabled = false;
};

struct RemotesCardView {
  std::vector<RemoteRowView> rows{};  // none: the list part is left out
};
RemotesCardView remotes_card(const RemotesState& s);

struct AddRemoteView {
  bool rdp = false;  // the User and Domain rows show
  std::string port_placeholder, port_help, password_placeholder, protocol_note;
  enum class Result { none, certificate, vnc, rdp };
  Result result = Result::none;
  std::string fingerprint;  // the certificate to check
  std::string reached;      // the VNC or RDP line
  bool trust_enabled = false;
  std::string note;
  bool spinner = false;
  bool test_enabled = false, add_enabled = false;
  std::string add_help;
};

// The add sheet's state and actions. Its test and add run in the model's scope, so they land
// in the model after the sheet has closed; the add's closing step runs only while the sheet
// is there.
class AddRemote {
 public:
  explicit AddRemote(Remotes& remotes) : remotes_(remotes) {}

  // When the sheet is shown: no earlier test's answer stands.
  void shown() { remotes_.clear_found(); }
  const RemoteForm& form() const { return form_; }
  // An edit of the protocol, host or port, even back to the old value, clears the trusted
  // certificate and the test's answer; the other fields reset nothing.
  void set_proto(std::string v) { address_edit(form_.proto, std::move(v)); }
  void set_host(std::string v) { address_edit(form_.host, std::move(v)); }
  void set_port(std::string v) { address_edit(form_.port, std::move(v)); }
  void set_name(std::string v) { form_.name = std::move(v); }
  void set_user(std::string v) { form_.user = std::move(v); }
  void set_domain(std::string v) { form_.domain = std::move(v); }
  void set_password(std::string v) { form_.password = std::move(v); }

  // A test may start: a host, and for anything but VNC a user too.
  bool ready() const;
  // The desktop may be added: a good test, and for RDP one over a trusted certificate.
  bool tested() const;
  AddRemoteView view() const;

  void test();
  // Trusts the certificate the last test read and tests again over it alone.
  void trust();
  // done runs after the bridge kept it (the list read again), with the password cleared.
  void add(std::function<void()> done);
  void close(const std::function<void()>& done);

 private:
  void address_edit(std::string& field, std::string v);
  Remotes& remotes_;
  RemoteForm form_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace tolvo::companion
