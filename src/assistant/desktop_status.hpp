#pragma once
// TEMPORARY STUB (replaced by the shell branch merge)
#include "state/app_state.hpp"
#include "support/result.hpp"
namespace velna {
Status write_desktop_status(AppState& state);
}
