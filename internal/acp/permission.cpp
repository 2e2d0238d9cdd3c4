#include "internal/acp/permission.hpp"

namespace tolvo::acp {

using nlohmann::json;
using nlohmann::ordered_json;

ordered_json permission_json(const Permission& p) {
  ordered_json j;
  j["id"] = p.id;
  j["question"] = p.question;
  j["options"] = ordered_json::array();
  for (const auto& o : p.options) {
    ordered_json oj;
    oj["id"] = o.id;
    oj["label"] = o.label;
    oj["kind"] = o.kind;
    j["options"].push_back(std::move(oj));
  }
  return j;
}

std::string option_kind(std::string_view k) {
  if (k == "allow_once" || k == "allow_always") return "yes";
  if (k == "reject_once" || k == "reject_always") return "no";
  return "other";
}

std::string question(const ToolInfo& t) {
  std::string head = t.title.empty() ? kind_label(t.kind) : t.title;
  std::string detail = t.input;
  if (detail.empty()) {
    for (size_t i = 0; i < t.paths.size(); ++i) detail += (i ? "\n" : "") + t.paths[i];
  }
  if (detail.empty()) detail = t.output;
  std::string text = detail.empty() || head.find(detail) != std::string::npos ? head : head + "\n" + detail;
  return cap_chars(text, kQuestionChars);
}

json permission_result(const std::string& option_id) {
  return {{"outcome", {{"outcome", "selected"}, {"optionId", option_id}}}};
}

json cancelled_result() { return {{"outcome", {{"outcome", "cancelled"}}}}; }

}  // namespace tolvo::acp
