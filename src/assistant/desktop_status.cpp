#include "assistant/desktop_status.hpp"
namespace velna {
Status write_desktop_status(AppState&) { return {}; }
}
