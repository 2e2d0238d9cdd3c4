#pragma once
#include <string>

#include <nlohmann/json.hpp>

#include "lib/base/error.hpp"

namespace tolvo::acp {

Result<nlohmann::json> answer_fs(const std::string& root, const std::string& method, const nlohmann::json& params);

}  // namespace tolvo::acp
