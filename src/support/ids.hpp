#pragma once
// Identifiers made from random version-4 UUIDs.
#include <cstddef>
#include <string>

namespace velna {

// A random version-4 UUID in lower-case hexadecimal without hyphens (32 digits).
std::string uuid_v4_simple();

// The first `length` digits of uuid_v4_simple() (7 for checkpoints and
// versions, 8 for semantic chunks).
std::string short_uuid_id(size_t length);

}  // namespace velna
