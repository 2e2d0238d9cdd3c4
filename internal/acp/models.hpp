#pragma once
// Models and modes an agent offers, read from its session answers and updates.
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/acp/rpc.hpp"
#include "lib/base/context.hpp"
#include "lib/base/error.hpp"

namespace tolvo::acp {

inline constexpr size_t kMaxModels = 100;
inline constexpr size_t kMaxModelID = 200;    // bytes
inline constexpr size_t kMaxModelName = 80;   // code points
inline constexpr size_t kMaxConfigID = 200;   // code points

struct Model {
  std::string id;
  std::string name;  // left out when empty
  bool operator==(const Model&) const = default;
};
nlohmann::json model_json(const Model& m);

struct Models {
  std::vector<Model> list;
  std::string current;
  std::string config_id;  // the option that selects models; empty for the older shape
  std::string pinned;

  const std::string& now() const { return pinned.empty() ? current : pinned; }
  bool offers(const std::string& id) const;
  void add(const std::string& id, const std::string& name);
};

struct ModeOffer {
  std::vector<std::string> ids;
  std::string config_id;  // empty when modes are set with session/set_mode
  std::string current;
};

// Both shapes of one answer or update, undecoded: "models", "configOptions", "modes" and
// "currentModelId"; null when absent.
struct SessionModels {
  nlohmann::json models;
  nlohmann::json config_options;
  nlohmann::json modes;
  std::string current_model_id;

  // The model list it carries, if any; pinned is always empty.
  std::optional<Models> read() const;
};
Result<SessionModels> session_models_from(const nlohmann::json& j);

std::optional<ModeOffer> offer_of(const SessionModels& s);

// Sends mode to the agent; nothing for an empty mode, ErrNoMode when the offer lacks it.
Status set_mode(const Context& ctx, Conn& conn, const std::string& session_id, const ModeOffer& offer,
                const std::string& mode);

}  // namespace tolvo::acp
