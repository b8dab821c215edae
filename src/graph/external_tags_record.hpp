#pragma once
// Tags set from outside (`update_external_tags`) live only in the graph
// index, which the saver writes a moment after the change. So that an
// answered change survives a kill or a power cut in that moment without
// rewriting the whole index on the command thread, the command first makes
// a small record durable: ".velna.nosync/graph_external_tags.json", holding
// every entry of the graph whose tags came from outside,
// {"files": {"<file key>": ["tag", ...], ...}}.
//
// Reading the stored index applies the record on top of it (set the tags,
// mark them "external", create a missing entry, recompute the tag index),
// so a record newer than the index is never lost; a record the index
// already holds changes nothing. Once an index taken after the record was
// written reaches the file, the record is removed. What is read back is
// checked: a file key that is not spelled as the link index spells keys
// (graph_record_key_ok), or names no plain file of the project reached
// without a link, a tag that is not a string, and more tags or longer ones
// than a file can be given are skipped; only so many keys the index does not
// hold are looked for; a record that is not such an object, or too large, is
// ignored with a warning.
//
// Safe from any thread; the functions take no graph lock. Two processes on
// one project share the file: the last one to write it wins.
#include <cstdint>
#include <filesystem>

#include "records/graph_records.hpp"
#include "support/result.hpp"

namespace velna {

// Writes the record of `graph`'s external tags, flushed with its folder
// before it answers. Expects the graph lock held by the caller (the record
// must say what the graph says when the next index is numbered). The error
// texts are those of ensuring the data folder and of the atomic write.
Status write_external_tags_record(const std::filesystem::path& root, const GraphIndex& graph);

// Applies the stored record, when there is one, to an index just read for
// `root`; true when it changed something. The tag index is recomputed then.
bool apply_external_tags_record(const std::filesystem::path& root, GraphIndex& graph);

// An index numbered `number` (next_graph_save_number) reached the file:
// the record is removed when the index was taken after this process last
// wrote or read the record. Called by the index writer.
void external_tags_saved(const std::filesystem::path& root, std::uint64_t number);

}  // namespace velna
