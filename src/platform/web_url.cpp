/*
 * Turns the text of an absolute URL into a lower-case scheme and one normalised string, or into an
 * error text. parse_web_url cleans the input, reads the scheme and cuts the rest into views on
 * that cleaned string, which has to outlive them. Special schemes then get the strict host rules
 * with ICU and the IPv4 forms, other schemes with "//" get a looser opaque host, and what has
 * neither is a bare path or opaque text. The parts are appended to one output string in URL order,
 * query and fragment last. The first failure ends the parse and travels up unchanged.
 */
#include "platform/web_url.hpp"

#include <arpa/inet.h>

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "platform/icu_library.hpp"

namespace velna {
namespace {

constexpr std::string_view kNoBase = "relative URL without a base";
constexpr std::string_view kEmptyHost = "empty host";
constexpr std::string_view kBadPort = "invalid port number";
constexpr std::string_view kBadIpv4 = "invalid IPv4 address";
constexpr std::string_view kBadIpv6 = "invalid IPv6 address";
constexpr std::string_view kBadIdna = "invalid international domain name";
constexpr std::string_view kBadDomainChar = "invalid domain character";

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }
int hex_value(char c) { return is_digit(c) ? c - '0' : lower(c) - 'a' + 10; }

// ---------------------------------------------------------------- percent-encoding

enum class EncodeSet { C0, Fragment, Query, SpecialQuery, Path, Userinfo };

// "%" is in none of the sets, so escapes already in the text survive: "%41" stays "%41" and does
// not become "%2541".
bool in_set(unsigned char c, EncodeSet set) {
  // Control characters, DEL and the bytes of non-ASCII UTF-8 are escaped whatever the set, so "é"
  // comes out as "%C3%A9".
  if (c < 0x20 || c > 0x7E) return true;
  auto any = [c](std::string_view chars) { return chars.find(static_cast<char>(c)) != std::string_view::npos; };
  switch (set) {
    case EncodeSet::C0: return false;
    case EncodeSet::Fragment: return any(" \"<>`");
    case EncodeSet::Query: return any(" \"#<>");
    case EncodeSet::SpecialQuery: return any(" \"#<>'");
    case EncodeSet::Path: return any(" \"#<>?`{}");
    case EncodeSet::Userinfo: return any(" \"#<>?`{}/:;=@[\\]^|");
  }
  return false;
}

void percent_encode(std::string_view text, EncodeSet set, std::string& out) {
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (in_set(c, set)) {
      out += fmt::format("%{:02X}", c);
    } else {
      out += ch;
    }
  }
}

std::string percent_decode(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // The bound asks for two characters after the "%", so a cut-off "%4" at the end is copied as
    // it stands, just like "%zz".
    if (text[i] == '%' && i + 2 < text.size() && is_hex(text[i + 1]) && is_hex(text[i + 2])) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// ---------------------------------------------------------------- hosts

std::optional<std::uint64_t> parse_ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  int radix = 10;
  // The prefix picks the radix: "0x10" is 16, "010" is 8, and "08" is refused because 8 is no
  // octal digit. "0" and "0x" have nothing left after their prefix and count as zero.
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    radix = 16;
    part.remove_prefix(2);
  } else if (part.size() >= 2 && part[0] == '0') {
    radix = 8;
    part.remove_prefix(1);
  }
  if (part.empty()) return 0;
  std::uint64_t value = 0;
  for (const char c : part) {
    int digit;
    if (radix == 16 && is_hex(c)) {
      digit = hex_value(c);
    } else if (radix == 10 && is_digit(c)) {
      digit = c - '0';
    } else if (radix == 8 && c >= '0' && c <= '7') {
      digit = c - '0';
    } else {
      return std::nullopt;
    }
    value = value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(digit);
    // Before each multiplication value is at most about 2^40, so 64 bits cannot overflow. The
    // capped result lies above the largest limit in parse_ipv4, 2^32, so the digits left unread
    // cannot change the outcome.
    if (value > 0xFFFFFFFFull * 256) return std::uint64_t{0xFFFFFFFFull * 256};  // too large either way
  }
  return value;
}

// Gives at least one part even for empty text, which is why the callers may use back() unchecked.
// Empty parts are kept: "a..b" gives "a", "" and "b".
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    const size_t at = s.find(sep, start);
    parts.push_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return parts;
    start = at + 1;
  }
}

// Whether the host's last label is a number, so the host must be an address.
bool ends_in_number(std::string_view host) {
  auto parts = split(host, '.');
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  // Decimal digits are enough here, whatever the radix would be: "a.09" counts as a number and is
  // then refused by parse_ipv4 instead of passing as a name.
  if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) return true;
  if (last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X')) {
    return last.substr(2).find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos;
  }
  return false;
}

Result<std::string> parse_ipv4(std::string_view host) {
  auto parts = split(host, '.');
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return fail(std::string(kBadIpv4));
  std::vector<std::uint64_t> numbers;
  for (const auto part : parts) {
    const auto n = parse_ipv4_number(part);
    if (!n) return fail(std::string(kBadIpv4));
    numbers.push_back(*n);
  }
  for (size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return fail(std::string(kBadIpv4));
  }
  const std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return fail(std::string(kBadIpv4));
  std::uint64_t address = numbers.back();
  for (size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return fmt::format("{}.{}.{}.{}", (address >> 24) & 255, (address >> 16) & 255, (address >> 8) & 255,
                     address & 255);
}

Result<std::string> parse_ipv6(std::string_view inside) {
  const std::string text(inside);
  std::array<unsigned char, 16> bytes{};
  // A zone suffix such as "%eth0" is refused before the address is read. The text is a copy
  // because inet_pton needs a terminating null.
  if (text.find('%') != std::string::npos || inet_pton(AF_INET6, text.c_str(), bytes.data()) != 1) {
    return fail(std::string(kBadIpv6));
  }
  std::array<unsigned, 8> pieces{};
  for (size_t i = 0; i < 8; ++i) pieces[i] = (unsigned{bytes[2 * i]} << 8) | bytes[2 * i + 1];
  // The first longest run of two or more zero pieces is written "::".
  int best_start = -1, best_len = 1;
  // best_len starts at 1, so a lone zero is not shortened, and the strict ">" keeps the earlier of
  // two equal runs. 1:0:0:2:0:0:0:3 has runs of 2 and 3, so the second wins and the result is
  // "[1:0:0:2::3]".
  for (int i = 0; i < 8;) {
    if (pieces[static_cast<size_t>(i)] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && pieces[static_cast<size_t>(j)] == 0) ++j;
    if (j - i > best_len) best_start = i, best_len = j - i;
    i = j;
  }
  std::string out = "[";
  for (int i = 0; i < 8; ++i) {
    if (i == best_start) {
      // A piece before the run has already written its own ":", so one more completes the "::"; at
      // the very start both are needed.
      out += i == 0 ? "::" : ":";
      i += best_len - 1;
      continue;
    }
    out += fmt::format("{:x}", pieces[static_cast<size_t>(i)]);
    if (i < 7) out += ':';
  }
  return out + "]";
}

Result<std::string> domain_to_ascii(const std::string& domain) {
  auto icu = icu_api();
  if (!icu) return icu.failure();
  UErrorCode status = U_ZERO_ERROR;
  UIDNA* idna = (*icu)->idna_open_uts46(UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ, &status);
  if (U_FAILURE(status)) return fail(std::string(kBadIdna));
  // ICU reports a result too long for this buffer as a failure status, so it ends as the domain
  // name error and is not cut short.
  std::string out(domain.size() * 4 + 64, '\0');
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  const int32_t n = (*icu)->idna_name_to_ascii_utf8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                                           static_cast<int32_t>(out.size()), &info, &status);
  (*icu)->idna_close(idna);
  // Hyphen placement and DNS lengths are not checked by browsers.
  const uint32_t ignored = UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4 |
                           UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG;
  // status covers the call itself and info.errors the faults found in the labels; a bad name can
  // leave status a success, so both are tested.
  if (U_FAILURE(status) || (info.errors & ~ignored) != 0) return fail(std::string(kBadIdna));
  out.resize(static_cast<size_t>(n));
  return out;
}

Result<std::string> parse_special_host(std::string_view input) {
  if (input.empty()) return fail(std::string(kEmptyHost));
  if (input.front() == '[') {
    if (input.back() != ']' || input.size() < 2) return fail(std::string(kBadIpv6));
    return parse_ipv6(input.substr(1, input.size() - 2));
  }
  const std::string decoded = percent_decode(input);
  auto ascii = domain_to_ascii(decoded);
  if (!ascii) return ascii;
  if (ascii->empty()) return fail(std::string(kEmptyHost));
  for (const char c : *ascii) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7F || std::string_view("#%/:<>?@[\\]^|").find(c) != std::string_view::npos) {
      return fail(std::string(kBadDomainChar));
    }
  }
  if (ends_in_number(*ascii)) return parse_ipv4(*ascii);
  return ascii;
}

// Nothing is decoded, mapped or read as IPv4: "Foo" keeps its capital and "1.1" stays as it is. An
// empty host is accepted, unlike for special schemes.
Result<std::string> parse_opaque_host(std::string_view input) {
  if (!input.empty() && input.front() == '[') {
    if (input.back() != ']' || input.size() < 2) return fail(std::string(kBadIpv6));
    return parse_ipv6(input.substr(1, input.size() - 2));
  }
  for (const char c : input) {
    if (c == ' ' || std::string_view("#/:<>?@[\\]^|").find(c) != std::string_view::npos) {
      return fail(std::string(kBadDomainChar));
    }
  }
  std::string out;
  percent_encode(input, EncodeSet::C0, out);
  return out;
}

// ---------------------------------------------------------------- paths

bool is_single_dot(std::string_view s) { return s == "." || s == "%2e" || s == "%2E"; }
// Escaped dots count as dots, so "/a/%2E%2e/b" resolves to "/b".
bool is_double_dot(std::string_view s) {
  if (s == "..") return true;
  std::string l;
  for (const char c : s) l += lower(c);
  return l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

// The path of a hierarchical URL, "." and ".." segments resolved.
std::string serialize_path(std::string_view path, bool special) {
  std::vector<std::string> segments;
  size_t start = 0;
  // The path text begins with its separator; each segment follows one.
  if (!path.empty()) start = 1;
  // For "/a/b/../c" this pushes a and b, drops b at "..", pushes c and gives "/a/c". An empty path
  // still passes through once and yields "/".
  for (;;) {
    size_t end = start;
    while (end < path.size() && path[end] != '/' && !(special && path[end] == '\\')) ++end;
    const std::string_view seg = path.substr(start, end - start);
    const bool last = end >= path.size();
    if (is_double_dot(seg)) {
      if (!segments.empty()) segments.pop_back();
      // A dot segment at the end leaves an empty segment so that the closing slash stays:
      // "/a/b/.." gives "/a/". At the root ".." finds nothing to remove.
      if (last) segments.emplace_back();
    } else if (is_single_dot(seg)) {
      if (last) segments.emplace_back();
    } else {
      std::string encoded;
      percent_encode(seg, EncodeSet::Path, encoded);
      segments.push_back(std::move(encoded));
    }
    if (last) break;
    start = end + 1;
  }
  std::string out;
  for (const auto& s : segments) out += "/" + s;
  return out;
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool is_special(std::string_view scheme) { return default_port(scheme).has_value() || scheme == "file"; }

// The text after "scheme:" split into the parts before "?" and "#".
struct Tail {
  std::string_view before;
  std::optional<std::string_view> query, fragment;
};

Tail split_tail(std::string_view rest) {
  Tail t;
  // "#" is looked for first because a "?" after it belongs to the fragment: "a#b?c" has the
  // fragment "b?c" and no query.
  const size_t hash = rest.find('#');
  if (hash != std::string_view::npos) {
    t.fragment = rest.substr(hash + 1);
    rest = rest.substr(0, hash);
  }
  const size_t q = rest.find('?');
  if (q != std::string_view::npos) {
    t.query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  t.before = rest;
  return t;
}

void append_query_fragment(const Tail& t, bool special, std::string& out) {
  // A query that is present but empty still writes its "?", so "a?" and "a" stay different.
  if (t.query) {
    out += '?';
    percent_encode(*t.query, special ? EncodeSet::SpecialQuery : EncodeSet::Query, out);
  }
  if (t.fragment) {
    out += '#';
    percent_encode(*t.fragment, EncodeSet::Fragment, out);
  }
}

// "user:pass@host:port" into its serialised form.
Result<std::string> serialize_authority(std::string_view authority, std::string_view scheme, bool special) {
  std::string out;
  // The last "@" ends the user part, and earlier ones are escaped: "a@b@h" gives the user "a%40b"
  // and the host "h".
  const size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    const std::string_view userinfo = authority.substr(0, at);
    authority = authority.substr(at + 1);
    if (authority.empty()) return fail(std::string(kEmptyHost));
    const size_t colon = userinfo.find(':');
    std::string user, pass;
    percent_encode(userinfo.substr(0, colon), EncodeSet::Userinfo, user);
    if (colon != std::string_view::npos) percent_encode(userinfo.substr(colon + 1), EncodeSet::Userinfo, pass);
    // Empty parts vanish with their separators: "user:@h" becomes "user@h" and ":@h" becomes "h".
    if (!user.empty() || !pass.empty()) out += pass.empty() ? fmt::format("{}@", user) : fmt::format("{}:{}@", user, pass);
  }
  // The port follows the first ":" that is not inside "[...]".
  size_t colon = std::string_view::npos;
  // In "[::1]:8080" the colons of the address are passed over and the one at index 5 starts the
  // port.
  bool in_brackets = false;
  for (size_t i = 0; i < authority.size(); ++i) {
    if (authority[i] == '[') in_brackets = true;
    if (authority[i] == ']') in_brackets = false;
    if (authority[i] == ':' && !in_brackets) {
      colon = i;
      break;
    }
  }
  const std::string_view host_text = authority.substr(0, colon);
  auto host = special ? parse_special_host(host_text) : parse_opaque_host(host_text);
  if (!host) return host;
  out += *host;
  if (colon != std::string_view::npos) {
    const std::string_view port_text = authority.substr(colon + 1);
    if (!port_text.empty()) {
      if (port_text.find_first_not_of("0123456789") != std::string_view::npos) return fail(std::string(kBadPort));
      std::uint64_t port = 0;
      for (const char c : port_text) {
        port = port * 10 + static_cast<std::uint64_t>(c - '0');
        // Testing after each digit keeps the number from overflowing, however long the text is;
        // leading zeros do no harm, so "0080" is 80.
        if (port > 65535) return fail(std::string(kBadPort));
      }
      // "http" drops ":80" while "https" keeps it. A scheme without a default gives an empty
      // optional, which is unequal to any number, so its port is written out.
      if (port != default_port(scheme)) out += fmt::format(":{}", port);
    }
  }
  return out;
}

std::string strip_and_clean(std::string_view input) {
  while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20) input.remove_prefix(1);
  while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20) input.remove_suffix(1);
  std::string out;
  for (const char c : input) {
    // Tabs and line breaks go from anywhere in the text, even inside the scheme, so a URL wrapped
    // over two lines still parses.
    if (c != '\t' && c != '\n' && c != '\r') out += c;
  }
  return out;
}

}  // namespace

Result<WebUrl> parse_web_url(std::string_view raw) {
  const std::string input = strip_and_clean(raw);
  if (input.empty() || !is_alpha(input[0])) return fail(std::string(kNoBase));
  size_t i = 0;
  while (i < input.size() && (is_alpha(input[i]) || is_digit(input[i]) || input[i] == '+' || input[i] == '-' ||
                              input[i] == '.')) {
    ++i;
  }
  if (i >= input.size() || input[i] != ':') return fail(std::string(kNoBase));

  WebUrl url;
  for (size_t k = 0; k < i; ++k) url.scheme += lower(input[k]);
  const std::string_view rest = std::string_view(input).substr(i + 1);
  const bool special = is_special(url.scheme);
  // Files are never opened; their scheme is all a caller needs.
  if (url.scheme == "file") return url;

  const Tail tail = split_tail(rest);
  std::string out = url.scheme + ":";
  if (special) {
    std::string_view after = tail.before;
    while (!after.empty() && (after.front() == '/' || after.front() == '\\')) after.remove_prefix(1);
    const size_t end = after.find_first_of("/\\");
    auto authority = serialize_authority(after.substr(0, end), url.scheme, true);
    if (!authority) return authority.failure();
    out += "//" + *authority;
    out += end == std::string_view::npos ? "/" : serialize_path(after.substr(end), true);
  } else if (tail.before.starts_with("//")) {
    const std::string_view after = tail.before.substr(2);
    const size_t end = after.find('/');
    auto authority = serialize_authority(after.substr(0, end), url.scheme, false);
    if (!authority) return authority.failure();
    out += "//" + *authority;
    if (end != std::string_view::npos) out += serialize_path(after.substr(end), false);
  } else if (tail.before.starts_with("/")) {
    out += serialize_path(tail.before, false);
  } else {
    // An opaque path, as in "mailto:someone@example.org".
    percent_encode(tail.before, EncodeSet::C0, out);
  }
  append_query_fragment(tail, special, out);
  url.serialized = std::move(out);
  return url;
}

}  // namespace velna
