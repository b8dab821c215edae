#pragma once
// Putting a new file in place of one only while that one is still what the
// caller read, against writers that take no lock (sync clients, other
// editors) as well as our own: the new file and the one at the name trade
// names in one step (renameat2 with RENAME_EXCHANGE), then the file that
// came out is judged; when it is not the one expected they trade back, so a
// text that arrived after the read is never overwritten in silence. On a
// file system without the exchange: judged at the name, then renamed over
// it. No lock is taken; the caller holds what its writers share.
#include <functional>
#include <string>

#include "support/result.hpp"

namespace velna {

enum class Exchanged {
  Placed,            // the new file has the name; the one it replaced is at `from` (the caller removes it)
  ChangedMeanwhile,  // nothing changed: the name keeps what another writer put there, the new file stays at `from`
  Stranded,          // the new file has the name, and the other writer's file, which could not be traded
                     // back, is at `from`: the caller keeps it and says where
};

// What to do on a file system without the exchange.
enum class WithoutExchange {
  RenameOver,  // judge the file at the name, then rename over it
  Refuse,      // fail: the file at the name must survive (it is kept, not replaced)
};

// `from` in `from_dir` takes the name `to` in `to_dir` when `expected(dir, name)`
// holds of the file that was there (given the folder and name it is at when
// judged). Both folders on one file system. Fails with the system's text and
// code (ENOENT: nothing at `to` to trade with; EINVAL or the like: no
// exchange, with `Refuse`) of an exchange or rename that could not be made
// (then nothing changed).
Result<Exchanged> exchange_if_expected(int from_dir, const std::string& from, int to_dir, const std::string& to,
                                       const std::function<bool(int dir, const char* name)>& expected,
                                       WithoutExchange without = WithoutExchange::RenameOver);

}  // namespace velna
