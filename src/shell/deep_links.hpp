#pragma once
// Deep links ("velna://...") handed to a second start, and the second-start
// behaviour of the running instance.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace velna {

// True when the argument begins with exactly "velna://" (case-sensitive).
bool is_deep_link_url(std::string_view arg);

// True when the URL holds a NUL character, as it is or encoded ("%00"): a
// path cut short at it by the system would name another place than the one
// shown, so such a link is dropped (and logged, redacted) before the page
// sees it or asks anything.
bool deep_link_holds_nul(std::string_view url);

// The form written to the log: the text before the first "?" (or, without
// one, the first "#") followed by "[redacted]"; else the whole URL.
std::string redact_deep_link(std::string_view url);

// The deep-link URLs among the arguments, in order, those holding a NUL
// left out.
std::vector<std::string> deep_link_args(const std::vector<std::string>& argv);

// The running instance's answer to a second start: logs the call, brings the
// window forward (when there is one), then emits "single-instance-deep-link"
// with every deep-link argument, in order, but those holding a NUL.
void on_second_instance(const std::vector<std::string>& argv, const std::function<void()>& bring_forward,
                        const std::function<void(std::string_view event, std::string_view payload)>& emit);

}  // namespace velna
