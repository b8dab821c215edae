// Decoding project text files and the binary sniff.
#include "encoding/text_file.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include "encoding/decoders.hpp"
#include "encoding/utf8.hpp"
#include "support/log.hpp"
#include "support/temp_dir.hpp"

namespace velna {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Each test puts exact bytes into a temporary file, or straight into a string, runs the sniff,
// reader or UTF-8 check on them, and compares the result, error text and log records with
// literals. read_text serves cases that must succeed; tests that need the error or the file's path
// call read_text_file themselves. LogCapture takes over the log sink while it lives, so it must
// exist before the read whose records are checked. kReplacement is U+FFFD in UTF-8, which stands
// in decoded text for each malformed part.
const std::string kReplacement = "\xEF\xBF\xBD";

// Collects the log records of one test.
class LogCapture {
 public:
  LogCapture() {
    // The sink holds this, so the object must stay where it is while installed; the mutex member
    // already rules out copying and moving it.
    set_log_sink([this](const LogRecord& r) {
      std::lock_guard lock(mutex_);
      records_.push_back(std::string(r.target) + " " + std::string(r.message));
      levels_.push_back(r.level);
    });
  }
  // Installs an empty sink, not the one that was there before, so two captures must not overlap:
  // the end of the inner one would leave the outer one deaf.
  ~LogCapture() { set_log_sink({}); }
  std::vector<std::string> records() {
    std::lock_guard lock(mutex_);
    return records_;
  }
  std::vector<LogLevel> levels() {
    std::lock_guard lock(mutex_);
    return levels_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> records_;
  // Filled together with records_ under one lock, so the same index in both lists means the same
  // record.
  std::vector<LogLevel> levels_;
};

// Low byte first and no mark added, so callers put FF FE in front themselves. Surrogates go
// through as two plain units: U+1F600 is D83D DE00 and becomes 3D D8 00 DE.
std::string utf16le(std::u16string_view s) {
  std::string out;
  for (const char16_t c : s) {
    out += static_cast<char>(c & 0xFF);
    out += static_cast<char>(c >> 8);
  }
  return out;
}
std::string utf16be(std::u16string_view s) {
  std::string out;
  for (const char16_t c : s) {
    out += static_cast<char>(c >> 8);
    out += static_cast<char>(c & 0xFF);
  }
  return out;
}

// A failed read is reported without stopping the test and gives an empty string, so a case that
// expects "" still fails through the expectation here.
std::string read_text(const TempDir& dir, const std::string& bytes) {
  const auto text = read_text_file(dir.write("f.txt", bytes));
  EXPECT_TRUE(text) << text.error();
  return text ? *text : std::string();
}

// ---------------------------------------------------------------- binary sniff

TEST(BinarySniff, NulCountThresholds) {
  TempDir dir;
  // NUL bytes go to the even places 0, 2, 4 and so on, so size must be more than 2 * (nuls - 1).
  // With 41 of them the last is at 80, well inside the sniffed part.
  const auto with_nuls = [](size_t size, size_t nuls) {
    std::string s(size, 'a');
    for (size_t i = 0; i < nuls; ++i) s[i * 2] = '\0';
    return s;
  };
  struct Case {
    std::string bytes;
    bool binary;
  };
  // The cases fit a limit of 4 NUL bytes, or a 200th of the sniffed bytes if that is more, which
  // must be exceeded: 999 / 200 is 4, so 5 is binary, and 8192 / 200 is 40, so 41 is. The long
  // tail of letters shows that the limit also comes from the first 8192 bytes: 108192 / 200 would
  // be 540 and make that file text.
  const std::vector<Case> cases = {
      {"", false},
      {std::string(1, '\0'), false},
      {with_nuls(100, 4), false},
      {with_nuls(100, 5), true},
      {with_nuls(999, 5), true},
      {with_nuls(2000, 10), false},  // threshold 2000 / 200 = 10
      {with_nuls(2000, 11), true},
      {with_nuls(8192, 40), false},
      {with_nuls(8192, 41), true},
      // Only the first 8192 bytes count.
      {std::string(8192, 'a') + std::string(1000, '\0'), false},
      {with_nuls(8192, 41) + std::string(100000, 'a'), true},
      // A UTF-16 byte-order mark means text, however many NUL bytes follow.
      {"\xFF\xFE" + std::string(500, '\0'), false},
      {"\xFE\xFF" + std::string(500, '\0'), false},
      // ASCII stored as UTF-16 without a mark: two characters are text, five binary.
      {utf16le(u"ab"), false},
      {utf16le(u"abcde"), true},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto binary = is_binary_file(dir.write("f" + std::to_string(i), cases[i].bytes));
    ASSERT_TRUE(binary) << binary.error();
    EXPECT_EQ(*binary, cases[i].binary) << "case " << i;
  }
}

TEST(BinarySniff, Errors) {
  TempDir dir;
  const auto missing = is_binary_file(dir / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Failed to open file: No such file or directory (os error 2)");
  // A folder can be opened for reading on Linux and fails only at the first read, hence the other
  // prefix than for a missing file.
  const auto folder = is_binary_file(dir.path());
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error(), "Failed to read file: Is a directory (os error 21)");
}

// ---------------------------------------------------------------- UTF-8

TEST(ReadText, Utf8WithAndWithoutMark) {
  TempDir dir;
  EXPECT_EQ(read_text(dir, ""), "");
  EXPECT_EQ(read_text(dir, "plain\r\nline\n"), "plain\r\nline\n");
  EXPECT_EQ(read_text(dir, "caf\xC3\xA9 \xF0\x9F\x98\x80"), "caf\xC3\xA9 \xF0\x9F\x98\x80");
  // The literal is split after the mark because c, a and f are hex digits and would be read as
  // part of the \xBF escape.
  EXPECT_EQ(read_text(dir, "\xEF\xBB\xBF" "caf\xC3\xA9"), "caf\xC3\xA9");
  EXPECT_EQ(read_text(dir, "\xEF\xBB\xBF"), "");
  EXPECT_EQ(read_text(dir, "\xEF\xBB\xBF\xEF\xBB\xBFx"), "\xEF\xBB\xBFx");  // only the first mark is dropped
}

// A UTF-8 mark commits the file to UTF-8: bad bytes after it are refused, not read as Windows-1252
// as they would be without the mark. The index counts from behind the mark, so the bad byte in the
// first case is at 2, not 5.
TEST(ReadText, InvalidUtf8AfterMarkIsAnError) {
  TempDir dir;
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"\xEF\xBB\xBF" "ab\xE9", "Invalid UTF-8 after BOM: incomplete utf-8 byte sequence from index 2"},
      {"\xEF\xBB\xBF" "ab\xE9z", "Invalid UTF-8 after BOM: invalid utf-8 sequence of 1 bytes from index 2"},
      {"\xEF\xBB\xBF\xFF", "Invalid UTF-8 after BOM: invalid utf-8 sequence of 1 bytes from index 0"},
      {"\xEF\xBB\xBF\xE2\x82z", "Invalid UTF-8 after BOM: invalid utf-8 sequence of 2 bytes from index 0"},
  };
  for (const auto& [bytes, message] : cases) {
    const auto text = read_text_file(dir.write("f.txt", bytes));
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error(), message);
  }
}

TEST(ReadText, MissingFile) {
  TempDir dir;
  // Unlike is_binary_file, the reader gives the same "Failed to read file" prefix when the file
  // cannot even be opened.
  const auto text = read_text_file(dir / "nope.txt");
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error(), "Failed to read file: No such file or directory (os error 2)");
}

TEST(Utf8Check, StrictRules) {
  struct Case {
    std::string bytes;
    std::optional<size_t> valid_up_to;  // none: valid
    // None beside a set valid_up_to means the bytes end inside a sequence that more bytes could
    // complete. Otherwise it is the length of the bad part: E2 82 before an x gives 2, F0 9F 98
    // before an x gives 3.
    std::optional<size_t> error_len;
  };
  const std::vector<Case> cases = {
      {"", {}, {}},
      {"ascii only, long enough to take the fast path", {}, {}},
      {"\xC2\x80\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF\xF0\x90\x80\x80\xF4\x8F\xBF\xBF", {}, {}},
      {"\xC0\x80", 0, 1},                // overlong
      {"\xE0\x80\x80", 0, 1},            // overlong
      {"\xED\xA0\x80", 0, 1},            // surrogate
      {"\xF4\x90\x80\x80", 0, 1},        // above U+10FFFF
      {"\xF5\x80\x80\x80", 0, 1},
      {"abcdefghij\x80", 10, 1},         // lone continuation
      {"ab\xE2\x82", 2, std::nullopt},   // cut short at the end
      {"ab\xE2\x82x", 2, 2},
      {"\xF0\x9F\x98", 0, std::nullopt},
      {"\xF0\x9F\x98x", 0, 3},
  };
  for (const Case& c : cases) {
    const auto error = find_utf8_error(c.bytes);
    ASSERT_EQ(error.has_value(), c.valid_up_to.has_value()) << c.bytes;
    if (!error) continue;
    EXPECT_EQ(error->valid_up_to, *c.valid_up_to) << c.bytes;
    EXPECT_EQ(error->error_len, c.error_len) << c.bytes;
  }
  std::string lossy;
  // A sequence cut short is replaced as a whole, not byte by byte: F0 9F 98 gives one mark, C0
  // another, and E2 82 at the end a third.
  EXPECT_TRUE(decode_utf8_lossy("a\xF0\x9F\x98z\xC0\xE2\x82", lossy));
  EXPECT_EQ(lossy, "a" + kReplacement + "z" + kReplacement + kReplacement);
}

// The quick whole-text check works on blocks of 32 bytes: every valid and
// invalid form, placed across each block edge, in a run of text long enough
// to take it, and random bytes near text, get the same answer as the check
// that says where a text goes wrong.
TEST(Utf8Check, TheQuickCheckAgreesEverywhere) {
  // The nine valid forms must stay first: the random rounds below pick from them with % 9, so
  // adding a valid form means changing that number too.
  const std::vector<std::string> forms = {
      "\xC2\x80", "\xDF\xBF", "\xE0\xA0\x80", "\xEF\xBF\xBF", "\xED\x9F\xBF", "\xEE\x80\x80",
      "\xF0\x90\x80\x80", "\xF4\x8F\xBF\xBF", "\xF3\xBF\xBF\xBF",  // valid
      "\xC0\x80", "\xC1\xBF", "\xE0\x9F\xBF", "\xED\xA0\x80", "\xF0\x8F\xBF\xBF", "\xF4\x90\x80\x80",
      "\xF5\x80\x80\x80", "\xFF", "\x80", "\xBF\x80", "\xC2", "\xE2\x82", "\xF0\x9F\x98", "\xC2\xC2\x80",
      "\xE2\x82\xAC\xAC", "\xF0\x9F\x98\x80\x80", "\xC3\xA9\xA9"};
  const std::string text = "caf\xC3\xA9 r\xC3\xA9sum\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 plain words and more of them ";
  for (const std::string& form : forms) {
    // Starts from 0 to 100 pass the block edges at 32, 64 and 96, so a three-byte form at 30 or 31
    // lies across the first one. In the mixed text a start may also cut a letter, which is fine,
    // since the two checks are compared with each other and not with a fixed answer.
    for (size_t at = 0; at <= 100; ++at) {
      for (const std::string& around : {std::string(200, 'a'), text + text + text}) {
        std::string bytes = around.substr(0, at) + form + around.substr(at);
        EXPECT_EQ(is_valid_utf8(bytes), !find_utf8_error(bytes).has_value()) << at << " " << bytes;
        bytes = around.substr(0, at) + form;  // the form ends the text
        EXPECT_EQ(is_valid_utf8(bytes), !find_utf8_error(bytes).has_value()) << at << " " << bytes;
      }
    }
  }
  // A fixed seed and unsigned arithmetic that wraps give the same bytes in every run, so the round
  // number in a failure is enough to find the case again.
  std::uint32_t seed = 12345;
  const auto next = [&] { return seed = seed * 1664525u + 1013904223u; };
  for (int round = 0; round < 4000; ++round) {
    std::string bytes = text.substr(0, next() % text.size());
    const size_t length = 64 + next() % 100;
    while (bytes.size() < length) {
      const std::uint32_t r = next();
      // One value in four adds a lone byte from 0x80 to 0xFF. The others add a form, from the
      // whole list when three bits of r are zero and from the valid ones otherwise.
      if (r % 4 == 0) {
        bytes += static_cast<char>(0x80 + (r >> 8) % 0x80);
      } else {
        const std::string& form = forms[(r >> 8) % forms.size()];
        bytes += (r >> 16) % 8 == 0 ? form : forms[(r >> 8) % 9];
      }
      if (r % 3 == 0) bytes += text.substr(0, (r >> 20) % 40);
    }
    EXPECT_EQ(is_valid_utf8(bytes), !find_utf8_error(bytes).has_value()) << round;
  }
}

// ---------------------------------------------------------------- UTF-16

TEST(ReadText, Utf16WithMark) {
  TempDir dir;
  const std::u16string sample = u"Gr\u00FC\u00DFe \U0001F600 \u20AC";
  const std::string expected = "Gr\xC3\xBC\xC3\x9F" "e \xF0\x9F\x98\x80 \xE2\x82\xAC";
  LogCapture log;
  EXPECT_EQ(read_text(dir, "\xFF\xFE" + utf16le(sample)), expected);
  EXPECT_EQ(read_text(dir, "\xFE\xFF" + utf16be(sample)), expected);
  EXPECT_EQ(read_text(dir, "\xFF\xFE"), "");
  EXPECT_EQ(read_text(dir, "\xFE\xFF"), "");
  EXPECT_EQ(read_text(dir, "\xFF\xFE" + utf16le(u"a\r\nb")), "a\r\nb");
  EXPECT_TRUE(log.records().empty());
}

TEST(ReadText, MalformedUtf16IsReplacedAndLogged) {
  TempDir dir;
  struct Case {
    std::string bytes;
    std::string text;
    std::string log;
  };
  const std::string le = "Encoding: UTF-16 LE decoding had errors for ";
  const std::string be = "Encoding: UTF-16 BE decoding had errors for ";
  // Literals with a NUL inside carry an explicit length, as std::string would otherwise stop at
  // the NUL. In the last case the units are D83D, D83D, DE00: the first lead has no trail and is
  // replaced, the second pairs up to U+1F600.
  const std::vector<Case> cases = {
      {"\xFF\xFE" + utf16le(u"ab") + "c", "ab" + kReplacement, le},              // odd trailing byte
      {"\xFE\xFF" + utf16be(u"ab") + "c", "ab" + kReplacement, be},
      {"\xFF\xFE" + utf16le(u"a") + "\x3D\xD8" + utf16le(u"b"), "a" + kReplacement + "b", le},  // unpaired lead
      {"\xFF\xFE" + utf16le(u"a") + std::string("\x00\xDC", 2), "a" + kReplacement, le},         // lone trail
      {"\xFF\xFE" + utf16le(u"a") + "\x3D\xD8", "a" + kReplacement, le},         // lead at the end
      {"\xFF\xFE\x3D\xD8" "c", kReplacement, le},                                // lead, then an odd byte: one
      {std::string("\xFF\xFE\x3D\xD8\x3D\xD8\x00\xDE", 8), kReplacement + "\xF0\x9F\x98\x80", le},  // lead, lead, trail
  };
  for (const Case& c : cases) {
    // A new capture for each case, so that comparing with a one-element list proves this read
    // logged exactly once.
    LogCapture log;
    const fs::path f = dir.write("f.txt", c.bytes);
    const auto text = read_text_file(f);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, c.text);
    EXPECT_EQ(log.records(), std::vector<std::string>{"velna_lib::encoding " + c.log + f.string()});
    EXPECT_EQ(log.levels(), std::vector<LogLevel>{LogLevel::Warn});
  }
}

// After a UTF-16 mark the rest is looked at for a mark again, and that one decides the decoding
// and is dropped too. FE FF FF FE is therefore read as little-endian, whereas a second mark behind
// a UTF-8 one stays in the text.
TEST(ReadText, SecondByteOrderMarkWins) {
  TempDir dir;
  LogCapture log;
  EXPECT_EQ(read_text(dir, "\xFE\xFF\xFF\xFE" + utf16le(u"hi \u00E9")), "hi \xC3\xA9");
  EXPECT_EQ(read_text(dir, "\xFF\xFE\xFE\xFF" + utf16be(u"hi \u00E9")), "hi \xC3\xA9");
  EXPECT_EQ(read_text(dir, "\xFF\xFE\xEF\xBB\xBF" "caf\xC3\xA9"), "caf\xC3\xA9");
  EXPECT_EQ(read_text(dir, "\xFF\xFE\xFF\xFE"), "");
  // Must come before the malformed read below: the capture keeps adding up, and the count of 1 at
  // the end is meant for that read alone.
  EXPECT_TRUE(log.records().empty());
  // Inside a UTF-16 file a UTF-8 part is decoded with replacements, not refused.
  EXPECT_EQ(read_text(dir, "\xFE\xFF\xEF\xBB\xBF" "a\xFF"), "a" + kReplacement);
  EXPECT_EQ(log.records().size(), 1u);
}

// ---------------------------------------------------------------- Windows-1252

TEST(ReadText, Windows1252Fallback) {
  TempDir dir;
  LogCapture log;
  const fs::path f = dir.write("latin.txt", "caf\xE9 \x80 \x81 \x8D \x9F \xA0\xFF");
  const auto text = read_text_file(f);
  ASSERT_TRUE(text);
  // 80 and 9F have their own characters, the euro sign and U+0178. 81 and 8D have none and keep
  // their value as control characters, and bytes from A0 up equal their code points.
  EXPECT_EQ(*text, "caf\xC3\xA9 \xE2\x82\xAC \xC2\x81 \xC2\x8D \xC5\xB8 \xC2\xA0\xC3\xBF");
  EXPECT_EQ(log.records(), std::vector<std::string>{"velna_lib::encoding Encoding: decoded " + f.string() +
                                                    " as Windows-1252 (not valid UTF-8)"});
  EXPECT_EQ(log.levels(), std::vector<LogLevel>{LogLevel::Info});
  EXPECT_EQ(read_text(dir, "\xE9"), "\xC3\xA9");
  EXPECT_EQ(read_text(dir, "\xC0\x80"), "\xC3\x80\xE2\x82\xAC");  // overlong UTF-8 is not UTF-8
}

TEST(Windows1252, WholeHighRangeFollowsTheIndex) {
  const char16_t expected[32] = {0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                 0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
                                 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};
  for (int b = 0; b < 256; ++b) {
    std::string decoded, want;
    decode_windows_1252(std::string(1, static_cast<char>(b)), decoded);
    // Only 80 to 9F go through the table; any other byte is its own code point. Within the table
    // 81, 8D, 8F, 90 and 9D also map to themselves.
    append_utf8(want, b >= 0x80 && b < 0xA0 ? expected[b - 0x80] : static_cast<char32_t>(b));
    EXPECT_EQ(decoded, want) << b;
  }
}

TEST(ReadText, TruncatedAndRandomBytesNeverFail) {
  TempDir dir;
  std::string bytes;
  std::uint32_t seed = 12345;
  for (int i = 0; i < 20000; ++i) {
    seed = seed * 1103515245 + 12345;
    // Takes bits 16 to 23, because the low bits of such a generator repeat after very few steps.
    bytes += static_cast<char>(seed >> 16);
  }
  // The UTF-8 mark is left out on purpose, since bad bytes after it are an error. Behind the
  // UTF-16 marks the odd cuts leave half a unit at the end.
  for (const std::string& prefix : {std::string(), std::string("\xFF\xFE"), std::string("\xFE\xFF")}) {
    for (size_t cut : {1u, 2u, 3u, 7u, 1001u, 20000u}) {
      const auto text = read_text_file(dir.write("r.bin", prefix + bytes.substr(0, cut)));
      ASSERT_TRUE(text);
      EXPECT_TRUE(is_valid_utf8(*text));
    }
  }
}

}  // namespace
}  // namespace velna
