/*
 * Tests the handoff document and the probe answer. encode_handoff writes fields in declared order,
 * with nulls for absent optionals. parse_handoff accepts what encode_handoff writes and ignores
 * unknown members. Checks run in a fixed order, so the format number is judged before any field
 * value. A refusal names the problem and, for structural faults, the struct and a line and column.
 * The probe answer is held to the same strict parsing of missing fields and wrong types.
 */
#include "doorway/handoff.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "util/encoding.hpp"
#include "util/json.hpp"

namespace korvel {
namespace {

// Every optional field is set, and the source identity uses a device number above 2^63 and a
// negative ctime nanosecond count. A round trip therefore exercises both the unsigned 64-bit and
// the signed ranges.
Handoff full_handoff() {
  Handoff h;
  h.registration.pid = 4242;
  h.registration.started = "Sat Dec 12 09:00:01 2026";
  h.registration.program = "/usr/local/bin/korvel";
  h.registration.label = "codex";
  h.registration.label_explicit = true;
  h.registration.previous_build = std::string(64, 'a');
  h.registration.refresh_count = 2;
  h.registration.binding = HandoffBinding{"lc-1", 1765530000.25};
  h.connection = Connection{true, "2025-06-18", "claude-code", "c22262250f941994"};
  h.image.build_id = std::string(64, 'b');
  h.image.source = FileIdentity{(1ull << 63) + 5, 99, 123456, 1765530001, -7};
  // The pending bytes end in a cut-off second message, so the encoded buffer need not hold whole
  // lines.
  h.pending = encoding::base64(std::string("{\"id\":1,\"method\":\"ping\"}\n{\"id\":2"));
  return h;
}

TEST(Handoff, RoundTripsEveryField) {
  const Handoff h = full_handoff();
  auto back = parse_handoff(encode_handoff(h));
  ASSERT_TRUE(back) << back.error();
  // Comparing the re-encoded text, not a few fields, makes every field take part in the round
  // trip.
  EXPECT_EQ(encode_handoff(*back), encode_handoff(h));
  EXPECT_EQ(back->image.source, h.image.source);
  EXPECT_EQ(back->registration.binding->claimed_at, 1765530000.25);
  EXPECT_EQ(encoding::base64_decode_canonical(back->pending).value(),
            "{\"id\":1,\"method\":\"ping\"}\n{\"id\":2");
}

TEST(Handoff, WritesDeclaredOrderAndNulls) {
  Handoff h = full_handoff();
  h.registration.label.reset();
  h.registration.binding.reset();
  h.connection = Connection{};
  h.pending = "";
  EXPECT_EQ(
      encode_handoff(h),
      "{\"format\":1,\"registration\":{\"pid\":4242,\"started\":\"Sat Dec 12 09:00:01 2026\",\"program\":"
      "\"/usr/local/bin/korvel\",\"label\":null,\"label_explicit\":true,\"previous_build\":\"" +
          std::string(64, 'a') +
          "\",\"refresh_count\":2,\"binding\":null},\"connection\":{\"initialized\":false,\"protocol_version\":"
          "null,\"client_name\":null,\"client_wording\":null},\"image\":{\"build_id\":\"" +
          std::string(64, 'b') +
          "\",\"source\":{\"dev\":9223372036854775813,\"ino\":99,\"size\":123456,\"ctime\":1765530001,\"ctime_nsec\":-7}},\"pending\":\"\"}");
}

// One edit applied to a valid document, paired with the expected result.
struct DecodeCase {
  const char* name;
  std::function<void(Json&)> edit;
  std::string error;  // "" accepted; else the start of the refusal
};

TEST(Handoff, ParseHandoffChecksInOrder) {
  // 64 hex digits in upper and lower case. The build id check accepts either case but requires
  // exactly 64 digits.
  const std::string hex64 = std::string(32, 'A') + std::string(32, 'f');
  // Blank values such as a whitespace-only lifecycle id or start time, including a full-width
  // space, count as missing. The pid must fit 32 bits, and the size must not be negative. The
  // pending text must be canonical base64: "QR==" would decode to one byte but leaves nonzero
  // unused bits, so it is refused.
  const DecodeCase cases[] = {
      {"valid", [](Json&) {}, ""},
      {"format 2", [](Json& j) { j["format"] = 2; },
       "handoff format 2 is not the format this build accepts (1)"},
      {"format before pid",
       [](Json& j) {
         // With both a wrong format and pid 0 present, the format refusal is the one reported,
         // showing that the format check comes first.
         j["format"] = 2;
         j["registration"]["pid"] = 0;
       },
       "handoff format 2 is not the format this build accepts (1)"},
      {"label absent", [](Json& j) { j["registration"].erase("label"); }, ""},
      {"label null", [](Json& j) { j["registration"]["label"] = nullptr; }, ""},
      {"label_explicit missing", [](Json& j) { j["registration"].erase("label_explicit"); },
       "not a handoff document: missing field `label_explicit` at line 1 column "},
      {"unknown member ignored",
       [](Json& j) {
         // An unknown member holding nested arrays and objects is skipped as a whole.
         j["image"]["note"] = Json::array({1, {{"x", nullptr}}});
       },
       ""},
      {"binding null", [](Json& j) { j["registration"]["binding"] = nullptr; }, ""},
      {"binding absent", [](Json& j) { j["registration"].erase("binding"); }, ""},
      {"binding blank", [](Json& j) { j["registration"]["binding"]["lifecycle_id"] = "  "; },
       "the handoff's lifecycle binding names no lifecycle"},
      {"binding without claim", [](Json& j) { j["registration"]["binding"].erase("claimed_at_unix"); },
       "not a handoff document: missing field `claimed_at_unix`"},
      {"upper-case build id", [&](Json& j) { j["image"]["build_id"] = hex64; }, ""},
      {"63 digits", [&](Json& j) { j["image"]["build_id"] = hex64.substr(1); },
       "the handoff's image hash is not a SHA-256"},
      {"65 digits", [&](Json& j) { j["image"]["build_id"] = hex64 + "a"; },
       "the handoff's image hash is not a SHA-256"},
      {"a g", [&](Json& j) { j["image"]["build_id"] = "g" + hex64.substr(1); },
       "the handoff's image hash is not a SHA-256"},
      {"empty pending", [](Json& j) { j["pending"] = ""; }, ""},
      {"pending abc", [](Json& j) { j["pending"] = "abc"; }, "the pending bytes are not base64: "},
      {"pending with stray padding", [](Json& j) { j["pending"] = "ab=c"; },
       "the pending bytes are not base64: "},
      {"pending with loose bits", [](Json& j) { j["pending"] = "QR=="; },
       "the pending bytes are not base64: "},
      {"relative program", [](Json& j) { j["registration"]["program"] = "relative/path"; },
       "the handoff's program path is not absolute"},
      {"empty program", [](Json& j) { j["registration"]["program"] = ""; },
       "the handoff's program path is not absolute"},
      {"pid 0", [](Json& j) { j["registration"]["pid"] = 0; }, "the handoff names no process"},
      {"blank start", [](Json& j) { j["registration"]["started"] = " \u3000"; },
       "the handoff names no process"},
      {"negative nanoseconds", [](Json& j) { j["image"]["source"]["ctime_nsec"] = -1; }, ""},
      {"pid past 32 bits", [](Json& j) { j["registration"]["pid"] = 4294967296ull; },
       "not a handoff document: invalid type for field `pid` of struct HandoffRegistration at line 1 column "},
      {"negative size", [](Json& j) { j["image"]["source"]["size"] = -1; },
       "not a handoff document: invalid type for field `size` of struct FileIdentity"},
      {"registration a string", [](Json& j) { j["registration"] = "x"; },
       "not a handoff document: invalid type: expected struct HandoffRegistration"},
      {"connection flag a string", [](Json& j) { j["connection"]["initialized"] = "yes"; },
       "not a handoff document: invalid type for field `initialized` of struct Connection"},
      {"source missing", [](Json& j) { j["image"].erase("source"); },
       "not a handoff document: missing field `source`"},
  };
  // Each case edits its own copy of a parsed valid handoff, then re-serializes it compactly before
  // parsing.
  const Json base = json::parse(encode_handoff(full_handoff())).value();
  for (const DecodeCase& c : cases) {
    Json doc = base;
    c.edit(doc);
    auto parsed = parse_handoff(json::dump_compact(doc));
    if (c.error.empty()) {
      EXPECT_TRUE(parsed) << c.name << ": " << parsed.error();
    } else {
      ASSERT_FALSE(parsed) << c.name;
      // Only the prefix is compared, because refusals may end with a column number.
      EXPECT_EQ(parsed.error().substr(0, c.error.size()), c.error) << c.name << ": " << parsed.error();
    }
  }
}

TEST(Handoff, TextsNameTheProblemItsRecordAndPlace) {
  const std::string good = encode_handoff(full_handoff());
  const struct {
    std::string text;
    std::string error;
  } cases[] = {
      {"", "not a handoff document: "},
      {"[]", "not a handoff document: invalid type: expected struct Handoff at line 1 column 2"},
      {"{\"format\":1,\"format\":1}", "not a handoff document: duplicate field `format` at line 1 column "},
      {"{\"format\":1,\n \"registration\":{\"pid\":1,\"pid\":2}}",
       "not a handoff document: duplicate field `pid` at line 2 column "},
      {"{\"format\":1,\n\"registration\":{\"pid\":", "not a handoff document: "},
      {good + "x", "not a handoff document: "},
      {good + '\0' + "x", "not a handoff document: NUL byte, expected struct Handoff at line 1 column "},
      {good + '\0', "not a handoff document: NUL byte"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_handoff(c.text);
    ASSERT_FALSE(parsed) << c.text;
    EXPECT_EQ(parsed.error().substr(0, c.error.size()), c.error) << parsed.error();
    // Every refusal, even for empty input, carries a line and column.
    EXPECT_NE(parsed.error().find(" at line "), std::string::npos) << parsed.error();
  }
  // A syntax error inside a nested record names that record.
  auto cut = parse_handoff("{\"format\":1,\n\"registration\":{\"pid\":}");
  ASSERT_FALSE(cut);
  EXPECT_NE(cut.error().find("expected struct HandoffRegistration at line 2 column "), std::string::npos)
      << cut.error();
  // A member whose name holds a slash is no nested record.
  auto slashed = parse_handoff("{\"registration/pid\":{\"a\":}}");
  ASSERT_FALSE(slashed);
  EXPECT_NE(slashed.error().find("expected struct Handoff at line 1 column "), std::string::npos)
      << slashed.error();
  // White space around the object is fine.
  EXPECT_TRUE(parse_handoff("\n " + good + " \n"));
}

TEST(Handoff, ProbeAnswerRoundTripsAndIsStrict) {
  // A complete answer whose protocol list has two entries.
  ProbeAnswer a{1, true, std::string(64, 'c'), "0.9.4", {"2025-11-25", "2024-11-05"}, std::string(64, 'd')};
  const std::string text = encode_probe_answer(a);
  // handoff is written first and resume_ok second, in declared order.
  EXPECT_EQ(text.substr(0, 33), "{\"handoff\":1,\"resume_ok\":true,\"bu");
  auto back = parse_probe_answer(text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(encode_probe_answer(*back), text);
  EXPECT_EQ(parse_probe_answer("{\"handoff\":1}").error().substr(0, 25), "missing field `resume_ok`");
  auto bad_list = parse_probe_answer(
      "{\"handoff\":1,\"resume_ok\":true,\"build_id\":\"\",\"version\":\"\",\"protocols\":[1],\"surface\":\"\"}");
  ASSERT_FALSE(bad_list);
  EXPECT_NE(bad_list.error().find("`protocols` of struct ProbeAnswer"), std::string::npos)
      << bad_list.error();
}

TEST(Handoff, BuildIdOfNoBytes) {
  // A hasher given no input must finish to this fixed lower-case hex digest.
  Hasher h = Hasher::sha256();
  EXPECT_EQ(finish_sha256_hex(h), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

}  // namespace
}  // namespace korvel
