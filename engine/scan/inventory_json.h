// The two JSON renderings of an inventory. Both carry the same keys and value forms: the
// direct one keeps the members in declaration order (the scan's reply); the value one is a
// generic JSON value whose objects keep their members in byte order of the keys, the form
// export planning filters and the archive manifest stores. Absent values are null.
#pragma once

#include <expected>
#include <string>

#include <nlohmann/json.hpp>

#include "engine/core/app_error.h"
#include "engine/scan/inventory.h"

namespace varnwick {

// Members in declaration order. Fails with kInvalidUtf8PathText when the installation path
// is not valid UTF-8 (every other text of an inventory is valid by construction).
std::expected<Json, std::string> inventory_to_json(const Inventory& inventory);

// The same as a generic value with byte-ordered members; same failure.
std::expected<nlohmann::json, std::string> inventory_to_value(const Inventory& inventory);

// The variant's text as a JSON string.
nlohmann::json variant_to_value(GameVariant variant);

}  // namespace varnwick
