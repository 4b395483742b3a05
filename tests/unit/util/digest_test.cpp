/*
 * Checks the digest, hex, UTF-8, base64, percent and UUID helpers against fixed outputs. Hasher
 * states must match one-shot digests whether they are fed in pieces or copied midway. Strict
 * base64 decoding must refuse every input that is not the one canonical encoding.
 */
#include "util/digest.hpp"
#include "support/md5_hex.hpp"
#include "util/encoding.hpp"
#include "util/random.hpp"
#include "util/utf8.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <set>

namespace korvel {
namespace {

TEST(Digest, KnownVectors) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(md5_hex(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(md5_hex("abc"), "900150983cd24fb0d6963f7d28e17f72");
  // RFC 4231 test case 2.
  EXPECT_EQ(hex_lower(hmac_sha256("Jefe", "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

TEST(Digest, IncrementalAndForkedStatesAgree) {
  Hasher h = Hasher::sha256();
  h.update("ab");
  // Copying a Hasher forks its state: both go on from "ab" independently, so one finishes "abc"
  // and the other "abd".
  Hasher fork = h;
  h.update("c");
  EXPECT_EQ(h.finish_hex(), sha256_hex("abc"));
  fork.update("d");
  EXPECT_EQ(fork.finish_hex(), sha256_hex("abd"));
  Hasher m = Hasher::md5();
  m.update("a");
  m.update("bc");
  EXPECT_EQ(m.finish_hex(), md5_hex("abc"));
}

TEST(Hex, EncodeAndDecode) {
  EXPECT_EQ(hex_lower(std::string("\x00\xab\x10", 3)), "00ab10");
  EXPECT_EQ(hex_lower(std::string()), "");
  std::string out;
  // Decoding accepts upper-case digits; below, an odd length and a non-hex character are refused.
  EXPECT_TRUE(hex_decode("00AB10", out));
  EXPECT_EQ(out, std::string("\x00\xab\x10", 3));
  EXPECT_FALSE(hex_decode("abc", out));
  EXPECT_FALSE(hex_decode("zz", out));
}

TEST(Utf8, ValidationAndCharCount) {
  struct Case {
    std::string bytes;
    bool ok;
    std::size_t chars;
  } cases[] = {
      {"plain", true, 5},
      {"\xc3\xa9", true, 1},
      {"\xf0\x9f\x98\x80", true, 1},
      {"\xc0\xaf", false, 2},
      {"\xed\xa0\x80", false, 3},
      {"\xf4\x90\x80\x80", false, 4},
      {"\xe2\x82", false, 2},
      {"\xff", false, 1},
      {"", true, 0},
      {"a\xe2\x80\x94"
       "b",
       true, 3},
  };
  // On invalid input char_count counts each byte of a broken sequence as one character, so the
  // two-byte overlong form counts 2 and the truncated three-byte sequence also counts 2.
  for (const auto& c : cases) {
    EXPECT_EQ(utf8::valid(c.bytes), c.ok) << hex_lower(c.bytes);
    EXPECT_EQ(utf8::char_count(c.bytes), c.chars) << hex_lower(c.bytes);
  }
  // sanitize swaps the single invalid byte for a three-byte replacement sequence and keeps the
  // bytes around it.
  EXPECT_EQ(utf8::sanitize("a\xff"
                           "b"),
            "a\xEF\xBF\xBD"
            "b");
}

TEST(Encoding, CanonicalBase64) {
  const struct {
    std::string text;
    std::optional<std::string> bytes;  // none: refused
  } cases[] = {
      {"", ""},
      {"aGVsbG8=", "hello"},
      {"aGVsbA==", "hell"},
      {"+/8=", "\xfb\xff"},
      {"abc", std::nullopt},      // padding missing
      {"aGVsbG8", std::nullopt},  // padding missing
      {"ab=c", std::nullopt},     // padding inside
      {"a===", std::nullopt},     // three padding symbols
      {"====", std::nullopt},
      {"QR==", std::nullopt},       // bits past the data
      {"aGVsbG9=", std::nullopt},   // bits past the data
      {"-_8=", std::nullopt},       // the URL-safe alphabet
      {"aGVs bG8=", std::nullopt},  // white space
  };
  for (const auto& c : cases) {
    auto decoded = encoding::base64_decode_canonical(c.text);
    if (c.bytes) {
      ASSERT_TRUE(decoded) << c.text << ": " << decoded.error();
      EXPECT_EQ(*decoded, *c.bytes) << c.text;
    } else {
      EXPECT_FALSE(decoded) << c.text;
    }
  }
  // The refusal carries a message that names the bad length.
  EXPECT_EQ(encoding::base64_decode_canonical("abc").error(), "invalid length 3");
}

TEST(Encoding, Base64AndPercent) {
  // base64url uses - and _ and drops padding, while base64 keeps it.
  EXPECT_EQ(encoding::base64("\xfb\xff"), "+/8=");
  EXPECT_EQ(encoding::base64url("\xfb\xff"), "-_8");
  EXPECT_EQ(encoding::base64_decode("aGVsbG8=").value(), "hello");
  // The lenient decoder still refuses a character outside the alphabet.
  EXPECT_FALSE(encoding::base64_decode("a$=="));
  EXPECT_EQ(encoding::percent_encode("a b~c/é"), "a%20b~c%2F%C3%A9");
  // With Plus::Space a plus sign decodes to a space, just as %20 does.
  EXPECT_EQ(encoding::percent_decode("a%20b+c", encoding::Plus::Space), "a b c");
}

TEST(Random, UuidShapeAndUniqueness) {
  // The shape fixes the version digit at 4 and the next group's first digit to 8, 9, a or b; the
  // 100 draws must also all differ.
  std::regex shape("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    std::string u = random::uuid_v4();
    EXPECT_TRUE(std::regex_match(u, shape)) << u;
    seen.insert(u);
  }
  EXPECT_EQ(seen.size(), 100u);
}

}  // namespace
}  // namespace korvel
