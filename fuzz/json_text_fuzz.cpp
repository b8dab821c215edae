// Fuzzes the JSON text readers of every stored file: a file read without
// error must write back as text that reads again.
// (Maps are written in no fixed order, so the texts are not compared.)
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.hpp"
#include "records/checkpoint_records.hpp"
#include "records/connector_records.hpp"
#include "records/graph_records.hpp"
#include "records/json/codec.hpp"
#include "records/json/value_reader.hpp"
#include "records/layout_records.hpp"
#include "records/preferences_records.hpp"
#include "records/proposal_records.hpp"
#include "records/semantic_records.hpp"
#include "records/text_cache_records.hpp"
#include "records/version_records.hpp"
#include "state/config.hpp"

namespace {

using namespace velna;

template <class Record>
void round_trip(std::string_view text) {
  auto first = json::from_text<Record>(text);
  if (!first) return;
  const std::string written = json::to_pretty(*first);
  auto second = json::from_text<Record>(written);
  FUZZ_CHECK(second.ok(), "a record that was read writes back as readable text");
}

using Reader = void (*)(std::string_view);
constexpr Reader kReaders[] = {
    &round_trip<ProposalsState>,      &round_trip<FileReadsMap>,   &round_trip<Config>,
    &round_trip<Preferences>,         &round_trip<PreferencesUpdate>, &round_trip<CheckpointIndex>,
    &round_trip<CheckpointData>,      &round_trip<RestoreEventsStorage>, &round_trip<McpStatus>,
    &round_trip<DesktopStatus>,       &round_trip<GraphIndex>,     &round_trip<TextCacheIndex>,
    &round_trip<SemanticIndex>,       &round_trip<FileVersionIndex>, &round_trip<NamedVersionsIndex>,
    &round_trip<ActivityFeed>,        &round_trip<PanelLayout>,
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte picks the reader; the rest is the file's text.
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::size_t pick = data[0] % (std::size(kReaders) + 1);
  if (pick == std::size(kReaders)) {
    (void)velna::json::parse_value(text);
  } else {
    kReaders[pick](text);
  }
  return 0;
}
