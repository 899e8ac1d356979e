#pragma once

#include <nlohmann/json.hpp>

#include <string>

// The JSON text of a value as this system sends it on the wire: members in
// insertion order, ", " between members and items, ": " after a member name,
// no line breaks, and pure ASCII (every character outside space..tilde as a
// lower-case "\u" escape, beyond U+FFFF as a surrogate pair). Floating-point
// numbers take their shortest round-trip form; NaN and infinities, which JSON
// cannot hold, are written as null. Throws std::invalid_argument for a text
// that is not valid UTF-8.
std::string write_json(const nlohmann::ordered_json& value);

// Whether a value counts as empty: null, false, the number zero, the empty
// text, the empty array or the empty object.
bool is_empty_json(const nlohmann::ordered_json& value);
