/*
 * Checks the multipart helpers against hand-built segments. reconcile_accepted merges a store's
 * part listing into the recorded accepted parts. completion_body turns accepted parts into the
 * completion XML or refuses the list. lost_upload_code names why an upload is gone, judging by its
 * age. same_source compares transcript paths. Most tests build their segment with
 * three_part_segment and read the result back through numbers, so each case gives only the
 * recorded parts, the listed parts and the part numbers expected afterwards.
 */
#include <gtest/gtest.h>

#include "store/upload_driver.hpp"
#include "store/upload_multipart.hpp"

namespace korvel {
namespace {

// 1 << 20 is the int 1048576, which fits. Products such as 20 * kOneMiB are then computed in
// std::uint64_t, because kOneMiB has that type.
constexpr std::uint64_t kOneMiB = 1 << 20;

// A segment of three pinned parts (8, 8, 4 kOneMiB) with an open upload.
SegmentUpload three_part_segment(std::vector<AcceptedPart> accepted) {
  SegmentUpload s;
  s.name = "s.g00000001.s00000001";
  s.start = 0;
  s.end = 20 * kOneMiB;
  // Part n starts at (n - 1) * 8 MiB, so the starts are 0, 8 and 16 MiB. The sizes 8, 8 and 4 MiB
  // add up to end, 20 MiB. Part n pins "sha-n" and "md5-n", and the listings below match their
  // etags against the md5 value.
  for (std::uint32_t n = 1; n <= 3; ++n)
    s.parts.push_back(PinnedPart{n, (n - 1) * 8 * kOneMiB, n == 3 ? 4 * kOneMiB : 8 * kOneMiB,
                                 "sha-" + std::to_string(n), "md5-" + std::to_string(n)});
  // The second field is the creation time that lost_upload_code reads, and the upload test sets it
  // again. accepted is the recorded state that reconcile_accepted starts from.
  s.multipart = MultipartRecord{"up-1", 1000.0, std::move(accepted)};
  s.state = SegmentState::Uploading;
  return s;
}

// Gives the numbers in stored order, so comparing with expected also checks the ordering. It
// dereferences multipart, which three_part_segment sets.
std::vector<std::uint32_t> numbers(const SegmentUpload& s) {
  std::vector<std::uint32_t> out;
  for (const auto& a : s.multipart->accepted) out.push_back(a.number);
  return out;
}

TEST(UploadReconcile, KeepsListedPartsAndAdoptsMatchingOnes) {
  struct Case {
    const char* name;
    std::vector<AcceptedPart> recorded;
    std::vector<ListedPart> listed;
    std::vector<std::uint32_t> expected;
  };
  // A recorded part is kept while the listing shows its number at the same size, whatever its
  // etag, and is dropped otherwise. An unrecorded listed part is adopted only when its number,
  // size and etag all match a pinned part. The third case lists part 3 before part 1 and expects
  // {1, 3}, so adopted parts come out sorted by number.
  const std::vector<Case> cases = {
      {"recorded part missing from the listing is dropped",
       {{1, "md5-1", 8 * kOneMiB, "sha-1"}, {2, "md5-2", 8 * kOneMiB, "sha-2"}},
       {{1, 8 * kOneMiB, "md5-1"}},
       {1}},
      {"same number and size with another etag stays accepted",
       {{1, "recorded", 8 * kOneMiB, "sha-1"}},
       {{1, 8 * kOneMiB, "other"}},
       {1}},
      {"listed parts matching the pin are adopted, unordered listing",
       {},
       {{3, 4 * kOneMiB, "md5-3"}, {1, 8 * kOneMiB, "md5-1"}},
       {1, 3}},
      {"right etag but wrong size is not adopted", {}, {{2, 8 * kOneMiB - 1, "md5-2"}}, {}},
      {"wrong etag is not adopted", {}, {{2, 8 * kOneMiB, "md5-x"}}, {}},
      {"a number without a pinned part is not adopted", {}, {{4, 8 * kOneMiB, "md5-4"}}, {}},
      {"recorded part listed with another size is dropped",
       {{2, "md5-2", 8 * kOneMiB, "sha-2"}},
       {{2, 5, "md5-2"}},
       {}},
  };
  for (const auto& c : cases) {
    SegmentUpload s = three_part_segment(c.recorded);
    reconcile_accepted(s, c.listed);
    EXPECT_EQ(numbers(s), c.expected) << c.name;
  }
}

// The adopted part takes its etag from the listing and its sha256 from the pinned part, because
// the listing carries no sha.
TEST(UploadReconcile, AdoptedPartCarriesPinnedSha) {
  SegmentUpload s = three_part_segment({});
  reconcile_accepted(s, {{2, 8 * kOneMiB, "md5-2"}});
  ASSERT_EQ(s.multipart->accepted.size(), 1u);
  const AcceptedPart& a = s.multipart->accepted[0];
  EXPECT_EQ(a.etag, "md5-2");
  EXPECT_EQ(a.size, 8 * kOneMiB);
  EXPECT_EQ(a.sha256, "sha-2");
}

// &, < and > in an etag are escaped inside the body. Parts appear in the given order, with no
// whitespace between elements.
TEST(UploadCompletion, BodyListsPartsWithEscapedEtags) {
  auto body = completion_body({{1, "a&b<c>", 5, "x"}, {2, "d", 5, "y"}});
  ASSERT_TRUE(body);
  EXPECT_EQ(*body,
            "<CompleteMultipartUpload><Part><PartNumber>1</PartNumber><ETag>a&amp;b&lt;c&gt;</ETag></Part>"
            "<Part><PartNumber>2</PartNumber><ETag>d</ETag></Part></CompleteMultipartUpload>");
}

TEST(UploadCompletion, RefusesInvalidLists) {
  // The refused lists are: empty, descending, a repeated number, number 0, and number 10001. The
  // final check accepts 10000, so numbers must run from 1 to 10000 in strictly increasing order.
  const std::vector<std::vector<AcceptedPart>> invalid = {
      {},
      {{2, "a", 1, ""}, {1, "b", 1, ""}},
      {{1, "a", 1, ""}, {1, "b", 1, ""}},
      {{0, "a", 1, ""}},
      {{10'001, "a", 1, ""}},
  };
  for (const auto& list : invalid) {
    auto body = completion_body(list);
    ASSERT_FALSE(body);
    EXPECT_EQ(body.error().kind, ErrorKind::Other);
    EXPECT_EQ(body.error().text(), "invalid multipart completion list");
  }
  EXPECT_TRUE(completion_body({{10'000, "a", 1, ""}}));
}

// With creation at 1000, a time of 70120 (69120 seconds later) still gives no_such_upload and
// 70121 gives expired_upload, so the bound is inclusive. A time before creation gives
// no_such_upload, and so does a segment without a multipart record.
TEST(UploadLostCode, ExpiresAfter69120Seconds) {
  SegmentUpload s = three_part_segment({});
  s.multipart->created_unix = 1000;
  EXPECT_EQ(lost_upload_code(s, 1000 + 69'120), "no_such_upload");
  EXPECT_EQ(lost_upload_code(s, 1000 + 69'121), "expired_upload");
  EXPECT_EQ(lost_upload_code(s, 0), "no_such_upload");
  s.multipart.reset();
  EXPECT_EQ(lost_upload_code(s, 1e12), "no_such_upload");
}

// Paths match after empty components, "." components and a trailing slash are dropped. ".." is not
// resolved, and a relative path does not equal an absolute one.
TEST(UploadResume, SourcePathsCompareByComponent) {
  EXPECT_TRUE(same_source("/a/b/t.jsonl", "/a//b/t.jsonl"));
  EXPECT_TRUE(same_source("/a/b/t.jsonl", "/a/b/t.jsonl/"));
  EXPECT_TRUE(same_source("/a/./b/t.jsonl", "/a/b/t.jsonl"));
  EXPECT_FALSE(same_source("/a/b/t.jsonl", "/a/b/u.jsonl"));
  EXPECT_FALSE(same_source("/a/b/t.jsonl", "a/b/t.jsonl"));
  EXPECT_FALSE(same_source("/a/b/../b/t.jsonl", "/a/b/t.jsonl"));
}

}  // namespace
}  // namespace korvel
