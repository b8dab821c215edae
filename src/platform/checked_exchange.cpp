// Replacing a file only while it is the one read, in one step.
#include "platform/checked_exchange.hpp"

#include <fcntl.h>
#include <stdio.h>

#include <cerrno>

#include "platform/error_text.hpp"

namespace velna {

Result<Exchanged> exchange_if_expected(int from_dir, const std::string& from, int to_dir, const std::string& to,
                                       const std::function<bool(int dir, const char* name)>& expected,
                                       WithoutExchange without) {
  if (::renameat2(from_dir, from.c_str(), to_dir, to.c_str(), RENAME_EXCHANGE) == 0) {
    // The trade has put the file that held the name at `from`, so it is judged there and not at
    // `to`.
    if (expected(from_dir, from.c_str())) return Exchanged::Placed;
    if (::renameat2(from_dir, from.c_str(), to_dir, to.c_str(), RENAME_EXCHANGE) != 0) return Exchanged::Stranded;
    return Exchanged::ChangedMeanwhile;
  }
  // Only these three codes count as a missing exchange. Others, such as ENOENT, are returned even
  // under RenameOver.
  if ((errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) || without == WithoutExchange::Refuse) {
    return fail(os_error_text(errno), errno);
  }
  // Judged before the move here: a plain rename leaves no old file at `from` to judge or trade
  // back.
  if (!expected(to_dir, to.c_str())) return Exchanged::ChangedMeanwhile;
  if (::renameat(from_dir, from.c_str(), to_dir, to.c_str()) != 0) return fail(os_error_text(errno), errno);
  // Unlike Placed after an exchange, nothing is left at `from`.
  return Exchanged::Placed;
}

}  // namespace velna
