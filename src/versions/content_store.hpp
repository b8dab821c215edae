#pragma once
// The content-addressed store of version texts: one blob per distinct text in
// <root>/.velna.nosync/content, named by its content hash plus ".md", and one
// folder per versioned file in <root>/.velna.nosync/versions, named by the
// file's folder key (its path percent-encoded into a single folder name).
//
// No locks: the store's callers are the commands, which run one at a time,
// and the proposal accept on that same thread. Blobs are written once with
// write_atomic and never rewritten, so a reader never sees half a blob.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/flush_group.hpp"
#include "support/result.hpp"

namespace velna {

inline constexpr std::string_view kContentDirName = "content";
inline constexpr std::string_view kVersionsDirName = "versions";

// True only for 64 lowercase hexadecimal digits: the one form of a hash that
// may become a file name. Stored records are outside input; anything else
// ("../x", "") never reaches the file system.
bool is_content_hash(std::string_view hash);

// True for a path that may own a version folder: not "", "." or "..", whose
// keys would name the versions folder itself or its parent.
bool is_versionable_path(std::string_view file_path);

// The folder key: every byte but A-Z a-z 0-9 - . _ ~ as %XX (upper-case hex).
std::string folder_key(std::string_view file_path);
// The inverse; none when the key holds a malformed escape or decodes to
// bytes that are not UTF-8.
std::optional<std::string> decode_folder_key(std::string_view key);

// <root>/.velna.nosync/content, .../versions; nothing is touched on disk.
std::filesystem::path content_dir_path(const std::filesystem::path& root);
std::filesystem::path versions_dir_path(const std::filesystem::path& root);

// <root>/.velna.nosync/content/<hash>.md; nothing is touched on disk.
// "Invalid content hash: {}" unless is_content_hash.
Result<std::filesystem::path> content_file_path(const std::filesystem::path& root, std::string_view hash);

// <root>/.velna.nosync/versions/<folder key>; nothing is touched on disk.
// "Invalid file path: {}" unless is_versionable_path.
Result<std::filesystem::path> version_dir_path(const std::filesystem::path& root, std::string_view file_path);

// Stores the text (CR LF folded to LF) under the hash, which the caller must
// have computed from the same text; does nothing when a blob is already
// there. "Failed to create content directory: {}", "Failed to store content: {}".
// With `later`, a new blob is left unflushed in the group.
Status store_content(const std::filesystem::path& root, std::string_view hash, std::string_view text,
                     FlushGroup* later = nullptr);

// Keeps a file's bytes exactly as they are (no line ends folded, text or not)
// under the SHA-256 of those bytes, so that a change can put them back; for a
// text without CR LF this is the blob its version records name. Does nothing
// when the blob is there already. With `later`, a new blob is left unflushed
// in the group. Answers the hash; the errors of store_content.
Result<std::string> store_original(const std::filesystem::path& root, std::string_view bytes,
                                   FlushGroup* later = nullptr);

// The bytes of a blob, checked against its name. "Content not found for hash:
// {}", "Failed to read content: {}", "Content does not match its hash: {}".
Result<std::string> read_original(const std::filesystem::path& root, std::string_view hash);

// The stored text. "Content not found for hash: {}", "Failed to read content: {}".
Result<std::string> read_content(const std::filesystem::path& root, std::string_view hash);

// Deletes the blob; an absent blob is success. "Failed to delete content: {}".
Status delete_content(const std::filesystem::path& root, std::string_view hash);

// The blob's size, 0 when absent. "Failed to get content metadata: {}".
Result<std::uint64_t> content_size(const std::filesystem::path& root, std::string_view hash);

// The summed size of every file in the content folder (0 without a folder).
// "Failed to read content directory: {}", "Failed to read directory entry: {}".
Result<std::uint64_t> content_store_size(const std::filesystem::path& root);

// The stems of the "*.md" files of the content folder, in listing order;
// same errors as content_store_size.
Result<std::vector<std::string>> list_content_hashes(const std::filesystem::path& root);

// Creates the data folder and the file's version folder when missing.
// "Failed to create version directory: {}".
Status ensure_version_dir(const std::filesystem::path& root, std::string_view file_path);

}  // namespace velna
