#pragma once
// Records of the project's link graph.
// (Placeholder: the members and codecs come with the records work.)

namespace velna {

struct GraphIndex {};

}  // namespace velna
