#pragma once
// The hash that version records, the link graph, the semantic index and the
// assistant's read records carry for a text.
#include <string>
#include <string_view>

namespace velna {

// SHA-256 of the text with every CR LF pair turned into LF, as 64 lowercase
// hexadecimal digits. Never fails.
std::string compute_content_hash(std::string_view text);

// The text with every CR LF pair turned into LF in one left-to-right pass
// (CR CR LF becomes CR LF; a lone CR stays): the form the version store keeps.
std::string fold_line_ends(std::string_view text);

// SHA-256 of the bytes exactly as given (no line endings folded), as 64
// lowercase hexadecimal digits. Never fails.
std::string sha256_hex(std::string_view bytes);

}  // namespace velna
