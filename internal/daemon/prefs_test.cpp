#include <gtest/gtest.h>

#include "internal/daemon/catalogue.hpp"
#include "internal/daemon/daemon.hpp"

namespace tolvo::daemon {
namespace {

using json = nlohmann::json;

TEST(Prefs, SetForGet) {
  struct Case {
    const char* type;
    const char* twin;  // nullptr: none
  } cases[] = {
      {"vrisk:vimMode:get", "vrisk:vimMode:set"},
      {"settings:getAgentDefaults", "settings:setAgentDefaults"},
      {"notification-prefs:get", "notification-prefs:set"},
      {"settings:getModels", nullptr},  // settings:setModels is not listed
      {"settings:getx", nullptr},       // the 13th byte is lower case
      {"vrisk:userThemes:get", nullptr},
      {"ping", nullptr},
  };
  for (const auto& c : cases) {
    const Action* a = set_for_get(c.type);
    if (!c.twin) {
      EXPECT_EQ(a, nullptr) << c.type;
    } else {
      ASSERT_NE(a, nullptr) << c.type;
      EXPECT_EQ(a->type, c.twin);
    }
  }
  int twins = 0;
  for (const auto& a : catalogue()) twins += class_of(a.type) == "read" && set_for_get(a.type) ? 1 : 0;
  EXPECT_EQ(twins, 37);
}

TEST(Prefs, ValuesForm) {
  const Action& hooks = *action_for("vrisk:hooks:set");
  struct Case {
    const char* name;
    json reply;
    json values;
  } cases[] = {
      {"plain", {{"type", "vrisk:hooks"}, {"enabled", true}}, {{"enabled", true}}},
      {"null counted, not copied", {{"type", "vrisk:hooks"}, {"enabled", nullptr}}, json::object()},
      {"first of a tie", {{"a", {{"enabled", 1}}}, {"b", {{"enabled", 2}}}}, {{"enabled", 1}}},
      {"claude wins a tie", {{"a", {{"enabled", 1}}}, {"b", {{"enabled", 2}, {"agentName", "claude"}}}}, {{"enabled", 2}}},
      {"claude as agent", {{"a", {{"enabled", 1}}}, {"b", {{"enabled", 2}, {"agent", "claude"}}}}, {{"enabled", 2}}},
      {"seven deep", {{"a", {{"b", {{"c", {{"d", {{"e", {{"f", {{"g", {{"enabled", true}}}}}}}}}}}}}}}}, json::object()},
      {"six deep", {{"a", {{"b", {{"c", {{"d", {{"e", {{"f", {{"enabled", true}}}}}}}}}}}}}}, {{"enabled", true}}},
      {"in a list", {{"items", json::array({json{{"enabled", false}}})}}, {{"enabled", false}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(preference_form(hooks, c.reply), (json{{"mode", "values"}, {"values", c.values}})) << c.name;
  }
  // More keys beat an earlier object.
  const Action& langs = *action_for("vrisk:knownLanguages:set");
  json reply = {{"a", {{"primary", "en"}}}, {"b", {{"primary", "de"}, {"secondary", "fr"}}}};
  EXPECT_EQ(preference_form(langs, reply)["values"], (json{{"primary", "de"}, {"secondary", "fr"}}));
}

TEST(Prefs, AgentsForm) {
  const Action& twin = *action_for("settings:setAgentDefaults");
  json reply = {{"type", "settings:agentDefaults"},
                {"x", {{"defaults", {{"only", "texts"}}}}},
                {"y", {{"defaults",
                        {{"codex", json::object()},
                         {"claude", {{"model", "opus"}, {"type", "t"}, {"bad key", 1}, {"n", nullptr}}},
                         {"9x", json::object()},
                         {"note", "text"}}}}}};
  EXPECT_EQ(preference_form(twin, reply),
            (json{{"mode", "agents"},
                  {"agents", json::array({json{{"name", "claude"}, {"options", {{"model", "opus"}}}},
                                          json{{"name", "codex"}, {"options", json::object()}}})}}));
  EXPECT_EQ(preference_form(twin, json{{"type", "x"}}), (json{{"mode", "agents"}, {"agents", json::array()}}));
}

}  // namespace
}  // namespace tolvo::daemon
