#pragma once
// The project's documents, reached through the project folder handle: links
// are followed while they stay inside the project (Links::Inside), and
// nothing that resolves to Velna's own files (a component beginning with
// ".velna", in any letter case) is read or written, whatever path led there.
// Errors keep the handle's error numbers: EXDEV for a link that leads out,
// EACCES with kAppFilesRefused for Velna's own files.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "file_types/file_kind.hpp"
#include "platform/project_dir.hpp"
#include "support/result.hpp"

namespace velna {

inline constexpr std::string_view kAppFilesRefused = "Access to Velna's own files is not allowed";

// True when a component begins with ".velna" (in any letter case).
bool names_app_file(std::string_view rel);
bool names_app_file(const std::filesystem::path& relative);
inline bool names_app_file(const std::string& rel) { return names_app_file(std::string_view(rel)); }

// A document opened for reading; `path` is where it was found.
Result<Opened> open_document(const ProjectDir& dir, std::string_view rel);
// The whole document as bytes.
Result<std::string> read_document(const ProjectDir& dir, std::string_view rel);

// A document's text as the indexes take it: Markdown whole and valid UTF-8,
// other text when not binary, decoded (UTF-8, UTF-16 with a byte-order mark,
// else Windows-1252). None for other kinds, for what is not a regular file,
// and for what cannot be opened beneath the root or read.
std::optional<std::string> read_indexable_document(const ProjectDir& dir, std::string_view rel, FileKind kind);
// The same into `text` (its room kept for the next read); false for none.
bool read_indexable_document(const ProjectDir& dir, std::string_view rel, FileKind kind, std::string& text);

// Whether something is at the document path, links followed (inside only);
// a path that cannot be asked counts as something there.
bool document_exists(const ProjectDir& dir, std::string_view rel);

// The folder that holds the file a document path finally names (a link at
// `rel` followed while inside), opened, and the name there. The file itself
// may be missing.
Result<Parent> open_document_target(const ProjectDir& dir, std::string_view rel);

// Replaces a document whole through a hidden temp file beside it, so a kill,
// a power cut or a full disk leaves the old document or the new one: the
// temp file is flushed before its rename, the folder after it (replace_with;
// with `later` the folder goes into the caller's group instead). What is
// there must be a regular file (or nothing); its permission bits are kept.
// "Failed to open file for writing: {}" (nothing was written) or "Failed to
// write file: {}" (the document is as it was, but for a failed folder flush).
Status replace_document_at(int dir_fd, const std::string& name, std::string_view content,
                           FlushGroup* later = nullptr);

// open_document_target, then replace_document_at: the target's folder must
// exist. The errors of both.
Status write_document(const ProjectDir& dir, std::string_view rel, std::string_view content,
                      FlushGroup* later = nullptr);

}  // namespace velna
