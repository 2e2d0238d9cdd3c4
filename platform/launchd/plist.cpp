// A small reader for XML property lists: enough for the keys of a launch agent.
#include <charconv>
#include <optional>

#include "lib/base/strings.hpp"
#include "lib/files/files.hpp"
#include "platform/launchd/launchd.hpp"

namespace tolvo::launchd {
namespace {

struct Value {
  enum class Kind { String, Integer, Bool, Array, Dict } kind = Kind::String;
  std::string text;  // strings, integers as written, and other scalars (real, date, data)
  bool boolean = false;
  std::vector<Value> items;
  std::vector<std::pair<std::string, Value>> entries;
};

constexpr int kMaxDepth = 32;

class Reader {
 public:
  explicit Reader(std::string_view s) : s_(s) {}

  Result<Value> document() {
    skip_misc();
    Tag open = TRY(tag());
    if (open.name != "plist" || open.closing) return fail("plist: the root is not a plist element");
    if (open.empty) return fail("plist: the plist element is empty");
    Value v = TRY(value(0));
    if (v.kind != Value::Kind::Dict) return fail("plist: the root value is not a dict");
    skip_misc();
    Tag close = TRY(tag());
    if (close.name != "plist" || !close.closing) return fail("plist: expected </plist>");
    skip_misc();
    if (pos_ != s_.size()) return fail("plist: text after </plist>");
    return v;
  }

 private:
  struct Tag {
    std::string name;
    bool closing = false;
    bool empty = false;  // <x/>
  };

  void skip_space() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) pos_++;
  }

  // White space, the XML declaration, the document type and comments.
  void skip_misc() {
    for (;;) {
      skip_space();
      if (s_.compare(pos_, 5, "<?xml") == 0 || s_.compare(pos_, 2, "<?") == 0) {
        auto end = s_.find("?>", pos_);
        pos_ = end == std::string_view::npos ? s_.size() : end + 2;
      } else if (s_.compare(pos_, 4, "<!--") == 0) {
        auto end = s_.find("-->", pos_ + 4);
        pos_ = end == std::string_view::npos ? s_.size() : end + 3;
      } else if (s_.compare(pos_, 9, "<!DOCTYPE") == 0) {
        auto end = s_.find('>', pos_);
        pos_ = end == std::string_view::npos ? s_.size() : end + 1;
      } else {
        return;
      }
    }
  }

  Result<Tag> tag() {
    if (pos_ >= s_.size() || s_[pos_] != '<') return fail("plist: expected an element");
    auto end = s_.find('>', pos_);
    if (end == std::string_view::npos) return fail("plist: unterminated element");
    std::string_view body = s_.substr(pos_ + 1, end - pos_ - 1);
    pos_ = end + 1;
    Tag t;
    if (!body.empty() && body.front() == '/') {
      t.closing = true;
      body.remove_prefix(1);
    }
    if (!body.empty() && body.back() == '/') {
      t.empty = true;
      body.remove_suffix(1);
    }
    size_t n = 0;
    while (n < body.size() && body[n] != ' ' && body[n] != '\t' && body[n] != '\n' && body[n] != '\r') n++;
    t.name = std::string(body.substr(0, n));
    if (t.name.empty()) return fail("plist: element without a name");
    return t;
  }

  // Character data up to the next '<', with entities decoded.
  Result<std::string> text() {
    auto end = s_.find('<', pos_);
    if (end == std::string_view::npos) return fail("plist: unterminated text");
    std::string_view raw = s_.substr(pos_, end - pos_);
    pos_ = end;
    std::string out;
    out.reserve(raw.size());
    for (size_t i = 0; i < raw.size(); i++) {
      if (raw[i] != '&') {
        out += raw[i];
        continue;
      }
      auto semi = raw.find(';', i);
      if (semi == std::string_view::npos) return fail("plist: bad entity");
      std::string_view ent = raw.substr(i + 1, semi - i - 1);
      if (ent == "amp") out += '&';
      else if (ent == "lt") out += '<';
      else if (ent == "gt") out += '>';
      else if (ent == "quot") out += '"';
      else if (ent == "apos") out += '\'';
      else if (ent.size() > 1 && ent[0] == '#') {
        unsigned cp = 0;
        bool hex = ent[1] == 'x' || ent[1] == 'X';
        std::string_view digits = ent.substr(hex ? 2 : 1);
        auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), cp, hex ? 16 : 10);
        if (ec != std::errc() || p != digits.data() + digits.size() || digits.empty() || cp == 0 || cp > 0x10FFFF ||
            (cp >= 0xD800 && cp <= 0xDFFF))
          return fail("plist: bad character reference");
        str::append_utf8(out, static_cast<char32_t>(cp));
      } else {
        return fail("plist: unknown entity");
      }
      i = semi;
    }
    return out;
  }

  Status close(const std::string& name) {
    Tag t = TRY(tag());
    if (!t.closing || t.name != name) return failf("plist: expected </{}>", name);
    return {};
  }

  // The text content of a scalar element that was just opened.
  Result<std::string> scalar(const Tag& open) {
    if (open.empty) return std::string();
    std::string t = TRY(text());
    TRY_STATUS(close(open.name));
    return t;
  }

  Result<Value> value(int depth) {
    if (depth > kMaxDepth) return fail("plist: nested too deeply");
    skip_misc();
    Tag open = TRY(tag());
    if (open.closing) return failf("plist: unexpected </{}>", open.name);
    Value v;
    const std::string& n = open.name;
    if (n == "true" || n == "false") {
      v.kind = Value::Kind::Bool;
      v.boolean = n == "true";
      if (!open.empty) {
        skip_space();
        TRY_STATUS(close(n));
      }
    } else if (n == "string" || n == "integer" || n == "real" || n == "date" || n == "data") {
      v.kind = n == "integer" ? Value::Kind::Integer : Value::Kind::String;
      v.text = TRY(scalar(open));
    } else if (n == "array") {
      v.kind = Value::Kind::Array;
      if (!open.empty) {
        for (;;) {
          skip_misc();
          if (s_.compare(pos_, 2, "</") == 0) break;
          v.items.push_back(TRY(value(depth + 1)));
        }
        TRY_STATUS(close(n));
      }
    } else if (n == "dict") {
      v.kind = Value::Kind::Dict;
      if (!open.empty) {
        for (;;) {
          skip_misc();
          if (s_.compare(pos_, 2, "</") == 0) break;
          Tag k = TRY(tag());
          if (k.name != "key" || k.closing) return fail("plist: a dict entry does not start with <key>");
          std::string key = TRY(scalar(k));
          Value item = TRY(value(depth + 1));
          v.entries.emplace_back(std::move(key), std::move(item));
        }
        TRY_STATUS(close(n));
      }
    } else {
      return failf("plist: unknown element <{}>", n);
    }
    return v;
  }

  std::string_view s_;
  size_t pos_ = 0;
};

nlohmann::json to_json(const Value& v) {
  switch (v.kind) {
    case Value::Kind::Bool: return v.boolean;
    case Value::Kind::Integer: {
      long long n = 0;
      auto [p, ec] = std::from_chars(v.text.data(), v.text.data() + v.text.size(), n);
      if (ec == std::errc() && p == v.text.data() + v.text.size()) return n;
      return v.text;
    }
    case Value::Kind::Array: {
      auto a = nlohmann::json::array();
      for (const auto& item : v.items) a.push_back(to_json(item));
      return a;
    }
    case Value::Kind::Dict: {
      auto o = nlohmann::json::object();
      for (const auto& [k, item] : v.entries) o[k] = to_json(item);
      return o;
    }
    default: return v.text;
  }
}

Result<std::string> want_string(const Value& v, std::string_view key) {
  if (v.kind != Value::Kind::String) return failf("plist: {} is not a string", key);
  return v.text;
}

}  // namespace

Result<Plist> parse_plist(std::string_view xml) {
  Value doc = TRY(Reader(xml).document());
  Plist p;
  for (const auto& [key, v] : doc.entries) {
    if (key == "Label" || key == "Program" || key == "StandardOutPath" || key == "StandardErrorPath" ||
        key == "WorkingDirectory") {
      std::string s = TRY(want_string(v, key));
      if (key == "Label") p.label = s;
      else if (key == "Program") p.program = s;
      else if (key == "StandardOutPath") p.standard_out_path = s;
      else if (key == "StandardErrorPath") p.standard_error_path = s;
      else p.working_directory = s;
    } else if (key == "ProgramArguments") {
      if (v.kind != Value::Kind::Array) return fail("plist: ProgramArguments is not an array");
      p.program_arguments.clear();
      for (const auto& item : v.items) {
        p.program_arguments.push_back(TRY(want_string(item, key)));
      }
    } else if (key == "EnvironmentVariables") {
      if (v.kind != Value::Kind::Dict) return fail("plist: EnvironmentVariables is not a dict");
      p.environment.clear();
      for (const auto& [name, item] : v.entries) {
        std::string s = TRY(want_string(item, name));
        if (name.empty() || name.find('=') != std::string::npos)
          return failf("plist: bad environment variable name {}", str::quote(name));
        p.environment.emplace_back(name, std::move(s));
      }
    } else if (key == "RunAtLoad") {
      if (v.kind != Value::Kind::Bool) return fail("plist: RunAtLoad is not a boolean");
      p.run_at_load = v.boolean;
    } else if (key == "KeepAlive") {
      // launchd also takes a dict of conditions here; any condition set keeps the job alive.
      if (v.kind == Value::Kind::Bool) p.keep_alive = v.boolean;
      else if (v.kind == Value::Kind::Dict) p.keep_alive = true;
      else return fail("plist: KeepAlive is not a boolean or dict");
    } else if (key == "ThrottleInterval" || key == "ExitTimeOut") {
      if (v.kind != Value::Kind::Integer) return failf("plist: {} is not an integer", key);
      int n = 0;
      auto [ptr, ec] = std::from_chars(v.text.data(), v.text.data() + v.text.size(), n);
      if (ec != std::errc() || ptr != v.text.data() + v.text.size() || n < 0 || n > 86400)
        return failf("plist: {} is not a count of seconds", key);
      (key == "ThrottleInterval" ? p.throttle_interval : p.exit_timeout) = n;
    }
    // Other keys are launchd's own and mean nothing to the stand-in.
  }
  if (p.label.empty()) return fail("plist: no Label");
  if (p.executable().empty()) return fail("plist: no Program or ProgramArguments");
  return p;
}

Result<Plist> read_plist(const fs::path& path) {
  return parse_plist(TRY(files::read(path)));
}

Result<nlohmann::json> parse_plist_dictionary(std::string_view xml) {
  Value v = TRY(Reader(xml).document());
  return to_json(v);
}

}  // namespace tolvo::launchd
