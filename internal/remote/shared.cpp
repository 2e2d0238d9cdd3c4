// What the VNC and RDP starts share: the helper that only reports a problem, and clipped text.
#include "internal/remote/shared.hpp"

#include <algorithm>
#include <cstring>

#include <nlohmann/json.hpp>

#include "lib/base/strings.hpp"
#include "lib/json/json.hpp"

namespace tolvo::remote {

namespace {

// A helper that has said all it will: its frames are given, lines are dropped.
class SaidHelper : public screen::Helper {
 public:
  explicit SaidHelper(std::string bytes) : bytes_(std::move(bytes)) {}
  Status close() override { return {}; }
  screen::ByteReader& frames() override { return reader_; }
  Status send(std::string_view) override { return {}; }

 private:
  class Reader : public screen::ByteReader {
   public:
    explicit Reader(const std::string& s) : s_(s) {}
    Result<size_t> read(char* p, size_t n) override {
      n = std::min(n, s_.size() - at_);
      std::memcpy(p, s_.data() + at_, n);
      at_ += n;
      return n;
    }

   private:
    const std::string& s_;
    size_t at_ = 0;
  };
  std::string bytes_;
  Reader reader_{bytes_};
};

}  // namespace

std::shared_ptr<screen::Helper> problem(const std::string& code, const std::string& message) {
  std::string payload = json::text(nlohmann::json{{"error", code}, {"message", message}});
  std::string bytes = screen::frame_header(screen::kKindError, payload.size()) + payload;
  return std::make_shared<SaidHelper>(std::move(bytes));
}

std::string clip(std::string_view text) {
  std::string t(str::trim(text));
  if (t.size() > 240) return t.substr(0, 240) + "\u2026";
  return t;
}

}  // namespace tolvo::remote
