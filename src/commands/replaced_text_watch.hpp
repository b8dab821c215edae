#pragma once
// A save puts its new text in place by trading names with the note; the file
// it replaced may still be open in another program that writes it in place
// (an editor or a script that opened the note just before the save). What
// that program writes lands in a file no name leads to any more, and would
// go with it. So the save keeps the replaced file open: it looks at it once
// at once and once more a short while later, and when its bytes are no
// longer the text the save read, it keeps them as a version of the note
// ("Changed outside Velna while saving") and sends the event
// "file-changed-outside-while-saving" ({"path", "versionId"}).
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "platform/unique_fd.hpp"

namespace velna {

inline constexpr std::string_view kChangedOutsideWhileSaving = "Changed outside Velna while saving";
inline constexpr std::string_view kChangedOutsideWhileSavingEvent = "file-changed-outside-while-saving";

using EventSender = std::function<void(std::string_view event, std::string_view payload_json)>;

// `replaced` is open on the file the save replaced, `read` the bytes the save
// read from it. The first look is made before it returns (a text found then
// is a version before the save answers); the second on a background job
// (support/background.hpp), which a stop asked for brings forward. Any
// thread may call it; failures to record are written to standard error.
void watch_replaced_text(const std::filesystem::path& root, const std::string& file_path, UniqueFd replaced,
                         std::string read, EventSender send);

}  // namespace velna
