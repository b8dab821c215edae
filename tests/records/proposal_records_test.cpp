// The proposals file, the reads file and the proposal replies: exact text
// written, the forms read back, and what a file written by the assistant's
// connector turns into after our next save.
#include <gtest/gtest.h>

#include "records/proposal_records.hpp"

namespace velna {
namespace {

// Builds an instant from Unix seconds in UTC plus a nanosecond part, which defaults to a whole
// second.
DateTime at(std::int64_t seconds, std::uint32_t nanos = 0) { return DateTime{seconds, nanos}; }

// The Unix time of 2025-03-04T05:06:07Z: 1735689600 for the start of 2025, plus 62 days (5356800),
// plus 18367 seconds for 05:06:07.
constexpr std::int64_t k2025_03_04_05_06_07 = 1741064767;

// Builds two proposals chosen to differ in their optional parts: p1 has a fractional time, two
// changes and no rejection reason, while p2 has a whole-second time, a reason and no changes. It
// must stay in step with kSampleStatePretty and with the compact texts in CompactReplies.
ProposalsState sample_state() {
  Proposal edit;
  edit.id = "p1";
  edit.description = "Tidy \"intro\"";
  // 250,000,000 nanoseconds are a quarter of a second, written as .250.
  edit.timestamp = at(k2025_03_04_05_06_07, 250'000'000);
  edit.status = ProposalStatus::Pending;
  edit.source = default_proposal_source();
  // The positional order is file path, new path, operation, description, new content, old content.
  // New content comes before old content, as in the written text, so swapping the two strings
  // compiles but reverses the edit.
  edit.changes = {
      FileChange{"notes/a.md", std::nullopt, FileOperation::Edit, "Reword", "new\ttext\n", "old\r\n", {}},
      FileChange{"old.md", "new.md", FileOperation::Move, "Rename", std::nullopt, std::nullopt, {}},
  };
  Proposal rejected;
  rejected.id = "p2";
  rejected.description = "Drop";
  rejected.timestamp = at(k2025_03_04_05_06_07);
  rejected.status = ProposalStatus::Rejected;
  rejected.rejection_reason = "not now";
  rejected.source = ProposalSource{ProposalSourceType::User, "restore", {}};
  // The map key repeats the id held in the proposal, and the file carries both.
  return ProposalsState{{{"p1", edit}, {"p2", rejected}}, {}};
}

// Two kinds of absent value meet here. An unset new_path or rejection_reason is left out, whereas
// unset new_content and old_content are written as null. A whole-second time has no fraction, an
// empty list stays on one line as [], and no newline follows the last brace.
constexpr const char* kSampleStatePretty = R"({
  "proposals": {
    "p1": {
      "id": "p1",
      "description": "Tidy \"intro\"",
      "timestamp": "2025-03-04T05:06:07.250Z",
      "status": "pending",
      "source": {
        "type": "ai",
        "identifier": "claude"
      },
      "changes": [
        {
          "file_path": "notes/a.md",
          "operation": "edit",
          "description": "Reword",
          "new_content": "new\ttext\n",
          "old_content": "old\r\n"
        },
        {
          "file_path": "old.md",
          "new_path": "new.md",
          "operation": "move",
          "description": "Rename",
          "new_content": null,
          "old_content": null
        }
      ]
    },
    "p2": {
      "id": "p2",
      "description": "Drop",
      "timestamp": "2025-03-04T05:06:07Z",
      "status": "rejected",
      "rejection_reason": "not now",
      "source": {
        "type": "user",
        "identifier": "restore"
      },
      "changes": []
    }
  }
})";

TEST(ProposalRecords, ProposalsFileGoldenBothWays) {
  // The same state serves both directions, so a writer and a reader that are wrong in the same way
  // are still caught by the fixed text.
  const ProposalsState state = sample_state();
  EXPECT_EQ(serialize_proposals_pretty(state), kSampleStatePretty);
  auto back = deserialize_proposals_state(kSampleStatePretty);
  ASSERT_TRUE(back.ok()) << back.error();
  // Equality covers the contents with their \r\n and tab, so line endings have to survive the trip
  // unchanged.
  EXPECT_EQ(*back, state);

  // An empty state still writes its proposals key with an empty object.
  EXPECT_EQ(serialize_proposals_pretty(ProposalsState{}), "{\n  \"proposals\": {}\n}");
  // Four forms that read as no proposals: an object without the key, an empty array, an array
  // holding an empty map, and an object with only an unknown key and white space around it. The
  // missing key is accepted here, but an explicit null is an error, as ReadFailures shows.
  for (const char* empty : {"{}", "[]", "[{}]", " {\"other\": 1}\r\n"}) {
    auto r = deserialize_proposals_state(empty);
    ASSERT_TRUE(r.ok()) << empty << ": " << r.error();
    EXPECT_TRUE(r->proposals.empty()) << empty;
  }
}

TEST(ProposalRecords, CompactReplies) {
  const ProposalsState state = sample_state();
  // This reference points into the map owned by state, so state has to outlive it.
  const Proposal& p2 = state.proposals.at("p2");
  EXPECT_EQ(serialize_proposal(p2),
            R"({"id":"p2","description":"Drop","timestamp":"2025-03-04T05:06:07Z","status":"rejected",)"
            R"("rejection_reason":"not now","source":{"type":"user","identifier":"restore"},"changes":[]})");
  // No proposal is the bare word null, so a caller can tell it from a proposal object.
  EXPECT_EQ(serialize_optional_proposal(std::nullopt), "null");
  EXPECT_EQ(serialize_proposal_list({}), "[]");
  const Proposal& p1 = state.proposals.at("p1");
  // The compact form follows the same rules as the pretty file: p1 has no rejection_reason key,
  // and its edit has no new_path key, but the move shows both contents as null.
  EXPECT_EQ(serialize_proposal_list({p1}),
            R"([{"id":"p1","description":"Tidy \"intro\"","timestamp":"2025-03-04T05:06:07.250Z",)"
            R"("status":"pending","source":{"type":"ai","identifier":"claude"},"changes":[)"
            R"({"file_path":"notes/a.md","operation":"edit","description":"Reword",)"
            R"("new_content":"new\ttext\n","old_content":"old\r\n"},)"
            R"({"file_path":"old.md","new_path":"new.md","operation":"move","description":"Rename",)"
            R"("new_content":null,"old_content":null}]}])");

  // Stale files are listed by path in the order given.
  EXPECT_EQ(serialize_proposal_staleness(ProposalStaleness{true, {"a.md", "b/c.md"}}),
            R"({"is_stale":true,"stale_files":["a.md","b/c.md"]})");
  EXPECT_EQ(serialize_proposal_staleness(ProposalStaleness{}), R"({"is_stale":false,"stale_files":[]})");
  // These timestamps are held as text and written unchanged, so they keep +00:00 where a
  // proposal's own timestamp ends in Z. The counts fit together: 3 in total is 1 pending plus 2
  // terminal.
  EXPECT_EQ(serialize_proposal_stats(ProposalStats{3, 1, 2, 4096, "2025-03-04T05:06:07+00:00",
                                                   "2025-03-05T00:00:00.500+00:00"}),
            R"({"total_count":3,"pending_count":1,"terminal_count":2,"total_size_bytes":4096,)"
            R"("oldest_timestamp":"2025-03-04T05:06:07+00:00","newest_timestamp":"2025-03-05T00:00:00.500+00:00"})");
  // Without proposals there is no oldest or newest time, and both keys stay in the reply as null.
  EXPECT_EQ(serialize_proposal_stats(ProposalStats{}),
            R"({"total_count":0,"pending_count":0,"terminal_count":0,"total_size_bytes":0,)"
            R"("oldest_timestamp":null,"newest_timestamp":null})");
  // The warning is written even when unset, as null, unlike the rejection reason of a proposal,
  // which is dropped.
  EXPECT_EQ(serialize_prune_result(PruneResult{2, {"a", "b"}, 5, 1234, std::nullopt}),
            R"({"deleted_count":2,"deleted_ids":["a","b"],"remaining_count":5,)"
            R"("remaining_size_bytes":1234,"warning":null})");
  EXPECT_EQ(serialize_prune_result(PruneResult{0, {}, 9, 99, "still over"}),
            R"({"deleted_count":0,"deleted_ids":[],"remaining_count":9,"remaining_size_bytes":99,)"
            R"("warning":"still over"})");
}

// Each text is read as a Proposal and written back compact.
TEST(ProposalRecords, AcceptedFormsOfAProposal) {
  // The usual end of the expected text: the default source written out, then an empty change list.
  // Cases with their own source or changes spell out their end instead.
  constexpr const char* kTail = R"("source":{"type":"ai","identifier":"claude"},"changes":[]})";
  struct Case {
    const char* text;
    // This is a std::string because the expected text is joined at run time, while the input is a
    // plain literal.
    std::string written;
  };
  // The shared start holds the timestamp in its normal form. The input 07:06:07+02:00 ends up here
  // because taking off the two hours gives 05:06:07Z. The case with .120000 cannot use it, since
  // its fraction is kept and shortened to .120.
  const std::string head = R"({"id":"p","description":"d","timestamp":"2025-03-04T05:06:07Z",)";
  // The status forms differ in what they keep. A bare unrecognised string such as "expired" is
  // written back word for word, capitals included, but the object form {"later":null} loses its
  // name and comes back as "unknown". A recognised name in object form, such as
  // {"withdrawn":null}, becomes a plain string.
  const std::vector<Case> cases = {
      // no source: the assistant, written out explicitly
      {R"({"id":"p","description":"d","timestamp":"2025-03-04T05:06:07Z","status":"pending","changes":[]})",
       head + R"("status":"pending",)" + kTail},
      // unrecognised statuses read as unknown and are written back as they were
      {R"({"id":"p","description":"d","timestamp":"2025-03-04T05:06:07Z","status":"Pending","changes":[]})",
       head + R"("status":"Pending",)" + kTail},
      {R"({"id":"p","description":"d","timestamp":"2025-03-04T05:06:07Z","status":"expired","changes":[]})",
       head + R"("status":"expired",)" + kTail},
      {R"({"id":"p","description":"d","timestamp":"2025-03-04T05:06:07Z","status":{"withdrawn":null},"changes":[]})",
       head + R"("status":"withdrawn",)" + kTail},
      {R"({"id":"p","description":"d","timestamp":"2025-03-04T05:06:07Z","status":{"later":null},"changes":[]})",
       head + R"("status":"unknown",)" + kTail},
      // a null reason is none and is left out
      {R"({"id":"p","description":"d","timestamp":"2025-03-04T05:06:07Z","status":"accepted","rejection_reason":null,"changes":[]})",
       head + R"("status":"accepted",)" + kTail},
      // whole-second milliseconds and offsets become the UTC instant
      {R"({"id":"p","description":"d","timestamp":"2025-03-04T05:06:07.000Z","status":"pending","changes":[]})",
       head + R"("status":"pending",)" + kTail},
      {R"({"id":"p","description":"d","timestamp":"2025-03-04T07:06:07+02:00","status":"pending","changes":[]})",
       head + R"("status":"pending",)" + kTail},
      {R"({"id":"p","description":"d","timestamp":"2025-03-04T05:06:07.120000Z","status":"pending","changes":[]})",
       R"({"id":"p","description":"d","timestamp":"2025-03-04T05:06:07.120Z","status":"pending",)" +
           std::string(kTail)},
      // the array form, all seven members
      {R"(["p","d","2025-03-04T05:06:07Z","rejected","why",["user","restore"],[]])",
       head + R"("status":"rejected","rejection_reason":"why","source":{"type":"user","identifier":"restore"},"changes":[]})"},
      // changes: enum object form, array form, absent contents, unknown keys
      {R"({"changes":[{"operation":{"create":null},"file_path":"n.md","description":"c","new_content":"x","x":[1]},)"
       R"(["m.md",null,"delete","gone",null,null]],"status":"pending","timestamp":"2025-03-04T05:06:07Z","description":"d","id":"p"})",
       head + R"("status":"pending","source":{"type":"ai","identifier":"claude"},"changes":[)"
              R"({"file_path":"n.md","operation":"create","description":"c","new_content":"x","old_content":null,"x":[1]},)"
              R"({"file_path":"m.md","operation":"delete","description":"gone","new_content":null,"old_content":null}]})"},
  };
  for (const auto& c : cases) {
    // Input and output are compared as text rather than as records, so the test also pins member
    // order and which optional keys appear.
    auto r = deserialize_proposal(c.text);
    // Stops the test at the first text that fails to read, because the next line dereferences the
    // result.
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.error();
    EXPECT_EQ(serialize_proposal(*r), c.written) << c.text;
  }
}

TEST(ProposalRecords, ReadFailures) {
  struct Case {
    const char* text;
    const char* message;
  };
  // Messages are compared in full, position included. A wrong value is reported at its last
  // character: null in the first case fills columns 14 to 17, hence 17. A missing field is
  // reported at the closing brace of its object, and a duplicate at the end of the second key.
  // When several fields are missing, the first in member order is named, so a proposal lacking id,
  // timestamp and changes reports id. In array form the length is the position that could not be
  // filled: four elements stop at the rejection reason.
  const std::vector<Case> cases = {
      {R"({"proposals":null})", "invalid type: null, expected a map at line 1 column 17"},
      {R"({"proposals":{"p":{"id":"p","description":"d","timestamp":"2025-03-04T05:06:07Z","status":"pending","source":null,"changes":[]}}})",
       "invalid type: null, expected struct ProposalSource at line 1 column 113"},
      {R"({"proposals":{"p":{"id":"p","description":"d","timestamp":"2025-03-04T05:06:07Z","status":"pending","changes":null}}})",
       "invalid type: null, expected a sequence at line 1 column 114"},
      {R"({"proposals":{"p":{"description":"d","status":"pending"}}})",
       "missing field `id` at line 1 column 56"},
      {R"({"proposals":{"p":{"id":"p","description":"d","timestamp":"2025-03-04T05:06:07Z","status":"pending"}}})",
       "missing field `changes` at line 1 column 100"},
      {R"({"proposals":{"p":{"id":"p","id":"p"}}})", "duplicate field `id` at line 1 column 32"},
      {R"({"proposals":{"p":{"id":"p","description":"d","timestamp":"2025-03-04 05:06","status":"pending","changes":[]}}})",
       "premature end of input at line 1 column 76"},
      {R"({"proposals":{"p":{"id":"p","description":"d","timestamp":"2025-03-04T05:06:07Z","status":{"pending":1},"changes":[]}}})",
       "invalid type: integer `1`, expected unit at line 1 column 102"},
      {R"({"proposals":{"p":{"id":"p","description":"d","timestamp":"2025-03-04T05:06:07Z","status":"pending","source":{"type":"bot","identifier":"x"},"changes":[]}}})",
       "unknown variant `bot`, expected one of `ai`, `user`, `collaborator` at line 1 column 122"},
      {R"({"proposals":{"p":["p","d","2025-03-04T05:06:07Z","pending"]}})",
       "invalid length 4, expected struct Proposal with 7 elements at line 1 column 60"},
      // the source fills in before the missing change list is reported
      {R"({"proposals":{"p":["p","d","2025-03-04T05:06:07Z","pending",null]}})",
       "invalid length 6, expected struct Proposal with 7 elements at line 1 column 65"},
      {R"({"proposals":{"p":["p","d","2025-03-04T05:06:07Z","pending",null,{"type":"ai","identifier":"x"}]}})",
       "invalid length 6, expected struct Proposal with 7 elements at line 1 column 96"},
      {R"({"proposals":{}} {})", "trailing characters at line 1 column 18"},
      {"\xEF\xBB\xBF{\"proposals\":{}}", "expected value at line 1 column 1"},
  };
  for (const auto& c : cases) {
    // The texts go through the whole-file reader, so the columns count from the start of the file
    // and not from the start of the proposal.
    auto r = deserialize_proposals_state(c.text);
    // A text that reads successfully has no error to compare, so the test ends there.
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error(), c.message) << c.text;
  }
}

TEST(ProposalRecords, FileChangeAndSourceFailures) {
  struct Case {
    const char* text;
    const char* message;
  };
  // Operations are strict where statuses are lenient: "Edit" with a capital is an error, not an
  // unknown value. The object form may leave out both contents, but the array form needs six
  // elements, so five fail even though the missing one is the old content. The number 5 is not
  // turned into text.
  const std::vector<Case> changes = {
      {R"({"file_path":"a.md","operation":"Edit","description":"x"})",
       "unknown variant `Edit`, expected one of `create`, `edit`, `delete`, `move` at line 1 column 38"},
      {R"({"file_path":"a.md","operation":"rename","description":"x"})",
       "unknown variant `rename`, expected one of `create`, `edit`, `delete`, `move` at line 1 column 40"},
      {R"({"file_path":"a.md","description":"x"})", "missing field `operation` at line 1 column 38"},
      {R"({"operation":"edit"})", "missing field `file_path` at line 1 column 20"},
      {R"(["a.md",null,"edit","x",null])",
       "invalid length 5, expected struct FileChange with 6 elements at line 1 column 29"},
      {R"({"file_path":"a.md","operation":"edit","description":"x","new_content":5})",
       "invalid type: integer `5`, expected a string at line 1 column 72"},
  };
  for (const auto& c : changes) {
    // Here a change is read on its own, so column 38 for "Edit" is simply the closing quote of
    // that value within the short text.
    auto r = deserialize_file_change(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error(), c.message) << c.text;
  }
  // A source in array form needs type and identifier. Only the whole source may be absent from a
  // proposal; half of one is an error.
  auto short_source = deserialize_proposal_source(R"(["ai"])");
  ASSERT_FALSE(short_source.ok());
  EXPECT_EQ(short_source.error(),
            "invalid length 1, expected struct ProposalSource with 2 elements at line 1 column 6");
  // The type is valid here, so the reader gets as far as the closing brace, column 23, before it
  // finds the identifier missing.
  auto no_identifier = deserialize_proposal_source(R"({"type":"collaborator"})");
  ASSERT_FALSE(no_identifier.ok());
  EXPECT_EQ(no_identifier.error(), "missing field `identifier` at line 1 column 23");
}

// A proposals file as the connector writes it: its own member order,
// millisecond and offset timestamps, no source, keys we do not know.
constexpr const char* kConnectorProposals = R"({
  "version": 2,
  "proposals": {
    "k7f2": {
      "changes": [
        {
          "operation": "edit",
          "file_path": "chapters/one.md",
          "old_content": "Once upon\r\na time",
          "new_content": "Once upon\na time, again",
          "description": "Smoother opening",
          "diff_stats": {"added": 1, "removed": 0}
        },
        {
          "operation": "create",
          "file_path": "chapters/two.md",
          "new_content": "# Two\n",
          "description": "New chapter"
        }
      ],
      "status": "pending",
      "timestamp": "2025-06-01T14:30:00.000+02:00",
      "description": "Revise chapter one",
      "id": "k7f2",
      "session": "abc"
    },
    "k7f3": {
      "id": "k7f3",
      "description": "Move notes",
      "timestamp": "2025-06-01T12:31:15.042Z",
      "status": "superseded",
      "source": {"identifier": "claude-desktop", "type": "ai", "model": "x"},
      "changes": [
        {"file_path": "notes.md", "new_path": "archive/notes.md", "operation": "move",
         "description": "Archive", "new_content": null, "old_content": null}
      ]
    }
  }
}
)";

// What one read and one save make of the connector's file. Known members move into our fixed
// order, and unknown ones follow them inside the object they came from: version ends up after
// proposals, session after changes, diff_stats at the end of its change and model at the end of
// its source. The absent source of k7f2 is written out, and the null or missing contents become
// null. The final newline of the input is not kept.
constexpr const char* kConnectorProposalsRewritten = R"({
  "proposals": {
    "k7f2": {
      "id": "k7f2",
      "description": "Revise chapter one",
      "timestamp": "2025-06-01T12:30:00Z",
      "status": "pending",
      "source": {
        "type": "ai",
        "identifier": "claude"
      },
      "changes": [
        {
          "file_path": "chapters/one.md",
          "operation": "edit",
          "description": "Smoother opening",
          "new_content": "Once upon\na time, again",
          "old_content": "Once upon\r\na time",
          "diff_stats": {
            "added": 1,
            "removed": 0
          }
        },
        {
          "file_path": "chapters/two.md",
          "operation": "create",
          "description": "New chapter",
          "new_content": "# Two\n",
          "old_content": null
        }
      ],
      "session": "abc"
    },
    "k7f3": {
      "id": "k7f3",
      "description": "Move notes",
      "timestamp": "2025-06-01T12:31:15.042Z",
      "status": "superseded",
      "source": {
        "type": "ai",
        "identifier": "claude-desktop",
        "model": "x"
      },
      "changes": [
        {
          "file_path": "notes.md",
          "new_path": "archive/notes.md",
          "operation": "move",
          "description": "Archive",
          "new_content": null,
          "old_content": null
        }
      ]
    }
  },
  "version": 2
})";

// Statuses and members this version does not know are written back as read.
TEST(ProposalRecords, ConnectorWrittenProposalsFile) {
  auto state = deserialize_proposals_state(kConnectorProposals);
  ASSERT_TRUE(state.ok()) << state.error();
  // Checked with ASSERT because the lookups below use at(), which throws when a key is missing.
  ASSERT_EQ(state->proposals.size(), 2u);
  const Proposal& p = state->proposals.at("k7f2");
  // The .000 fraction reads as zero nanoseconds, which is why the rewritten text shows the time
  // without a fraction.
  EXPECT_EQ(p.timestamp, at(1748781000));  // 14:30+02:00 is 12:30 UTC
  EXPECT_EQ(p.source, default_proposal_source());
  EXPECT_FALSE(p.rejection_reason);
  ASSERT_EQ(p.changes.size(), 2u);
  EXPECT_EQ(p.changes[0].old_content, "Once upon\r\na time");
  // The create change has no old_content key at all. It reads as unset, the same as an explicit
  // null.
  EXPECT_FALSE(p.changes[1].old_content);
  // The enum only says Unknown. The word superseded still has to reach the rewritten text below,
  // so code that saves a proposal must not rebuild its status from the enum alone.
  EXPECT_EQ(state->proposals.at("k7f3").status, ProposalStatus::Unknown);
  // .042 is 42 milliseconds, or 42,000,000 nanoseconds; dropping the leading zero would give 420
  // instead.
  EXPECT_EQ(state->proposals.at("k7f3").timestamp.nanos, 42'000'000u);

  EXPECT_EQ(serialize_proposals_pretty(*state), kConnectorProposalsRewritten);
  // Our own text reads back to the same records.
  auto again = deserialize_proposals_state(kConnectorProposalsRewritten);
  ASSERT_TRUE(again.ok()) << again.error();
  // The source that was filled in on the first read is now explicit in the text, yet the records
  // compare equal, so reading our own output adds no difference.
  EXPECT_EQ(*again, *state);
}

TEST(ProposalRecords, ConnectorProposalWithBadOperationFailsTheWholeFile) {
  // The first proposal is valid and the second has a capitalised operation. The pieces join into
  // one line, so the column in the expected message counts across all of them.
  const std::string text = R"({"proposals":{"good":{"id":"good","description":"d","timestamp":"2025-01-01T00:00:00Z",)"
                           R"("status":"pending","changes":[]},"bad":{"id":"bad","description":"d",)"
                           R"("timestamp":"2025-01-01T00:00:00Z","status":"pending","changes":[)"
                           R"({"file_path":"a.md","operation":"Edit","description":"x"}]}}})";
  auto r = deserialize_proposals_state(text);
  // The reader returns an error for the file instead of the good proposal alone. A caller
  // therefore gets no partial state that a later save could write over the rest.
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(),
            "unknown variant `Edit`, expected one of `create`, `edit`, `delete`, `move` at line 1 column 259");
}

// ---------------------------------------------------------------- reads file

constexpr const char* kReadsPretty = R"({
  "a.md": {
    "read_at": "2025-06-01T12:30:00.125+00:00",
    "content_hash": "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08",
    "content": "test"
  },
  "dir/b é.md": {
    "read_at": "2025-06-01T12:30:00+00:00",
    "content_hash": "h",
    "content": "line\r\nnext"
  }
})";

TEST(ReadRecords, ReadsFileGoldenBothWays) {
  const FileReadsMap reads = {
      {"a.md", {"2025-06-01T12:30:00.125+00:00",
                "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08", "test", {}}},
      {"dir/b \xC3\xA9.md", {"2025-06-01T12:30:00+00:00", "h", "line\r\nnext", {}}},
  };
  EXPECT_EQ(serialize_reads_pretty(reads), kReadsPretty);
  // The second record has the hash "h", which reads without complaint: the reader does not check
  // the hash against the content.
  auto back = deserialize_reads(kReadsPretty);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, reads);
  // The reads file is the map itself, so an empty one is {} with no named key inside, unlike the
  // proposals file.
  EXPECT_EQ(serialize_reads_pretty({}), "{}");
}

// The reads file as the connector writes it: any time text, its own member
// order, extra keys, a record in array form and a path given twice.
TEST(ReadRecords, ConnectorWrittenReadsFile) {
  // A path given twice is allowed and the later record replaces the earlier one whole: size from
  // the first is gone, while mtime from the second is kept. A member repeated inside one record is
  // an error instead, as the failures below show.
  constexpr const char* kConnectorReads = R"({
  "notes/x.md": {"content": "x", "read_at": "2025-06-01T14:30:00.000+02:00", "content_hash": "hx", "size": 1},
  "y.md": ["yesterday", "hy", "y"],
  "notes/x.md": {"read_at": "later", "content_hash": "hx2", "content": "x2", "mtime": {"s": 1}}
})";
  auto reads = deserialize_reads(kConnectorReads);
  ASSERT_TRUE(reads.ok()) << reads.error();
  // Three entries with two distinct paths leave two records.
  ASSERT_EQ(reads->size(), 2u);
  EXPECT_EQ(reads->at("notes/x.md").content, "x2");
  // The read time is plain text here, so "later" and "yesterday" pass through as they are, where a
  // proposal's timestamp has to parse. The record in array form is written back as an object.
  EXPECT_EQ(serialize_reads_pretty(*reads), R"({
  "notes/x.md": {
    "read_at": "later",
    "content_hash": "hx2",
    "content": "x2",
    "mtime": {
      "s": 1
    }
  },
  "y.md": {
    "read_at": "yesterday",
    "content_hash": "hy",
    "content": "y"
  }
})");
}

TEST(ReadRecords, ReadFailures) {
  struct Case {
    const char* text;
    const char* message;
  };
  // All three members are required and null does not stand in for the content. The top level must
  // be an object: [] is refused here, at column 0, though the proposals file accepts it as empty.
  // Anything but white space after the closing brace is an error, reported at the first extra
  // character, the x in column 59.
  const std::vector<Case> cases = {
      {R"({"a.md":{"read_at":"t","content":"c"}})", "missing field `content_hash` at line 1 column 37"},
      {R"({"a.md":{"read_at":"t","content_hash":"h","content":null}})",
       "invalid type: null, expected a string at line 1 column 56"},
      {R"({"a.md":["t","h"]})", "invalid length 2, expected struct FileReadData with 3 elements at line 1 column 17"},
      {R"({"a.md":{"read_at":"t","read_at":"u"}})", "duplicate field `read_at` at line 1 column 32"},
      {R"([])", "invalid type: sequence, expected a map at line 1 column 0"},
      {R"({"a.md":{"read_at":"t","content_hash":"h","content":"c"}} x)", "trailing characters at line 1 column 59"},
  };
  for (const auto& c : cases) {
    // One bad record fails the whole read, as with proposals, and the message does not name the
    // path, so the column is the only pointer to the record.
    auto r = deserialize_reads(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error(), c.message) << c.text;
  }
}

}  // namespace
}  // namespace velna
