#pragma once
// Where each file's text lies in a checkpoint file's bytes, found in one
// quick pass that decodes no text: a comparison of two checkpoints then
// compares the stored strings as they are, and one text is read alone.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velna {

// One entry of the checkpoint's file_states: its path, and the JSON strings
// of the path and of the text in the file's bytes (quotes included).
struct CheckpointTextPlace {
  std::string path;
  size_t key_at = 0;    // the path's opening quote
  size_t text_at = 0;   // the text's opening quote
  size_t text_end = 0;  // one past the text's closing quote
  bool operator==(const CheckpointTextPlace&) const = default;
};

// The places of a checkpoint file's texts, sorted by path, when the file is
// in the form Velna writes: one object whose "file_states" member (once)
// maps paths, in strictly rising byte order, to strings, every string well
// formed, and whose other members read as a checkpoint with no files. None
// for anything else (a damaged file, one written by hand): the caller then
// reads the whole file, whose errors are the ones to report. The bytes are
// valid UTF-8 (checked before).
std::optional<std::vector<CheckpointTextPlace>> scan_checkpoint_places(std::string_view bytes);

// The text of a JSON string as the checkpoint stores it (quotes included),
// read as the whole file's reader reads it; none when it is not one well
// formed string of valid UTF-8.
std::optional<std::string> decode_stored_text(std::string_view token);

// The text of `place` in `bytes`, checked: the bytes there are the path's
// string, a colon and the text's string, nothing else; none otherwise.
// `bytes` may hold only the stretch from `place.key_at` (then `offset` is
// key_at), as a read of that stretch alone gives.
std::optional<std::string> text_at_place(std::string_view bytes, const CheckpointTextPlace& place, size_t offset = 0);

}  // namespace velna
