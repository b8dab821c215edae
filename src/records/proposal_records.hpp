#pragma once
// Records of the assistant's edit proposals and file reads.
// (Placeholder: the members and codecs come with the records work.)

namespace velna {

struct ProposalsState {};

}  // namespace velna
