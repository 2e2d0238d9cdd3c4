#include "Tolvo_Companion/core/feedback/feedback.hpp"

#include <cmath>

#include <fmt/format.h>
#include <re2/re2.h>

#include "lib/base/strings.hpp"
#include "lib/crypto/crypto.hpp"

namespace tolvo::companion {

std::string_view kind_id(FeedbackKind k) {
  switch (k) {
    case FeedbackKind::bug: return "bug";
    case FeedbackKind::feature: return "feature";
    case FeedbackKind::other: return "other";
  }
  return "other";
}

std::string_view kind_title(FeedbackKind k) {
  switch (k) {
    case FeedbackKind::bug: return "Bug";
    case FeedbackKind::feature: return "Feature request";
    case FeedbackKind::other: return "Other";
  }
  return "Other";
}

std::optional<FeedbackKind> kind_from(std::string_view id) {
  for (auto k : {FeedbackKind::bug, FeedbackKind::feature, FeedbackKind::other})
    if (kind_id(k) == id) return k;
  return std::nullopt;
}

namespace feedback {

namespace {

// Space separators and the tab; with newlines also U+000A to U+000D and U+0085.
bool is_blank(char32_t c, bool newlines) {
  if (c == '\t' || c == 0x20 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x202F ||
      c == 0x205F || c == 0x3000)
    return true;
  return newlines && ((c >= 0x0A && c <= 0x0D) || c == 0x85);
}

size_t scalar_width(std::string_view s, size_t i, char32_t& cp) {
  size_t w = str::decode_utf8(s, i, cp);
  if (w == 0) {
    cp = 0xFFFD;
    w = 1;
  }
  return w;
}

std::string_view trim(std::string_view s, bool newlines) {
  size_t b = 0;
  while (b < s.size()) {
    char32_t cp;
    size_t w = scalar_width(s, b, cp);
    if (!is_blank(cp, newlines)) break;
    b += w;
  }
  size_t e = b, last = b;
  for (size_t i = b; i < s.size();) {
    char32_t cp;
    size_t w = scalar_width(s, i, cp);
    i += w;
    if (!is_blank(cp, newlines)) last = i;
  }
  e = last;
  return s.substr(b, e - b);
}

size_t scalars(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) {
    char32_t cp;
    i += scalar_width(s, i, cp);
  }
  return n;
}

std::string_view first_scalars(std::string_view s, size_t n) {
  size_t i = 0;
  for (size_t k = 0; k < n && i < s.size(); ++k) {
    char32_t cp;
    i += scalar_width(s, i, cp);
  }
  return s.substr(0, i);
}

long long round_half_away(double v) { return std::llround(v); }

}  // namespace

std::string clean(std::string_view text) {
  std::string t;
  t.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      t += '\n';
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      t += text[i];
    }
  }
  return std::string(trim(t, true));
}

std::string title(std::string_view text) {
  std::string c = clean(text);
  for (size_t start = 0; start <= c.size();) {
    size_t nl = c.find('\n', start);
    std::string_view piece = std::string_view(c).substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    auto t = trim(piece, false);
    if (!t.empty()) return std::string(t);
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return "";
}

std::optional<std::string> problem(std::string_view text, const std::vector<FeedbackImage>& images) {
  std::string c = clean(text);
  if (c.empty()) return "Write what happened first.";
  if (scalars(c) > kMaxText) return std::string("Keep it under 10,000 characters.");
  if (images.size() > kMaxImages) return fmt::format("Attach at most {} pictures.", kMaxImages);
  size_t total = 0;
  for (const auto& i : images) total += i.data.size();
  if (total > kMaxImageBytes) return "The pictures are too big together.";
  return std::nullopt;
}

std::string diagnostics(std::string_view app, std::string_view bridge, std::string_view system, std::string_view model,
                        const std::vector<std::optional<std::string>>& computers) {
  std::string out(app);
  out += "\n" + std::string(system) + " \u00b7 " + std::string(model);
  if (auto b = trim(bridge, false); !b.empty()) out += "\nBridge " + std::string(b);
  for (size_t i = 0; i < computers.size(); ++i) {
    auto v = computers[i] ? trim(*computers[i], false) : std::string_view();
    out += fmt::format("\nComputer {}: {}", i + 1, v.empty() ? std::string("version not known") : "Bridge " + std::string(v));
  }
  if (scalars(out) > kMaxDiagnostics) out = std::string(first_scalars(out, kMaxDiagnostics));
  return out;
}

std::string device(std::string_view model) {
  static const RE2 re("^[A-Za-z]+[0-9]+,[0-9]+$");
  auto t = trim(model, false);
  return RE2::FullMatch(re2::StringPiece(t.data(), t.size()), re) ? std::string(t) : "Mac";
}

nlohmann::json body(FeedbackKind kind, std::string_view text, const std::optional<std::string>& diagnostics,
                    std::string_view device, const std::vector<FeedbackImage>& images) {
  nlohmann::json pictures = nlohmann::json::array();
  for (const auto& i : images) pictures.push_back({{"type", i.type}, {"data", crypto::base64_encode(i.data)}});
  return nlohmann::json{{"kind", kind_id(kind)},
                        {"text", clean(text)},
                        {"diagnostics", diagnostics.value_or("")},
                        {"device", device},
                        {"images", std::move(pictures)}};
}

std::string byte_count(uint64_t bytes) {
  if (bytes < 1000) return fmt::format("{} bytes", bytes);
  if (bytes < 1'000'000) return fmt::format("{} KB", round_half_away(double(bytes) / 1e3));
  if (bytes < 1'000'000'000) return fmt::format("{:.1f} MB", double(bytes) / 1e6);
  return fmt::format("{:.2f} GB", double(bytes) / 1e9);
}

std::string preview(FeedbackKind kind, std::string_view text, const std::optional<std::string>& diagnostics,
                    std::string_view device, const std::vector<FeedbackImage>& images) {
  std::string c = clean(text);
  std::string out = "Kind: " + std::string(kind_title(kind)) + "\nFrom: " + std::string(device) + "\n\n" +
                    (c.empty() ? std::string("(nothing written yet)") : c) + "\n\n";
  if (!diagnostics || diagnostics->empty()) out += "Diagnostics: not included";
  else out += "Diagnostics:\n" + *diagnostics;
  if (!images.empty()) {
    uint64_t total = 0;
    for (const auto& i : images) total += i.data.size();
    out += fmt::format("\n\nPictures: {}, {} together", images.size(), byte_count(total));
  }
  return out;
}

std::string mail_subject(FeedbackKind kind, std::string_view text) {
  std::string out = "Tolvo feedback (" + std::string(kind_title(kind)) + ")";
  if (auto t = title(text); !t.empty()) out += ": " + t;
  return out;
}

std::string mail_body(FeedbackKind kind, std::string_view text, const std::optional<std::string>& diagnostics,
                      std::string_view device) {
  return preview(kind, text, diagnostics, device, {});
}

std::string footer_by(bool mail) {
  return std::string("Exactly this, by ") + (mail ? "Mail" : "the clipboard") + ", with the pictures attached.";
}

std::string footer(std::optional<Went> went, bool consent_allows, bool can_mail) {
  if (went == Went::relay) return kFooterRelay;
  if (went == Went::mail) return footer_by(true);
  if (went == Went::clipboard) return footer_by(false);
  return consent_allows ? std::string(kFooterRelay) : footer_by(can_mail);
}

bool shows_sharing_off(std::optional<Went> went, bool consent_allows) { return !went && !consent_allows; }

std::pair<double, double> scaled(double width, double height, double side) {
  double longest = std::max(width, height);
  if (side < longest && longest > 0) {
    double f = side / longest;
    return {double(std::max(1LL, round_half_away(width * f))), double(std::max(1LL, round_half_away(height * f)))};
  }
  return {double(round_half_away(width)), double(round_half_away(height))};
}

}  // namespace feedback

}  // namespace tolvo::companion
