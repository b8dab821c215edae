#pragma once
// The content-addressed store of version texts: one blob per distinct text in
// <root>/.velna.nosync/content, named by its content hash plus ".md", and one
// folder per versioned file in <root>/.velna.nosync/versions, named by the
// file's folder key (its path percent-encoded into a single folder name, or,
// when that would not fit a file name, a fixed prefix and the path's hash).
//
// Everything is reached through the project folder handle with no link
// allowed on the way (a link where a store folder should be is refused, and
// nothing is read, written or deleted through it). Blobs are written with
// write_atomic, once, and again only when the blob there is found damaged, so
// a reader never sees half a blob; a blob read back, or found in place when
// it would be stored, is checked against its name, the hash of its bytes.
//
// Between processes and threads, the version indexes, the blobs they name
// and the orphan sweep that deletes blobs are guarded by one lock, the
// versions store's (lock_version_store); every operation here that changes
// the store takes it itself, and a caller may hold it around several.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/flush_group.hpp"
#include "platform/project_dir.hpp"
#include "state/atomic_store.hpp"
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
// A key longer than a file name may be (255 bytes) is instead
// kHashedKeyPrefix and the SHA-256 of the path; such a folder's index keeps
// the path (FileVersionIndex::file_path). No percent-encoded key starts with
// the prefix, since "%" is always followed by two hexadecimal digits there.
inline constexpr std::string_view kHashedKeyPrefix = "%sha256-";
std::string folder_key(std::string_view file_path);
bool is_hashed_key(std::string_view key);
// The inverse of a percent-encoded key; none when the key holds a malformed
// escape or decodes to bytes that are not UTF-8. A hashed key decodes to
// nothing useful: its path is in its index.
std::optional<std::string> decode_folder_key(std::string_view key);

// Places below the project root: ".velna.nosync/content",
// ".velna.nosync/versions", ".velna.nosync/content/<hash>.md" ("Invalid
// content hash: {}" unless is_content_hash) and
// ".velna.nosync/versions/<folder key>" ("Invalid file path: {}" unless
// is_versionable_path). Nothing is touched on disk.
std::string content_dir_rel();
std::string versions_dir_rel();
Result<std::string> content_file_rel(std::string_view hash);
Result<std::string> version_dir_rel(std::string_view file_path);

// Takes the versions store's lock (".velna.nosync/versions.lock", by
// lock_data_file): `make_folders` for a change that will write. Nested takes
// by the thread that holds it succeed at once.
Result<FileLockGuard> lock_version_store(const std::filesystem::path& root, bool make_folders = false);

// Stores the text (CR LF folded to LF) under the hash, which the caller must
// have computed from the same text; does nothing when a blob whose bytes hash
// to its name is already there (a damaged one is written again). "Failed to create content directory: {}", "Failed to store content: {}".
// With `later`, a new blob is left unflushed in the group.
Status store_content(const std::filesystem::path& root, std::string_view hash, std::string_view text,
                     FlushGroup* later = nullptr);

// Keeps a file's bytes exactly as they are (no line ends folded, text or not)
// under the SHA-256 of those bytes, so that a change can put them back; for a
// text without CR LF this is the blob its version records name. Does nothing
// when a sound blob is there already; a damaged one is written again, so the
// answer names a copy that reads back. With `later`, a new blob is left unflushed
// in the group. Answers the hash; the errors of store_content.
Result<std::string> store_original(const std::filesystem::path& root, std::string_view bytes,
                                   FlushGroup* later = nullptr);
Result<std::string> store_original(const ProjectDir& dir, std::string_view bytes, FlushGroup* later = nullptr);

// The bytes of a blob, checked against its name. "Content not found for hash:
// {}", "Failed to read content: {}", "Content does not match its hash: {}".
Result<std::string> read_original(const std::filesystem::path& root, std::string_view hash);
// The same decision without the write: the blob to write (its place and its
// folded bytes, the content folder made for it), or none when one is there.
Result<std::optional<StoreFileWrite>> content_to_store(const ProjectDir& dir, std::string_view hash,
                                                       std::string_view text);
// The same for a file's exact bytes (store_original's blob, `hash` their
// SHA-256, the bytes taken as they are), for a change that writes many
// blobs as one step.
Result<std::optional<StoreFileWrite>> original_to_store(const ProjectDir& dir, std::string_view hash,
                                                        std::string bytes);

// The stored text, checked against the hash: "Content not found for hash:
// {}", "Failed to read content: {}", and "Version content is damaged: {}"
// (the hash) when the blob's bytes do not hash to its name.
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
// "Failed to create version directory: {}". The folder that got a new one
// (the versions folder) is flushed before the answer, or left in
// `parents_later` for a batch that makes many and flushes it once.
Status ensure_version_dir(const std::filesystem::path& root, std::string_view file_path);
Status ensure_version_dir(const ProjectDir& dir, std::string_view file_path, FlushGroup* parents_later = nullptr);

}  // namespace velna
