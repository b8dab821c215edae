#pragma once
// The user's preferences record and its partial update.
// (Placeholder: the members and codecs come with the records work.)

namespace velna {

struct Preferences {};

}  // namespace velna
