#pragma once
// One page of a headless Chromium a test owns, driven over its DevTools protocol.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/base/error.hpp"
#include "lib/net/websocket.hpp"
#include "lib/proc/proc.hpp"

namespace tolvo::test {

class Browser {
 public:
  // Starts Chromium on a fresh profile folder, with these switches besides the usual ones,
  // and connects to its first page.
  static Result<std::unique_ptr<Browser>> start(const std::filesystem::path& profile,
                                                const std::vector<std::string>& switches = {});

  // One command; events read on the way are noted.
  Result<nlohmann::json> send(const std::string& method, nlohmann::json params = nlohmann::json::object());
  // The value of an expression in the page (null when it threw or was no JSON value).
  nlohmann::json eval(const std::string& expr);
  // As eval, waiting for a promise the expression gives.
  nlohmann::json await(const std::string& expr);
  // Waits until an expression is true in the page.
  bool until(const std::string& expr, std::chrono::milliseconds wait = std::chrono::seconds(10));
  // The page's size in CSS pixels; below 700 wide it also counts as a phone (touch, mobile).
  Status viewport(int width, int height);
  // The page as a PNG file.
  Status screenshot(const std::filesystem::path& file);
  // Opens an address and waits for its load event.
  Status open(const std::string& url);

  const std::vector<std::string>& dialogs() const { return dialogs_; }
  // Uncaught script errors of the page, as text.
  const std::vector<std::string>& errors() const { return errors_; }

 private:
  Browser() = default;
  void note(const nlohmann::json& event);
  int port_ = 0;
  std::optional<proc::Child> child_;  // destroying it ends the browser's group
  std::unique_ptr<net::WebSocket> ws_;
  int next_ = 0;
  bool loaded_ = false;
  std::vector<std::string> dialogs_;
  std::vector<std::string> errors_;
};

// A text as a JavaScript string literal.
std::string quoted(const std::string& s);

}  // namespace tolvo::test
