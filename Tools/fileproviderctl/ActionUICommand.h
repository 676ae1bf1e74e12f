// fileproviderctl action-ui HOST: shows the domain's authentication sheet
// (its action extension, in the system's UI process) on demand and prints
// how its request ended.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace fileproviderctl {

// Arguments: HOST [--error-domain DOMAIN --error-code CODE] (the error the
// extension prepares for; notAuthenticated by default).  Prints
// {"domain", "outcome": "completed"|"cancelled"|"dismissed"[, "error":
// {"domain", "code"}]}; throws when the sheet cannot be shown.
void runActionUI(const std::vector<std::string>& arguments, const std::optional<std::filesystem::path>& extension,
                 const std::function<void(const nlohmann::ordered_json&)>& print);

}  // namespace fileproviderctl
