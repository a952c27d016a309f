#pragma once
// Reply values of the commands: records (built in field order) as the reply's JSON value, and the
// check that a value can be serialised before it reaches the page.

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "core/model_registry.h"

namespace mf::commands {

// The same value as a plain JSON value (member order is not kept).
nlohmann::json plain_json(const nlohmann::ordered_json& value);

// A model's installation status: {"exists", "path" (text or null), "size" (number or null)}.
nlohmann::ordered_json model_status_json(const ModelFileStatus& status);

// The serialiser's message when `value` cannot be written as JSON (a text or key that is not valid
// UTF-8); none when it can.
std::optional<std::string> serialisation_error(const nlohmann::json& value);

}  // namespace mf::commands
