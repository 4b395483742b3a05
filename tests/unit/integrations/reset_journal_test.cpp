/*
 * Tests the reset journal: writing a receipt and parsing it back, how the parser places errors by
 * line and column, the lock path beside a journal, which phases each reset mode accepts, binding a
 * receipt to explicit targets, and the admission marker. sample_receipt is the shared valid
 * receipt. with_member edits the compact JSON of that receipt as text, so each parser case differs
 * from a valid receipt in exactly one place. Tests that touch files use a fresh TempDir each time.
 */
#include <gtest/gtest.h>

#include <string>

#include "integrations/reset_journal.hpp"
#include "support/temp_home.hpp"
#include "support/text_files.hpp"

namespace korvel {
namespace {

using testing::mode_of;
using testing::slurp;
using testing::TempDir;

// lifecycle_id starts equal to previous_lifecycle_id, the digest is 64 characters, and there is
// one running process, so every member of the compact form has a value that with_member can find.
Receipt sample_receipt() {
  Receipt r;
  r.reset_id = "r1";
  r.user = "u";
  r.user_home = "/home/u";
  r.state_home = "/home/u/.korvel";
  r.phase = "inventoried";
  r.previous_lifecycle_id = "0123456789abcdef0123456789abcdef";
  r.lifecycle_id = r.previous_lifecycle_id;
  r.integrated_clients = {"claude-code"};
  r.inventory_digest = std::string(64, 'a');
  r.running_processes = {{42, "Sun Dec 13 05:58:19 2026", "unknown", false}};
  return r;
}

// The compact form with one member's text replaced (or removed with "").
std::string with_member(std::string_view member, std::string_view replacement) {
  std::string text = receipt_compact_json(sample_receipt());
  // Only the first occurrence is replaced, so each member text passed in must be unique in the
  // compact form. If it is absent, the failure is recorded and the replace at npos then throws
  // std::out_of_range.
  auto at = text.find(member);
  EXPECT_NE(at, std::string::npos) << member;
  text.replace(at, member.size(), replacement);
  return text;
}

TEST(ResetJournal, WritesPrettyPrivateWithoutFinalNewlineAndReadsBack) {
  TempDir dir(false);
  const auto journal = dir.path() / "r1.json";
  // The journal is written with mode 0600 and two-space pretty JSON. schema_version comes first
  // and there is no final newline. Parsing it back must give a receipt equal to the fixture, and
  // the compact form keeps the same key order.
  ASSERT_TRUE(write_reset_receipt(journal, sample_receipt()));
  const std::string text = slurp(journal);
  EXPECT_EQ(mode_of(journal), 0600);
  EXPECT_TRUE(text.starts_with("{\n  \"schema_version\": 1,\n  \"reset_id\": \"r1\",\n  \"user\": \"u\","));
  EXPECT_NE(text.back(), '\n');
  auto back = parse_receipt(text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, sample_receipt());
  EXPECT_TRUE(receipt_compact_json(*back).starts_with(R"({"schema_version":1,"reset_id":"r1","user":)"));
}

TEST(ResetJournal, ReaderRefusesMissingAndRepeatedKeysWithTheirPlace) {
  struct Case {
    const char* name;
    std::string text;
    const char* starts;
  };
  const Case cases[] = {
      {"missing required", with_member(R"("user":"u",)", ""), "missing field `user` at line 1 column "},
      {"missing in a process", with_member(R"("build_id":"unknown",)", ""),
       "missing field `build_id` at line 1 column "},
      {"repeated", with_member(R"("user":"u",)", R"("user":"u","user":"v",)"),
       "duplicate field `user` at line 1 column "},
      {"wrong type", with_member(R"("signed_out":false)", R"("signed_out":"no")"),
       "invalid type for field `signed_out` at line 1 column "},
      {"not JSON", "{\n  \"schema_version\": 1,\n  oops", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = parse_receipt(c.text);
    ASSERT_FALSE(parsed);
    EXPECT_TRUE(parsed.error().starts_with(c.starts)) << parsed.error();
    EXPECT_NE(parsed.error().find(" at line "), std::string::npos) << parsed.error();
  }
  EXPECT_TRUE(parse_receipt("{\n  \"schema_version\": 1,\n  oops").error().ends_with(" at line 3 column 3"))
      << parse_receipt("{\n  \"schema_version\": 1,\n  oops").error();
  // A number out of range is placed at its last digit, as a syntax error is,
  // and the first problem in the text is the one told.
  const std::string overflow = with_member(R"("pid":42,)", R"("pid":1e999,)");
  // The column is one-based. If "1e999" starts at zero-based offset n, its last digit is at column
  // n+5, which is where an overflow is placed.
  EXPECT_EQ(parse_receipt(overflow).error(),
            "[json.exception.out_of_range.406] number overflow parsing '1e999' at line 1 column " +
                std::to_string(overflow.find("1e999") + 5));
  // The duplicate user comes before the overflowing number in the text, so the duplicate is the
  // error reported.
  const std::string both = with_member(R"("user":"u",)", R"("user":"u","user":"v","later":1e999,)");
  EXPECT_TRUE(parse_receipt(both).error().starts_with("duplicate field `user` at line 1 column "))
      << parse_receipt(both).error();
}

TEST(ResetJournal, ReaderTakesExtraKeysAndAbsentOrNullOptionals) {
  // Each variant must parse: an absent verified_at, an unknown key holding nested values, and a
  // null lifecycle_id. verified_at stays empty in all three.
  const std::string variants[] = {
      with_member(R"("verified_at":null,)", ""),
      with_member(R"("user":"u",)", R"("user":"u","later":{"x":[1,2]},)"),
      with_member(R"("lifecycle_id":"0123456789abcdef0123456789abcdef",)", R"("lifecycle_id":null,)"),
  };
  for (const std::string& text : variants) {
    auto parsed = parse_receipt(text);
    ASSERT_TRUE(parsed) << text << ": " << parsed.error();
    EXPECT_EQ(parsed->reset_id, "r1");
    EXPECT_FALSE(parsed->verified_at);
  }
  // Removing the list together with its leading comma leaves valid JSON, so an absent
  // running_processes parses to an empty list.
  auto no_processes = parse_receipt(with_member(
      R"(,"running_processes":[{"pid":42,"started":"Sun Dec 13 05:58:19 2026","build_id":"unknown","current_build":false}])",
      ""));
  ASSERT_TRUE(no_processes) << no_processes.error();
  EXPECT_TRUE(no_processes->running_processes.empty());
  EXPECT_FALSE(
      parse_receipt(with_member(R"("lifecycle_id":"0123456789abcdef0123456789abcdef",)", ""))->lifecycle_id);
}

TEST(ResetJournal, LockSitsBesideTheJournal) {
  const std::pair<const char*, const char*> cases[] = {
      {"/var/tmp/r.json", "/var/tmp/r.lock"},
      {"/var/tmp/r", "/var/tmp/r.lock"},
      {"/var/tmp/.journal", "/var/tmp/.journal.lock"},
      {"/var/tmp/reset-7.json", "/var/tmp/reset-7.lock"},
  };
  // A ".json" extension is replaced by ".lock", and any other name gets ".lock" appended.
  // ".journal" has no extension under std::filesystem rules, so it becomes ".journal.lock".
  for (const auto& [journal, lock] : cases) EXPECT_EQ(journal_lock_path(journal), lock) << journal;
}

TEST(ResetJournal, ModesAcceptTheirPhases) {
  struct Case {
    ResetMode mode;
    const char* phase;
    const char* refusal;  // nullptr: accepted
  };
  const Case cases[] = {
      {ResetMode::Inventory, "inventoried", nullptr},
      {ResetMode::Inventory, "closed",
       "reset has passed inventory; use its existing journal for apply, verify or reopen"},
      {ResetMode::Apply, "purged", nullptr},
      {ResetMode::Apply, "reopened",
       "this reset was completed and reopened; it cannot be replayed against fresh work"},
      {ResetMode::Verify, "repaired", nullptr},
      {ResetMode::Verify, "purged", "resume apply before verification"},
      {ResetMode::Reopen, "reopened", nullptr},
      {ResetMode::Reopen, "repaired", "verified empty baseline is required before reopen"},
  };
  for (const Case& c : cases) {
    // Each mode is paired with one phase it accepts and one it refuses. Refusals are compared word
    // for word.
    auto ok = check_mode_accepts(c.mode, c.phase);
    EXPECT_EQ(ok.has_value(), c.refusal == nullptr) << c.phase;
    if (!ok && c.refusal) {
      EXPECT_EQ(ok.error().text(), c.refusal);
    }
  }
}

TEST(ResetJournal, BindingNeedsSchemaOneAndTheSameTargets) {
  const ResetTargets targets{"u", "/home/u/", "/home/u/.korvel", "r1"};
  // The sample binds to these targets. A schema_version other than 1, or a different user, fails
  // with the same single message, so the error does not say which target differed.
  EXPECT_TRUE(check_receipt_binding(sample_receipt(), targets));
  Receipt newer = sample_receipt();
  newer.schema_version = 2;
  Receipt other_user = sample_receipt();
  other_user.user = "v";
  for (const Receipt& r : {newer, other_user}) {
    auto ok = check_receipt_binding(r, targets);
    ASSERT_FALSE(ok);
    EXPECT_EQ(ok.error().text(), "explicit targets do not match the reset journal");
  }
}

TEST(ResetJournal, MarkerHoldsTheResetIdAlone) {
  TempDir dir(false);
  ASSERT_TRUE(write_reset_marker(dir.path(), "r1"));
  // The marker sits at lifecycle/reset.json as compact JSON holding only reset_id, with mode 0600.
  EXPECT_EQ(slurp(dir.path() / "lifecycle" / "reset.json"), R"({"reset_id":"r1"})");
  EXPECT_EQ(mode_of(dir.path() / "lifecycle" / "reset.json"), 0600);
  EXPECT_EQ(read_reset_marker(dir.path()).value_or(""), "r1");
  // Overwriting the marker with a numeric reset_id shows that the reader requires a string.
  testing::put(dir.path() / "lifecycle" / "reset.json", R"({"reset_id":7})");
  EXPECT_EQ(read_reset_marker(dir.path()).error().text(), "invalid reset admission marker");
}

}  // namespace
}  // namespace korvel
