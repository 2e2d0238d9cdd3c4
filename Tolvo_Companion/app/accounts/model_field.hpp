#pragma once
// The Bedrock forms' model field.
#include <QWidget>
#include <functional>
#include <optional>
#include <string>

#include "Tolvo_Companion/core/accounts/card.hpp"
#include "Tolvo_Companion/core/accounts/model.hpp"

namespace tolvo::companion {

// The "Model ID" field of the Bedrock forms with its list of the region's models. state and model
// belong to the sheet, which draws the field again through changed.
QWidget* bedrock_model_field(QWidget* sheet, Accounts& accounts, ModelFieldState& state, std::string& model,
                             std::optional<nlohmann::json> listing, std::string scope, std::function<void()> changed);

}  // namespace tolvo::companion
