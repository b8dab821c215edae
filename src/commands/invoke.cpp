/*
 * Reads typed arguments out of a command's JSON payload and sends its replies. Each read overload
 * finds its key, converts the value and turns a failure into a message naming the key and the
 * command; strings and string lists that name places are also checked for NUL. The overloads
 * differ in the converter they pass and in whether an absent key is an error or an empty optional.
 */
#include "commands/invoke.hpp"

#include <algorithm>
#include <iterator>

#include <fmt/format.h>

#include "commands/project_paths.hpp"

namespace velna {

// There are three outcomes: a failure for a bytes payload, an empty optional when the key is
// absent or the payload is not an object, and otherwise a pointer to the value. The pointer refers
// into the payload itself, so it must not outlive the invoke or a change to it.
Result<std::optional<const json::Value*>> lookup_arg_value(const CommandInvoke& inv, std::string_view key) {
  if (inv.payload.raw) {
    return fail(fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                            inv.name, key));
  }
  const json::Value& v = inv.payload.value;
  if (v.is_object()) {
    const auto it = v.find(key);
    if (it != v.end()) return std::optional<const json::Value*>(&*it);
  }
  return std::optional<const json::Value*>();
}

std::string framed_arg_error(std::string_view key, std::string_view command, std::string_view inner) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, inner);
}

void reply_error(CommandInvoke& inv, std::string text) {
  inv.reply(CommandReply{CommandReply::Kind::Error, std::move(text)});
}

// The text must already be serialized JSON; it is passed on without being parsed or checked here.
void reply_json_text(CommandInvoke& inv, std::string compact) {
  inv.reply(CommandReply{CommandReply::Kind::Json, std::move(compact)});
}

namespace arg {
namespace {

// Looks the key up; a required key that is absent is an error; converts the
// value with `convert`, which reports the inner text through the ValueReader.
template <class T, class Convert>
Result<std::optional<T>> read_with(const CommandInvoke& inv, std::string_view key, bool required,
                                   Convert&& convert) {
  auto found = lookup_arg_value(inv, key);
  if (!found) return fail(framed_arg_error(key, inv.name, found.error()));
  // An explicit null counts as absent only for an optional argument. For a required one it goes on
  // to the converter, which decides whether null fits the type.
  if (!*found || (!required && (**found)->is_null())) {
    if (required) {
      // The inner text repeats the command and the key, so a missing "path" of command "open"
      // reads: invalid args `path` for command `open`: command open missing required key path.
      return fail(framed_arg_error(key, inv.name, fmt::format("command {} missing required key {}", inv.name, key)));
    }
    return std::optional<T>();
  }
  json::ValueReader c;
  T out{};
  // The three stars unwrap the result, the optional and the pointer. A failed conversion drops
  // whatever was already put in out, so no caller sees a half-filled value.
  if (!convert(c, ***found, out)) return fail(framed_arg_error(key, inv.name, c.error));
  return std::optional<T>(std::move(out));
}

// Strips the optional from a read made with the required flag set. Such a read either fails or
// holds a value, which is why the inner optional is dereferenced without a test.
template <class T>
Result<T> required(Result<std::optional<T>>&& r) {
  if (!r.ok()) return r.failure();
  return std::move(**r);
}

auto plain = [](json::ValueReader& c, const json::Value& v, auto& out) { return json::read_json(c, v, out); };

// The arguments that name a place on disk, relative or absolute. A NUL in
// one would cut the name short where the system reads it while the whole
// text is kept and shown, so the two would name different places: refused
// before any command body sees it.
constexpr std::string_view kPathKeys[] = {
    "path",  "filePath",   "oldPath",   "newPath", "sourcePath",   "sourcePaths",   "relativePaths",
    "paths", "destFolder", "directory", "subpath", "changedFiles", "filesRestored",
};

// The match is exact and case-sensitive, so a new argument that names a place gets the NUL check
// only once its key is in the list above.
bool names_a_place(std::string_view key) {
  return std::find(std::begin(kPathKeys), std::end(kPathKeys), key) != std::end(kPathKeys);
}
bool holds_nul(const std::string& text) { return text.find('\0') != std::string::npos; }
// One bad element is enough to refuse the whole list.
bool holds_nul(const std::vector<std::string>& texts) {
  return std::any_of(texts.begin(), texts.end(), [](const std::string& t) { return holds_nul(t); });
}

// Other keys may carry NUL, since their text is not used as a place. An earlier failure or an
// absent value passes through unchanged, and the refusal is sent as it stands, without the key and
// command around it.
template <class T>
Result<std::optional<T>> refuse_nul_in_place(std::string_view key, Result<std::optional<T>>&& r) {
  if (r.ok() && *r && names_a_place(key) && holds_nul(**r)) return fail(std::string(kInvalidPathCharacters));
  return std::move(r);
}

}  // namespace

Result<std::string> read(const CommandInvoke& inv, const Spec<std::string, true>& s) {
  return required(refuse_nul_in_place(s.key, read_with<std::string>(inv, s.key, true, plain)));
}

Result<std::optional<std::string>> read(const CommandInvoke& inv, const Spec<std::string, false>& s) {
  return refuse_nul_in_place(s.key, read_with<std::string>(inv, s.key, false, plain));
}

Result<bool> read(const CommandInvoke& inv, const Spec<bool, true>& s) {
  return required(read_with<bool>(inv, s.key, true, plain));
}

Result<std::optional<bool>> read(const CommandInvoke& inv, const Spec<bool, false>& s) {
  return read_with<bool>(inv, s.key, false, plain);
}

Result<std::uint64_t> read(const CommandInvoke& inv, const Spec<std::uint64_t, true>& s) {
  // The converter captures the spec by reference for its type name; it runs before this call
  // returns, so the reference stays valid.
  return required(read_with<std::uint64_t>(inv, s.key, true, [&](json::ValueReader& c, const json::Value& v, std::uint64_t& out) {
    return json::read_unsigned(c, v, UINT64_MAX, s.type_name, out);
  }));
}

Result<std::optional<std::uint64_t>> read(const CommandInvoke& inv, const Spec<std::uint64_t, false>& s) {
  return read_with<std::uint64_t>(inv, s.key, false, [&](json::ValueReader& c, const json::Value& v, std::uint64_t& out) {
    return json::read_unsigned(c, v, UINT64_MAX, s.type_name, out);
  });
}

Result<std::optional<std::uint32_t>> read(const CommandInvoke& inv, const Spec<std::uint32_t, false>& s) {
  return read_with<std::uint32_t>(inv, s.key, false, [&](json::ValueReader& c, const json::Value& v, std::uint32_t& out) {
    std::uint64_t u = 0;
    // The limit given to the 64-bit read is what makes the narrowing below lossless: 4294967295
    // fits, 4294967296 is over it.
    if (!json::read_unsigned(c, v, UINT32_MAX, s.type_name, u)) return false;
    out = static_cast<std::uint32_t>(u);
    return true;
  });
}

Result<std::vector<std::string>> read(const CommandInvoke& inv, const Spec<std::vector<std::string>, true>& s) {
  return required(refuse_nul_in_place(s.key, read_with<std::vector<std::string>>(inv, s.key, true, plain)));
}

// Bytes arrive as a JSON array of numbers, so [0, 255] becomes two bytes, while an item of 256 is
// over the limit and fails the whole argument. An empty array gives an empty vector, not an error.
Result<std::vector<std::uint8_t>> read(const CommandInvoke& inv, const Spec<std::vector<std::uint8_t>, true>& s) {
  return required(read_with<std::vector<std::uint8_t>>(
      inv, s.key, true, [](json::ValueReader& c, const json::Value& v, std::vector<std::uint8_t>& out) {
        if (!v.is_array()) return json::invalid_type(c, v, "a sequence");
        out.reserve(v.size());
        for (const auto& item : v) {
          std::uint64_t b = 0;
          if (!json::read_unsigned(c, item, 255, "u8", b)) return false;
          out.push_back(static_cast<std::uint8_t>(b));
        }
        return true;
      }));
}

Result<std::vector<std::uint64_t>> read(const CommandInvoke& inv, const Spec<std::vector<std::uint64_t>, true>& s) {
  return required(read_with<std::vector<std::uint64_t>>(
      inv, s.key, true, [&](json::ValueReader& c, const json::Value& v, std::vector<std::uint64_t>& out) {
        if (!v.is_array()) return json::invalid_type(c, v, "a sequence");
        out.reserve(v.size());
        for (const auto& item : v) {
          std::uint64_t n = 0;
          // Items are converted in order and the first bad one ends the read, so the error
          // reported is that item's.
          if (!json::read_unsigned(c, item, UINT64_MAX, s.type_name, n)) return false;
          out.push_back(n);
        }
        return true;
      }));
}

}  // namespace arg
}  // namespace velna
