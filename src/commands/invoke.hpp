#pragma once
// The invocation convention shared by every command: argument readers with
// their exact error texts, and the wrappers that read arguments in order, run
// the body and answer exactly once.
//
//   run_sync(inv, [&](const std::string& path, std::optional<std::string> sub) {
//     return list_files(host.state, path, sub);       // a Result<T>
//   }, arg::string("path"), arg::optional_string("subpath"));
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "commands/dispatcher.hpp"
#include "records/json/codec.hpp"
#include "support/background.hpp"
#include "support/result.hpp"

namespace velna {

// Bytes answered raw (read_file_binary), not as JSON.
struct RawBytes {
  std::string bytes;
};

// A reply already written as compact JSON text, answered as it is.
struct JsonText {
  std::string text;
};

// The JSON value of an argument, none when absent, or the inner error text.
Result<std::optional<const json::Value*>> lookup_arg_value(const CommandInvoke& inv, std::string_view key);
// "invalid args `{key}` for command `{name}`: {inner}"
std::string framed_arg_error(std::string_view key, std::string_view command, std::string_view inner);

namespace arg {

// Each spec names its key and reads its value from the invoke; the error is
// the finished (framed) text.
template <class T, bool Required>
struct Spec {
  using type = std::conditional_t<Required, T, std::optional<T>>;
  std::string_view key;
  std::string_view type_name{};  // for integers: "usize", "u32"
};

Result<std::string> read(const CommandInvoke& inv, const Spec<std::string, true>& s);
Result<std::optional<std::string>> read(const CommandInvoke& inv, const Spec<std::string, false>& s);
Result<bool> read(const CommandInvoke& inv, const Spec<bool, true>& s);
Result<std::optional<bool>> read(const CommandInvoke& inv, const Spec<bool, false>& s);
Result<std::uint64_t> read(const CommandInvoke& inv, const Spec<std::uint64_t, true>& s);
Result<std::optional<std::uint64_t>> read(const CommandInvoke& inv, const Spec<std::uint64_t, false>& s);
Result<std::optional<std::uint32_t>> read(const CommandInvoke& inv, const Spec<std::uint32_t, false>& s);
Result<std::vector<std::string>> read(const CommandInvoke& inv, const Spec<std::vector<std::string>, true>& s);
Result<std::vector<std::uint8_t>> read(const CommandInvoke& inv, const Spec<std::vector<std::uint8_t>, true>& s);
Result<std::vector<std::uint64_t>> read(const CommandInvoke& inv, const Spec<std::vector<std::uint64_t>, true>& s);

// Any record type with a codec, read whole from its argument (required).
template <class T>
struct RecordSpec {
  using type = T;
  std::string_view key;
};

template <class T>
Result<T> read(const CommandInvoke& inv, const RecordSpec<T>& s) {
  auto found = lookup_arg_value(inv, s.key);
  if (!found) return fail(framed_arg_error(s.key, inv.name, found.error()));
  if (!*found) {
    return fail(framed_arg_error(s.key, inv.name,
                                 "command " + inv.name + " missing required key " + std::string(s.key)));
  }
  json::ValueReader c;
  T out{};
  if (!json::read_json(c, ***found, out)) return fail(framed_arg_error(s.key, inv.name, c.error));
  return out;
}

inline Spec<std::string, true> string(std::string_view key) { return {key}; }
inline Spec<std::string, false> optional_string(std::string_view key) { return {key}; }
inline Spec<bool, true> boolean(std::string_view key) { return {key}; }
inline Spec<bool, false> optional_boolean(std::string_view key) { return {key}; }
inline Spec<std::uint64_t, true> usize(std::string_view key) { return {key, "usize"}; }
inline Spec<std::uint64_t, false> optional_usize(std::string_view key) { return {key, "usize"}; }
inline Spec<std::uint32_t, false> optional_u32(std::string_view key) { return {key, "u32"}; }
inline Spec<std::vector<std::string>, true> string_list(std::string_view key) { return {key}; }
inline Spec<std::vector<std::uint8_t>, true> byte_list(std::string_view key) { return {key}; }
inline Spec<std::vector<std::uint64_t>, true> usize_list(std::string_view key) { return {key, "usize"}; }
template <class T>
RecordSpec<T> record(std::string_view key) {
  return {key};
}

}  // namespace arg

// A body's value that cannot fail, as the Result a wrapper answers.
template <class T>
Result<T> ok(T value) {
  return Result<T>(std::move(value));
}

// ---------------------------------------------------------------- replies

void reply_error(CommandInvoke& inv, std::string text);
void reply_json_text(CommandInvoke& inv, std::string compact);

template <class T>
void reply_value(CommandInvoke& inv, const T& value) {
  if constexpr (std::is_same_v<T, RawBytes>) {
    inv.reply(CommandReply{CommandReply::Kind::Raw, value.bytes});
  } else {
    reply_json_text(inv, json::to_compact(value));
  }
}

template <class T>
void reply_result(CommandInvoke& inv, Result<T>&& r) {
  if (!r.ok()) return reply_error(inv, r.error());
  if constexpr (std::is_void_v<T>) {
    reply_json_text(inv, "null");
  } else if constexpr (std::is_same_v<T, JsonText>) {
    reply_json_text(inv, std::move(r->text));
  } else {
    reply_value(inv, *r);
  }
}

// ---------------------------------------------------------------- wrappers

namespace detail {

template <class Spec>
using spec_value_t = typename Spec::type;

template <size_t I, class Tuple, class... Specs>
bool read_args(CommandInvoke& inv, Tuple& values, const std::tuple<Specs...>& specs) {
  if constexpr (I == sizeof...(Specs)) {
    return true;
  } else {
    auto r = arg::read(inv, std::get<I>(specs));
    if (!r.ok()) {
      reply_error(inv, r.error());
      return false;
    }
    std::get<I>(values).emplace(std::move(*r));
    return read_args<I + 1>(inv, values, specs);
  }
}

template <class Body, class... Specs>
void read_and_run(CommandInvoke& inv, Body& body, const std::tuple<Specs...>& specs) {
  std::tuple<std::optional<spec_value_t<Specs>>...> values;
  if (!read_args<0>(inv, values, specs)) return;
  auto result = std::apply([&](auto&... v) { return body(std::move(*v)...); }, values);
  reply_result(inv, std::move(result));
}

}  // namespace detail

// A synchronous command: reads the arguments in order (the first failure is
// the answer and the body does not run), runs the body, answers its Result.
template <class Body, class... Specs>
void run_sync(CommandInvoke& inv, Body&& body, Specs... specs) {
  detail::read_and_run(inv, body, std::tuple<Specs...>{specs...});
}

// An asynchronous command: the same, on a background task; the caller returns
// at once and the task answers.
template <class Body, class... Specs>
void run_async(CommandInvoke& inv, Body&& body, Specs... specs) {
  auto shared = std::make_shared<CommandInvoke>(std::move(inv));
  auto st = background().spawn([shared, body = std::forward<Body>(body), specs = std::tuple<Specs...>{specs...}]() mutable {
    detail::read_and_run(*shared, body, specs);
  });
  if (!st.ok()) reply_error(*shared, "Task join error: " + st.error());
}

}  // namespace velna
