#pragma once
// Large reply buffers: room asked for once and backed by memory at once.
// A fresh process otherwise takes one page fault per 4 KB it writes, which
// costs more than writing the text itself for a listing of megabytes.
#include <cstddef>
#include <string>

namespace velna {

// Reserves `bytes` in `buffer` (an empty string) and asks the kernel to back
// the room now, with huge pages where it spans them. Advice only: without
// the kernel's support the buffer is merely reserved. Any thread.
void reserve_backed(std::string& buffer, size_t bytes);

}  // namespace velna
