#pragma once
// The names of the temp files written beside a file that is replaced whole,
// and how a sweep tells them from anybody else's files.
//
// - A store's temp (the data folder's stores, and the files the assistant's
//   connector shares, which follow one protocol on both sides): the file's
//   name + ".tmp." + process id + "." + number.
// - A document's temp: "." + the document's name + ".tmp.velna-" + a tag +
//   "." + process id + "." + number, the tag 16 lower-case hexadecimal digits
//   drawn at random once per process. Hidden like every temp, and marked by
//   a word and a tag that no person writes into a file name, so that a
//   sweep beside documents never takes a user's file for one (".notes.tmp.1.2"
//   is the user's).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velna {

std::string store_temp_name(std::string_view name, long pid, std::uint64_t number);

// The document's name is cut short when the whole would not fit in
// `max_bytes`.
std::string document_temp_name(std::string_view name, long pid, std::uint64_t number, size_t max_bytes);

// The writer's process id in a name of the store form (any name followed by
// ".tmp.", digits, "." and digits); none for any other name.
std::optional<long> store_temp_writer(std::string_view name);

// The writer's process id in a name of the document form, tag and marker
// included; none for any other name.
std::optional<long> document_temp_writer(std::string_view name);

}  // namespace velna
