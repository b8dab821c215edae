/*
 * Turns compile-time descriptions of records and enums into overloaded write_json and read_json
 * templates, which to_compact, to_pretty, from_text and from_value start. The overloads call one
 * another member by member, so described types nest in optionals, lists and maps with no extra
 * code. Reading has two parallel routes, one over a TextReader and one over a ValueReader; a rule
 * changed in one usually needs the same change in the other. Internally tagged enums join them:
 * read_tagged buffers members from text, and read_tagged_variant reads that buffer by the
 * parsed-value route. Errors stay in the reader, and reads answer true or false.
 */
#pragma once
// The record-codec layer. A record describes its members once, in declaration
// order, with each member's written and read rules; the generic writers and
// readers below turn that description into the exact JSON text of stored files
// and replies, and read records back with the exact messages of a failed read.
//
//   struct Config { std::optional<std::string> root_path; };
//   constexpr auto json_desc(json::Type<Config>) {
//     return json::record<Config>("Config", json::field("root_path", &Config::root_path));
//   }
//
// Member rules: a plain member is written always and required when read; an
// optional member is written as null when none and reads as none when absent
// or null; `.omit_none()` leaves a none member out; `.or_default(fn)` fills an
// absent member with fn(); `.named_number("usize")` makes a u64 member's read
// messages name that type; `.keep_unknown(&Rec::extra)` on a record keeps the
// members it does not name (read into `extra`, written after the named ones),
// so a file another program also writes loses nothing it added. Unit enums
// describe their JSON names with
// `json::enumeration`. Types with a shape of their own (internally tagged
// enums) provide write_json/read_json overloads in their own namespace.
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "records/json/datetime.hpp"
#include "records/json/text_reader.hpp"
#include "records/json/value_reader.hpp"
#include "records/json/writer.hpp"
#include "support/result.hpp"

namespace velna::json {

// An empty tag that carries a type to json_desc. Because the record is its template argument,
// argument-dependent lookup also searches the record's own namespace, so a description can stand
// beside its record.
template <class T>
struct Type {};

enum class Write { Always, OmitWhenNone };

// Stands for "no default" as a type, so that has_default is settled at compile time and a required
// member needs no function to call.
struct NoDefault {};

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

// One member's rules as a plain constexpr value. The default function's type is part of the
// field's type, which is why fields of one record can differ in type and are held in a tuple.
template <class Rec, class T, class Def = NoDefault>
struct Field {
  using record_type = Rec;
  using value_type = T;
  std::string_view key;
  T Rec::*ptr;
  Write write = Write::Always;
  Def def{};
  // The integer type a reader's messages name when it is not the member's own
  // (a u64 member that stored files have always described as "usize").
  std::string_view number_name{};

  static constexpr bool has_default = !std::is_same_v<Def, NoDefault>;

  // Like omit_none, returns a changed copy, so calls can be chained within a constexpr
  // description.
  constexpr Field named_number(std::string_view name) const {
    Field f = *this;
    f.number_name = name;
    return f;
  }

  constexpr Field omit_none() const {
    // Checked only where omit_none is called, since member functions of a template are
    // instantiated on use; fields of plain types still compile.
    static_assert(is_optional<T>::value, "only an optional member can be left out");
    Field f = *this;
    f.write = Write::OmitWhenNone;
    return f;
  }
  // Gives a field of another type, as the default's type is a template argument. The other
  // settings are carried over by position, so omit_none and named_number may come before or after
  // it in the chain.
  template <class D>
  constexpr Field<Rec, T, D> or_default(D d) const {
    return Field<Rec, T, D>{key, ptr, write, d, number_name};
  }
};

template <class Rec, class T>
constexpr Field<Rec, T> field(std::string_view key, T Rec::*ptr) {
  return Field<Rec, T>{key, ptr, Write::Always, {}, {}};
}

// Members a record does not name, in the order read (a repeated key keeps
// its last value).
using UnknownMembers = std::vector<std::pair<std::string, Value>>;
void keep_unknown_member(UnknownMembers& members, const std::string& key, Value value);

// The order of the fields is a stored format in itself: it is the order of writing, the position
// of each member when a record is read from an array, and the order in which missing members are
// reported.
template <class Rec, class... Fs>
struct RecordDesc {
  using record_type = Rec;
  // Sizes the seen arrays of the readers and appears in the messages about a wrong number of
  // elements.
  static constexpr size_t size = sizeof...(Fs);
  std::string_view name;  // "Proposal", or "VersionSource::Human" for a variant
  std::string_view kind;  // "struct" or "struct variant"
  std::tuple<Fs...> fields;
  UnknownMembers Rec::*unknown = nullptr;  // where unnamed members are kept, if anywhere

  constexpr RecordDesc keep_unknown(UnknownMembers Rec::*into) const {
    RecordDesc d = *this;
    d.unknown = into;
    return d;
  }
};

template <class Rec, class... Fs>
constexpr RecordDesc<Rec, Fs...> record(std::string_view name, Fs... fs) {
  return RecordDesc<Rec, Fs...>{name, "struct", std::tuple<Fs...>{fs...}};
}
// Differs from record only in the kind, and so only in messages: "struct variant
// VersionSource::Human" in place of "struct" and a name.
template <class Rec, class... Fs>
constexpr RecordDesc<Rec, Fs...> variant_record(std::string_view name, Fs... fs) {
  return RecordDesc<Rec, Fs...>{name, "struct variant", std::tuple<Fs...>{fs...}};
}

// Pairs of value and JSON name, searched from the front in both directions. Where a value or a
// name is listed twice, the first entry wins.
template <class E, size_t N>
struct EnumDesc {
  using enum_type = E;
  std::string_view name;
  std::array<std::pair<E, std::string_view>, N> variants;
  // Concerns reading only; writing looks for the value among the variants.
  bool has_catch_all = false;
  E catch_all{};
};

template <class E, size_t N>
constexpr EnumDesc<E, N> enumeration(std::string_view name,
                                     const std::pair<E, std::string_view> (&variants)[N]) {
  // The count N comes from the array reference, so a description cannot state a wrong size.
  EnumDesc<E, N> d{name, {}, false, E{}};
  for (size_t i = 0; i < N; ++i) d.variants[i] = variants[i];
  return d;
}
// Every name that matches no variant reads as `catch_all`.
template <class E, size_t N>
constexpr EnumDesc<E, N> enumeration(std::string_view name,
                                     const std::pair<E, std::string_view> (&variants)[N],
                                     E catch_all) {
  EnumDesc<E, N> d = enumeration(name, variants);
  d.has_catch_all = true;
  d.catch_all = catch_all;
  return d;
}

template <class D>
struct is_record_desc : std::false_type {};
template <class Rec, class... Fs>
struct is_record_desc<RecordDesc<Rec, Fs...>> : std::true_type {};
template <class D>
struct is_enum_desc : std::false_type {};
template <class E, size_t N>
struct is_enum_desc<EnumDesc<E, N>> : std::true_type {};

// Holds when a json_desc for the type can be found. The two concepts below then tell records from
// enums by what it returns, and so choose between the overloads.
template <class T>
concept Described = requires { json_desc(Type<T>{}); };
template <class T>
concept RecordType = Described<T> && is_record_desc<decltype(json_desc(Type<T>{}))>::value;
template <class T>
concept EnumType = Described<T> && is_enum_desc<decltype(json_desc(Type<T>{}))>::value;

// ---------------------------------------------------------------- helpers

template <class Tuple, class F, size_t... I>
constexpr void for_each_field_impl(const Tuple& t, F&& f, std::index_sequence<I...>) {
  (f(std::integral_constant<size_t, I>{}, std::get<I>(t)), ...);
}
// Calls f on the fields in declaration order, with the index as a compile-time constant that i()
// yields. There is no way to break out, so callers keep an ok flag and return early from the
// remaining calls.
template <class Tuple, class F>
constexpr void for_each_field(const Tuple& t, F&& f) {
  for_each_field_impl(t, f, std::make_index_sequence<std::tuple_size_v<Tuple>>{});
}

// Answers -1 for a key the record does not name. Callers must test for that before using the
// result as an index into seen.
template <class D>
int field_index(const D& d, std::string_view key) {
  int found = -1;
  for_each_field(d.fields, [&](auto i, const auto& f) {
    if (found < 0 && f.key == key) found = static_cast<int>(i());
  });
  return found;
}

template <class D>
std::string struct_expecting(const D& d) {
  return fmt::format("{} {}", d.kind, d.name);
}
template <class D>
std::string length_expecting(const D& d) {
  // Gives for example "struct Config with 1 element", or "with 3 elements" for three members.
  return fmt::format("{} {} with {} element{}", d.kind, d.name, D::size, D::size == 1 ? "" : "s");
}

// The wording depends on the count: one name alone, two joined by "or", and from three on a list
// such as "one of `a`, `b`, `c`".
template <class E, size_t N>
std::string variant_list(const EnumDesc<E, N>& d) {
  if constexpr (N == 1) {
    return fmt::format("`{}`", d.variants[0].second);
  } else if constexpr (N == 2) {
    return fmt::format("`{}` or `{}`", d.variants[0].second, d.variants[1].second);
  } else {
    std::string out = "one of ";
    for (size_t i = 0; i < N; ++i) {
      if (i) out += ", ";
      out += fmt::format("`{}`", d.variants[i].second);
    }
    return out;
  }
}
std::string unknown_variant_message(std::string_view name, std::string_view expected);

// Names are matched exactly, case included. With a catch-all this cannot fail, so the callers'
// unknown-variant messages arise only for enums without one.
template <class E, size_t N>
bool enum_from_name(const EnumDesc<E, N>& d, std::string_view name, E& out) {
  for (const auto& [value, json_name] : d.variants) {
    if (json_name == name) {
      out = value;
      return true;
    }
  }
  if (d.has_catch_all) {
    out = d.catch_all;
    return true;
  }
  return false;
}

// Gives an empty view for a value the description does not list. A name that was read as the
// catch-all is not remembered: it is written back under the catch-all's own listed name.
template <class E>
std::string_view enum_name(E value) {
  // The view returned may outlive this local, since the names in a constexpr object must point to
  // static storage.
  constexpr auto d = json_desc(Type<E>{});
  for (const auto& [v, json_name] : d.variants) {
    if (v == value) return json_name;
  }
  return {};
}

// Fills the members a record read did not see: defaults, nones, or the
// missing-field message of the first required one.
template <class T, class D, class Fail>
bool settle_absent(T& out, const D& d, const std::array<bool, D::size>& seen, Fail&& fail_with) {
  bool ok = true;
  for_each_field(d.fields, [&](auto i, const auto& f) {
    using F = std::decay_t<decltype(f)>;
    // After the first missing required member the rest are passed over, so the message names the
    // earliest one in declaration order.
    if (!ok || seen[i()]) return;
    // The default is tested before the optional case, so an optional member with a default takes
    // the default when absent. An explicit null counts as seen and still reads as none.
    if constexpr (F::has_default) {
      out.*(f.ptr) = f.def();
    } else if constexpr (is_optional<typename F::value_type>::value) {
      (out.*(f.ptr)).reset();
    } else {
      fail_with(fmt::format("missing field `{}`", f.key));
      ok = false;
    }
  });
  return ok;
}

// ---------------------------------------------------------------- writing

inline void write_json(Writer& w, const std::string& s) { w.string(s); }
inline void write_json(Writer& w, std::string_view s) { w.string(s); }
// Without this overload a string literal would go to the bool one, because a pointer converts to
// bool by a standard conversion, which is preferred over building a string.
inline void write_json(Writer& w, const char* s) { w.string(s); }
inline void write_json(Writer& w, bool b) { w.boolean(b); }
inline void write_json(Writer& w, std::uint32_t v) { w.u64(v); }
inline void write_json(Writer& w, std::uint64_t v) { w.u64(v); }
inline void write_json(Writer& w, std::int64_t v) { w.i64(v); }
inline void write_json(Writer& w, std::int32_t v) { w.i64(v); }
inline void write_json(Writer& w, double v) { w.f64(v); }
// Kept apart from double, because 0.1f widened to a double would need the digits
// 0.10000000149011612.
inline void write_json(Writer& w, float v) { w.f32(v); }
inline void write_json(Writer& w, const DateTime& t) { w.datetime(t); }
inline void write_json(Writer& w, std::nullptr_t) { w.null(); }
void write_json(Writer& w, const Value& v);

template <class T>
void write_json(Writer& w, const std::optional<T>& v) {
  if (v) {
    // The overload is looked up again at instantiation through the namespaces of the arguments.
    // Writer belongs to this one, so the record and enum overloads declared further down are found
    // too.
    write_json(w, *v);
  } else {
    // A none that arrives here is null, as in a list of optionals. Leaving a member out is decided
    // earlier, by the record writer, which must do so before it writes the key.
    w.null();
  }
}

template <class T>
void write_json(Writer& w, const std::vector<T>& list) {
  w.begin_array();
  for (const auto& item : list) write_json(w, item);
  w.end_array();
}

// Keys come out in the order of the map's comparator C, so changing the comparator changes the
// stored text.
template <class T, class C, class A>
void write_json(Writer& w, const std::map<std::string, T, C, A>& map) {
  w.begin_object();
  for (const auto& [k, v] : map) {
    w.key(k);
    write_json(w, v);
  }
  w.end_object();
}

template <EnumType E>
void write_json(Writer& w, E value) {
  w.string(enum_name(value));
}

template <RecordType T>
void write_json(Writer& w, const T& rec) {
  constexpr auto d = json_desc(Type<T>{});
  w.begin_object();
  for_each_field(d.fields, [&](auto, const auto& f) {
    using F = std::decay_t<decltype(f)>;
    const auto& v = rec.*(f.ptr);
    // Tested at compile time because !v is meant only for optionals; on a plain number or bool it
    // would ask about the value instead.
    if constexpr (is_optional<typename F::value_type>::value) {
      if (!v && f.write == Write::OmitWhenNone) return;
    }
    w.key(f.key);
    write_json(w, v);
  });
  // For a record that keeps no unknown members, the loop is not compiled at all; the pointer to
  // dereference would be null.
  if constexpr (d.unknown != nullptr) {
    for (const auto& [k, v] : rec.*(d.unknown)) {
      w.key(k);
      write_json(w, v);
    }
  }
  w.end_object();
}

// ---------------------------------------------------------------- reading JSON text

bool read_json(TextReader& r, std::string& out);
bool read_json(TextReader& r, bool& out);
bool read_json(TextReader& r, std::uint32_t& out);
bool read_json(TextReader& r, std::uint64_t& out);
bool read_json(TextReader& r, std::int64_t& out);
bool read_json(TextReader& r, double& out);
bool read_json(TextReader& r, float& out);
bool read_json(TextReader& r, DateTime& out);
bool read_json(TextReader& r, Value& out);
// An unsigned integer no larger than max; "u8", "u32", "usize" name the type.
bool read_unsigned(TextReader& r, std::uint64_t max, std::string_view type_name, std::uint64_t& out);

template <class T>
bool read_json(TextReader& r, std::optional<T>& out) {
  // No other JSON value starts with n, so one character decides. End of input falls through to the
  // inner reader, which reports it.
  if (r.peek_ws() == 'n') {
    r.eat();
    if (!r.parse_ident("ull")) return false;
    out.reset();
    return true;
  }
  // Read into a fresh value, so a failure leaves out unchanged.
  T value{};
  if (!read_json(r, value)) return false;
  out = std::move(value);
  return true;
}

template <class T>
bool read_json(TextReader& r, std::vector<T>& out) {
  const int c = r.peek_ws();
  bool ok = true;
  if (c == '[') {
    // A refused enter returns before anything is consumed, and without a leave, which is owed only
    // after an enter that succeeded.
    if (!r.enter()) return false;
    r.eat();
    out.clear();
    bool first = true;
    int st;
    // next_element answers 1 when an element follows, 0 at the end of the list and a negative
    // number on an error.
    while ((st = r.next_element(first)) == 1) {
      T item{};
      if (!read_json(r, item)) {
        ok = false;
        break;
      }
      out.push_back(std::move(item));
    }
    // After a break st is still 1 and ok is already false; this catches the errors of next_element
    // itself.
    if (st < 0) ok = false;
    r.leave();
    // Called after a failure as well, with ok passed in, and its answer is the final one. Elements
    // read before a failure stay in out.
    ok = r.end_seq(ok);
  } else if (c < 0) {
    r.peek_error("EOF while parsing a value");
    return false;
  } else {
    ok = r.invalid_type("a sequence");
  }
  if (!ok) r.fix_position();
  return ok;
}

template <class T, class C, class A>
bool read_json(TextReader& r, std::map<std::string, T, C, A>& out) {
  const int c = r.peek_ws();
  bool ok = true;
  if (c == '{') {
    if (!r.enter()) return false;
    r.eat();
    out.clear();
    bool first = true;
    int st;
    std::string key;
    while ((st = r.next_key(first, key)) == 1) {
      T item{};
      // The order of the two calls matters: the colon must be consumed before the value, and a
      // missing colon keeps the value from being read.
      if (!r.object_colon() || !read_json(r, item)) {
        ok = false;
        break;
      }
      // A repeated key is no error in a map, and the last value wins: {"a":1,"a":2} gives a = 2.
      // Records refuse repeats of the members they name.
      out.insert_or_assign(key, std::move(item));
    }
    if (st < 0) ok = false;
    r.leave();
    ok = r.end_map(ok);
  } else if (c < 0) {
    r.peek_error("EOF while parsing a value");
    return false;
  } else {
    ok = r.invalid_type("a map");
  }
  if (!ok) r.fix_position();
  return ok;
}

// The name of a variant: a string, matched against the enum's names.
template <class E, size_t N>
bool read_variant_name(TextReader& r, const EnumDesc<E, N>& d, E& out, std::string_view expecting) {
  const int c = r.peek_ws();
  bool ok;
  if (c == '"') {
    r.eat();
    std::string name;
    ok = r.parse_string(name);
    if (ok && !enum_from_name(d, name, out)) {
      // The message quotes the name as read and lists the accepted ones, for example "unknown
      // variant `x`, expected `a` or `b`".
      r.custom(unknown_variant_message(name, variant_list(d)));
      ok = false;
    }
  } else if (c < 0) {
    r.peek_error("EOF while parsing a value");
    return false;
  } else {
    ok = r.invalid_type(expecting);
  }
  if (!ok) r.fix_position();
  return ok;
}

template <EnumType E>
bool read_json(TextReader& r, E& out) {
  constexpr auto d = json_desc(Type<E>{});
  const int c = r.peek_ws();
  if (c == '"') return read_variant_name(r, d, out, "variant identifier");
  // A unit variant may also be written as an object with one member whose value is null: {"name":
  // null} reads the same as "name".
  if (c == '{') {
    if (!r.enter()) return false;
    r.eat();
    if (!read_variant_name(r, d, out, "variant identifier") || !r.object_colon()) return false;
    if (r.peek_ws() == 'n') {
      r.eat();
      if (!r.parse_ident("ull")) return false;
    } else {
      // The answer of invalid_type is not needed, since this branch has failed already.
      r.invalid_type("unit");
      r.fix_position();
      return false;
    }
    r.leave();
    const int end = r.peek_ws();
    if (end == '}') {
      r.eat();
      return true;
    }
    // Reached also when a second member follows: the comma in {"a": null, "b": null} gives
    // "expected value".
    r.error(end < 0 ? "EOF while parsing an object" : "expected value");
    return false;
  }
  r.peek_error(c < 0 ? "EOF while parsing a value" : "expected value");
  return false;
}

template <class F, class V>
bool read_field(TextReader& r, const F& f, V& value) {
  // The name applies only to members that are exactly u64. The test is made at compile time
  // because read_unsigned needs a 64-bit target, which other member types could not bind to.
  if constexpr (std::is_same_v<V, std::uint64_t>) {
    if (!f.number_name.empty()) return read_unsigned(r, UINT64_MAX, f.number_name, value);
  }
  return read_json(r, value);
}

template <class T, class D>
bool read_record_object(TextReader& r, T& out, const D& d) {
  std::array<bool, D::size> seen{};
  if (d.unknown) (out.*(d.unknown)).clear();
  bool first = true;
  std::string key;
  while (true) {
    const int st = r.next_key(first, key);
    if (st < 0) return false;
    if (st == 0) break;
    const int idx = field_index(d, key);
    // Checked before the colon, so the repeat is reported at the key and the second value is not
    // read. A member with index -1 has no place in seen and is not checked.
    if (idx >= 0 && seen[static_cast<size_t>(idx)]) {
      r.custom(fmt::format("duplicate field `{}`", key));
      return false;
    }
    if (!r.object_colon()) return false;
    if (idx < 0) {
      if (!d.unknown) {
        // A null target parses the value and drops it. The value must still be well formed, or the
        // whole read fails.
        if (!r.parse_any(nullptr)) return false;
        continue;
      }
      Value item;
      if (!r.parse_any(&item)) return false;
      keep_unknown_member(out.*(d.unknown), key, std::move(item));
      continue;
    }
    bool ok = true;
    // Turns the run-time index into a compile-time member: the loop passes over the fields and
    // reads only the one whose index matches, each with its own type.
    for_each_field(d.fields, [&](auto i, const auto& f) {
      if (static_cast<int>(i()) == idx) ok = read_field(r, f, out.*(f.ptr));
    });
    if (!ok) return false;
    seen[static_cast<size_t>(idx)] = true;
  }
  // Runs only after the closing brace was reached, when seen is complete. Its messages go through
  // custom.
  return settle_absent(out, d, seen, [&](std::string m) { r.custom(std::move(m)); });
}

template <class T, class D>
bool read_record_array(TextReader& r, T& out, const D& d) {
  bool first = true;
  // Once the end of the array is seen, next_element is not called again; the remaining members are
  // settled by the branch below.
  bool ended = false;
  bool ok = true;
  for_each_field(d.fields, [&](auto i, const auto& f) {
    using F = std::decay_t<decltype(f)>;
    if (!ok) return;
    if (!ended) {
      const int st = r.next_element(first);
      if (st < 0) {
        ok = false;
        return;
      }
      ended = st == 0;
    }
    if (ended) {
      // Only a default fills a missing element. An optional member without one is an error here,
      // though the object form reads it as none.
      if constexpr (F::has_default) {
        out.*(f.ptr) = f.def();
      } else {
        // Two members and the array [1] give "invalid length 1, expected struct X with 2
        // elements", X being the record's name.
        r.custom(fmt::format("invalid length {}, expected {}", i(), length_expecting(d)));
        ok = false;
      }
      return;
    }
    ok = read_field(r, f, out.*(f.ptr));
  });
  // Elements beyond the last member are not looked at here; the caller's end_seq deals with what
  // follows.
  return ok;
}

// A record may be an object, or an array holding the members in declaration order. The opening
// bracket is consumed here, and the helpers read up to the closing one, which end_map or end_seq
// then handles.
template <class T, class D>
bool read_record(TextReader& r, T& out, const D& d) {
  const int c = r.peek_ws();
  bool ok;
  if (c == '{') {
    if (!r.enter()) return false;
    r.eat();
    ok = read_record_object(r, out, d);
    r.leave();
    ok = r.end_map(ok);
  } else if (c == '[') {
    if (!r.enter()) return false;
    r.eat();
    ok = read_record_array(r, out, d);
    r.leave();
    ok = r.end_seq(ok);
  } else if (c < 0) {
    r.peek_error("EOF while parsing a value");
    return false;
  } else {
    ok = r.invalid_type(struct_expecting(d));
  }
  if (!ok) r.fix_position();
  return ok;
}

template <RecordType T>
bool read_json(TextReader& r, T& out) {
  constexpr auto d = json_desc(Type<T>{});
  return read_record(r, out, d);
}

// ---------------------------------------------------------------- reading parsed values

bool read_json(ValueReader& c, const Value& v, std::string& out);
bool read_json(ValueReader& c, const Value& v, bool& out);
bool read_json(ValueReader& c, const Value& v, std::uint32_t& out);
bool read_json(ValueReader& c, const Value& v, std::uint64_t& out);
bool read_json(ValueReader& c, const Value& v, std::int64_t& out);
bool read_json(ValueReader& c, const Value& v, double& out);
bool read_json(ValueReader& c, const Value& v, float& out);
bool read_json(ValueReader& c, const Value& v, DateTime& out);
bool read_json(ValueReader& c, const Value& v, Value& out);
bool read_unsigned(ValueReader& c, const Value& v, std::uint64_t max, std::string_view type_name,
                   std::uint64_t& out);

template <class T>
bool read_json(ValueReader& c, const Value& v, std::optional<T>& out) {
  if (v.is_null()) {
    out.reset();
    return true;
  }
  T value{};
  if (!read_json(c, v, value)) return false;
  out = std::move(value);
  return true;
}

template <class T>
bool read_json(ValueReader& c, const Value& v, std::vector<T>& out) {
  if (!v.is_array()) return invalid_type(c, v, "a sequence");
  out.clear();
  // The size is known on this route, so one allocation is enough for the list.
  out.reserve(v.size());
  for (const auto& item : v) {
    T value{};
    if (!read_json(c, item, value)) return false;
    out.push_back(std::move(value));
  }
  return true;
}

template <class T, class C, class A>
bool read_json(ValueReader& c, const Value& v, std::map<std::string, T, C, A>& out) {
  if (!v.is_object()) return invalid_type(c, v, "a map");
  out.clear();
  for (const auto& [k, item] : v.items()) {
    T value{};
    if (!read_json(c, item, value)) return false;
    out.insert_or_assign(k, std::move(value));
  }
  return true;
}

template <EnumType E>
bool read_json(ValueReader& c, const Value& v, E& out) {
  constexpr auto d = json_desc(Type<E>{});
  std::string name;
  if (v.is_string()) {
    name = v.get<std::string>();
  } else if (v.is_object()) {
    // The object form must hold exactly one member, the variant's name. An empty object is refused
    // here too, before begin() is dereferenced.
    if (v.size() != 1) return c.fail("invalid value: map, expected map with a single key");
    const auto it = v.begin();
    name = it.key();
    if (!it.value().is_null()) {
      // The name is judged before the content, as in the text reader, so {"x": 1} with an unknown
      // x complains of the variant and not of the 1.
      if (!enum_from_name(d, name, out)) {
        return c.fail(unknown_variant_message(name, variant_list(d)));
      }
      return invalid_type(c, it.value(), "unit");
    }
  } else {
    return invalid_type(c, v, "string or map");
  }
  if (!enum_from_name(d, name, out)) return c.fail(unknown_variant_message(name, variant_list(d)));
  return true;
}

template <class F, class V>
bool read_field(ValueReader& c, const Value& v, const F& f, V& value) {
  if constexpr (std::is_same_v<V, std::uint64_t>) {
    if (!f.number_name.empty()) return read_unsigned(c, v, UINT64_MAX, f.number_name, value);
  }
  return read_json(c, v, value);
}

// These accessors let read_record_members loop over buffered pairs and over the items() of a Value
// alike. For a pair the plain functions are preferred to the templates below them.
inline const std::string& member_key(const std::pair<std::string, Value>& m) { return m.first; }
inline const Value& member_value(const std::pair<std::string, Value>& m) { return m.second; }
template <class Proxy>
const std::string& member_key(const Proxy& m) { return m.key(); }
template <class Proxy>
const Value& member_value(const Proxy& m) { return m.value(); }

// Reads a record from object members in the order given (a parsed object
// gives them in key order; a buffered one as written, repeats included).
template <class T, class D, class Members>
bool read_record_members(ValueReader& c, const Members& members, T& out, const D& d) {
  std::array<bool, D::size> seen{};
  if (d.unknown) (out.*(d.unknown)).clear();
  for (const auto& member : members) {
    const std::string& key = member_key(member);
    const Value& value = member_value(member);
    const int idx = field_index(d, key);
    if (idx < 0) {
      // The members are const, so the value is copied, where the text reader moves it.
      if (d.unknown) keep_unknown_member(out.*(d.unknown), key, value);
      continue;
    }
    // A parsed object holds a key once, so this arises from the buffered members of a tagged enum,
    // which keep repeats.
    if (seen[static_cast<size_t>(idx)]) return c.fail(fmt::format("duplicate field `{}`", key));
    bool ok = true;
    for_each_field(d.fields, [&](auto i, const auto& f) {
      if (static_cast<int>(i()) == idx) ok = read_field(c, value, f, out.*(f.ptr));
    });
    if (!ok) return false;
    seen[static_cast<size_t>(idx)] = true;
  }
  return settle_absent(out, d, seen, [&](std::string m) { c.fail(std::move(m)); });
}

// Reads a record from array elements; `too_long` is the expecting text when
// elements remain after the last member.
template <class T, class D, class Elements>
bool read_record_elements(ValueReader& c, const Elements& elements, T& out, const D& d,
                          std::string_view too_long) {
  bool ok = true;
  for_each_field(d.fields, [&](auto i, const auto& f) {
    using F = std::decay_t<decltype(f)>;
    if (!ok) return;
    // Elements may be a Value holding an array or a vector of Values; both offer size() and
    // indexing.
    if (i() >= elements.size()) {
      if constexpr (F::has_default) {
        out.*(f.ptr) = f.def();
      } else {
        ok = c.fail(fmt::format("invalid length {}, expected {}", i(), length_expecting(d)));
      }
      return;
    }
    ok = read_field(c, elements[i()], f, out.*(f.ptr));
  });
  // Tested after the members, so a member that cannot be read is reported in preference to the
  // excess length.
  if (ok && elements.size() > D::size) {
    return c.fail(fmt::format("invalid length {}, expected {}", elements.size(), too_long));
  }
  return ok;
}

template <class T, class D>
bool read_record(ValueReader& c, const Value& v, T& out, const D& d) {
  if (v.is_object()) return read_record_members(c, v.items(), out, d);
  if (v.is_array()) return read_record_elements(c, v, out, d, "fewer elements in array");
  return invalid_type(c, v, struct_expecting(d));
}

template <RecordType T>
bool read_json(ValueReader& c, const Value& v, T& out) {
  constexpr auto d = json_desc(Type<T>{});
  return read_record(c, v, out, d);
}

// ---------------------------------------------------------------- internally tagged enums

// What an internally tagged enum's reader holds once it has found the tag:
// the other members in the order written (or the elements after the tag).
struct TaggedContent {
  // Tells which of the two lists below is filled; the other stays empty. Neither holds the tag.
  bool is_array = false;
  std::vector<std::pair<std::string, Value>> members;
  std::vector<Value> elements;
};

// Reads an internally tagged value: finds the tag member `tag_key` among the
// members (or the first element of an array) and matches it against the
// enum's names. `expecting` names the enum, as in "internally tagged enum X".
template <class E, size_t N>
bool read_tagged(TextReader& r, std::string_view tag_key, const EnumDesc<E, N>& tags,
                 std::string_view expecting, E& tag, TaggedContent& content) {
  const int c = r.peek_ws();
  bool ok = true;
  bool have_tag = false;
  if (c == '{') {
    if (!r.enter()) return false;
    r.eat();
    // Starts from an empty buffer, so a caller may pass in one used before.
    content = TaggedContent{};
    bool first = true;
    int st;
    std::string key;
    // The tag may stand anywhere, and the variant's member types are unknown until it is found.
    // The other members are therefore held as Values, in the order read.
    while ((st = r.next_key(first, key)) == 1) {
      if (key == tag_key) {
        if (have_tag) {
          r.custom(fmt::format("duplicate field `{}`", tag_key));
          ok = false;
          break;
        }
        if (!r.object_colon() || !read_variant_name(r, tags, tag, "variant identifier")) {
          ok = false;
          break;
        }
        have_tag = true;
        continue;
      }
      Value item;
      if (!r.object_colon() || !r.parse_any(&item)) {
        ok = false;
        break;
      }
      // Appended without looking for repeats, so that read_record_members can refuse a repeated
      // member later.
      content.members.emplace_back(key, std::move(item));
    }
    if (st < 0) ok = false;
    // Reported only after the object ended without another error, so an earlier message is kept.
    if (ok && !have_tag) {
      r.custom(fmt::format("missing field `{}`", tag_key));
      ok = false;
    }
    r.leave();
    ok = r.end_map(ok);
  } else if (c == '[') {
    if (!r.enter()) return false;
    r.eat();
    content = TaggedContent{};
    content.is_array = true;
    bool first = true;
    int st = r.next_element(first);
    if (st == 1) {
      // In an array the tag must come first. If it cannot be read, ok stops the loop below before
      // it asks for another element, and st keeps the value 1.
      ok = read_variant_name(r, tags, tag, "variant identifier");
      while (ok && (st = r.next_element(first)) == 1) {
        Value item;
        if (!r.parse_any(&item)) {
          ok = false;
          break;
        }
        content.elements.push_back(std::move(item));
      }
      if (st < 0) ok = false;
    } else if (st == 0) {
      // An empty array has no tag and gets the same message as an object without one.
      r.custom(fmt::format("missing field `{}`", tag_key));
      ok = false;
    } else {
      ok = false;
    }
    r.leave();
    ok = r.end_seq(ok);
  } else if (c < 0) {
    r.peek_error("EOF while parsing a value");
    return false;
  } else {
    ok = r.invalid_type(expecting);
  }
  if (!ok) r.fix_position();
  return ok;
}

// Reads a variant's members from what read_tagged held. Its messages have no
// position yet: the enclosing record adds where reading stopped.
template <class T, class D>
bool read_tagged_variant(TextReader& r, const TaggedContent& content, T& out, const D& d) {
  ValueReader c;
  bool ok;
  if (content.is_array) {
    // The elements exclude the tag, so the counts in the messages do too: a variant of two members
    // given three elements after the tag gives "invalid length 3, expected 2 elements in
    // sequence".
    ok = read_record_elements(c, content.elements, out, d,
                              fmt::format("{} element{} in sequence", D::size, D::size == 1 ? "" : "s"));
  } else {
    ok = read_record_members(c, content.members, out, d);
  }
  // Carries the message over from the temporary ValueReader, which ends with this function.
  if (!ok) r.custom(c.error);
  return ok;
}

// ---------------------------------------------------------------- entry points

template <class T>
std::string to_compact(const T& value) {
  // The flag chooses the layout: false is compact, true is pretty.
  Writer w(false);
  write_json(w, value);
  return w.take();
}

template <class T>
std::string to_pretty(const T& value) {
  Writer w(true);
  write_json(w, value);
  return w.take();
}

// The same, with room reserved for a text of about size_hint bytes.
template <class T>
std::string to_pretty(const T& value, size_t size_hint) {
  Writer w(true);
  // Only a hint for the buffer: a wrong size costs memory or a regrowth, and the text stays the
  // same.
  w.reserve(size_hint);
  write_json(w, value);
  return w.take();
}

// Reads a whole stored text: one value, then only white space.
template <class T>
Result<T> from_text(std::string_view text) {
  TextReader r(text);
  T out{};
  // end is tried only after a complete value; it makes a text such as "{} x" fail even though its
  // first value is good.
  if (read_json(r, out) && r.end()) return out;
  return fail(r.message());
}

// Reads a parsed value (a command argument).
template <class T>
Result<T> from_value(const Value& v) {
  // The reader carries the error alone, so the message from this route has no line or column.
  ValueReader c;
  T out{};
  if (read_json(c, v, out)) return out;
  return fail(c.error);
}

}  // namespace velna::json
