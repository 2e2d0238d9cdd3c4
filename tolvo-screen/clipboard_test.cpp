// The clipboard shared with the phone, against xclip as the display's other program: its own
// writes and secrets stay home, long texts are cut, large ones that come in pieces too.
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <cstring>

#include "lib/base/strings.hpp"
#include "lib/testing/testing.hpp"
#include "tolvo-screen/tests/support.hpp"

namespace tolvo::helper::test {
namespace {

// A program that owns the clipboard with text and marks it the way password managers do.
class SecretOwner {
 public:
  SecretOwner(const std::string& display, std::string text) : text_(std::move(text)) {
    c_ = xcb_connect(display.c_str(), nullptr);
    auto* s = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
    w_ = xcb_generate_id(c_);
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, w_, s->root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                      XCB_COPY_FROM_PARENT, 0, nullptr);
    clipboard_ = atom("CLIPBOARD");
    targets_ = atom("TARGETS");
    utf8_ = atom("UTF8_STRING");
    hint_ = atom("x-kde-passwordManagerHint");
    xcb_set_selection_owner(c_, w_, clipboard_, XCB_CURRENT_TIME);
    xcb_flush(c_);
    thread_ = std::jthread([this](std::stop_token st) { serve(st); });
  }
  ~SecretOwner() {
    thread_.request_stop();
    thread_.join();
    xcb_disconnect(c_);
  }
  int served() const { return served_; }

 private:
  xcb_atom_t atom(const char* n) {
    auto* r = xcb_intern_atom_reply(c_, xcb_intern_atom(c_, 0, static_cast<uint16_t>(std::strlen(n)), n), nullptr);
    xcb_atom_t a = r->atom;
    std::free(r);
    return a;
  }
  void serve(std::stop_token st) {
    while (!st.stop_requested()) {
      auto* ev = xcb_poll_for_event(c_);
      if (ev == nullptr) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      if ((ev->response_type & 0x7F) == XCB_SELECTION_REQUEST) {
        auto* r = reinterpret_cast<xcb_selection_request_event_t*>(ev);
        if (r->target == targets_) {
          const xcb_atom_t list[] = {targets_, utf8_, hint_};
          xcb_change_property(c_, XCB_PROP_MODE_REPLACE, r->requestor, r->property, XCB_ATOM_ATOM, 32, 3, list);
        } else {
          xcb_change_property(c_, XCB_PROP_MODE_REPLACE, r->requestor, r->property, utf8_, 8,
                              static_cast<uint32_t>(text_.size()), text_.data());
        }
        const xcb_selection_notify_event_t n{XCB_SELECTION_NOTIFY, 0, 0, r->time, r->requestor, r->selection,
                                             r->target, r->property};
        xcb_send_event(c_, 0, r->requestor, 0, reinterpret_cast<const char*>(&n));
        xcb_flush(c_);
        ++served_;
      }
      std::free(ev);
    }
  }
  std::string text_;
  xcb_connection_t* c_;
  xcb_window_t w_;
  xcb_atom_t clipboard_, targets_, utf8_, hint_;
  std::atomic<int> served_{0};
  std::jthread thread_;
};

class HelperClipboard : public XSuite {
 protected:
  void SetUp() override {
    XSuite::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    helper_ = std::make_unique<Helper>(std::vector<std::string>{"stream"}, std::vector<std::string>{x_->env()});
    helper_->send(R"({"t":"start","maxw":320})");
    ASSERT_GE(helper_->wait_kind('V'), 0);
    helper_->send(R"({"t":"clipsync","on":true})");
  }
  // xclip copies text of the given type and serves it until the test ends.
  void copy(const std::string& text, const std::string& type = "UTF8_STRING") {
    auto c = proc::Child::start({.argv = {"xclip", "-selection", "clipboard", "-t", type, "-quiet"},
                                 .env = {x_->env()}, .in = proc::Stdio::Pipe, .out = proc::Stdio::Null,
                                 .err = proc::Stdio::Null});
    ASSERT_TRUE(c);
    std::ignore = proc::write_no_sigpipe(c->stdin_fd(), text.data(), text.size());
    c->close_stdin();
    copies_.push_back(std::move(*c));
  }
  std::vector<std::string> clips() {
    std::vector<std::string> out;
    for (const auto& f : helper_->frames()) {
      if (f.kind == 'C') out.push_back(f.payload);
    }
    return out;
  }
  std::unique_ptr<Helper> helper_;
  std::vector<proc::Child> copies_;  // killed and reaped when the test ends
};

TEST_F(HelperClipboard, CopiesGoOutButNotItsOwnWritesNorSecrets) {
  helper_->send(R"({"t":"clip","s":"from the phone ✓"})");
  ASSERT_TRUE(testing::wait_until(
      [&] { return x_->run({"xclip", "-o", "-selection", "clipboard"}).out == "from the phone ✓"; }, 10s));
  {
    SecretOwner secret(x_->display(), "hunter2");
    ASSERT_TRUE(testing::wait_until([&] { return secret.served() >= 1; }, testing::slack(5s)));
    std::this_thread::sleep_for(200ms);  // a request for the text would have come by now
    EXPECT_EQ(secret.served(), 1) << "the secret's text was asked for";
  }
  copy("not text", "image/png");
  std::this_thread::sleep_for(1500ms);  // one tick of the watch sees the image
  copy("plain ✓");
  ASSERT_GE(helper_->wait_kind('C', 5s), 0);
  EXPECT_EQ(clips(), std::vector<std::string>{"plain ✓"});
}

TEST_F(HelperClipboard, LongTextIsCutOnAScalarBoundary) {
  copy(std::string(60000, 'a'));
  ASSERT_TRUE(testing::wait_until([&] { return clips().size() == 1; }, testing::slack(5s)));
  copy(std::string(49151, 'b') + "é");
  ASSERT_TRUE(testing::wait_until([&] { return clips().size() == 2; }, testing::slack(5s)));
  auto c = clips();
  EXPECT_EQ(c[0], std::string(49152, 'a'));
  EXPECT_EQ(c[1], std::string(49151, 'b'));
  EXPECT_TRUE(str::valid_utf8(c[1]));
}

// Past about a megabyte xclip sends its text in pieces (INCR); the pieces past the bound are
// taken and dropped, and the watch goes on after the transfer.
TEST_F(HelperClipboard, TextInPiecesIsCutToTheBound) {
  copy(std::string(3 << 20, 'a'));
  ASSERT_TRUE(testing::wait_until([&] { return clips().size() == 1; }, testing::slack(10s)));
  copy(std::string(49151, 'b') + "é" + std::string(3 << 20, 'c'));
  ASSERT_TRUE(testing::wait_until([&] { return clips().size() == 2; }, testing::slack(10s)));
  copy("after ✓");
  ASSERT_TRUE(testing::wait_until([&] { return clips().size() == 3; }, testing::slack(10s)));
  auto c = clips();
  EXPECT_EQ(c[0], std::string(49152, 'a'));
  EXPECT_EQ(c[1], std::string(49151, 'b'));
  EXPECT_EQ(c[2], "after ✓");
}

}  // namespace
}  // namespace tolvo::helper::test
