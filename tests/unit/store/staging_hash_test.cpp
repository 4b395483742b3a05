// The in-order whole-file hash: segments that become final out of order,
// a segment that failed and was fetched again, the file's own length, and
// the helper thread.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <thread>

#include "store/staging_hash.hpp"
#include "store/staging_support.hpp"
#include "support/temp_home.hpp"

namespace korvel::testing {
namespace {

class InOrderHashTest : public ::testing::Test {
 protected:
  // Segments of these sizes, their bytes, and the staging file at its full
  // length with nothing written yet.
  InOrderHashTest() : sizes_{3 * kMiB + 5, kMiB, 0, 2 * kMiB + 1, 777}, path_(dir_.path() / "download.bin") {
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < sizes_.size(); ++i) {
      data_.push_back(generated_bytes(sizes_[i], 40 + static_cast<std::uint32_t>(i)));
      offsets_.push_back(total);
      total += sizes_[i];
    }
    write_all(path_, std::string(total, '\0'));
  }

  InOrderHash open_hash(int flags = O_RDONLY) const {
    return InOrderHash(UniqueFd(::open(path_.c_str(), flags | O_CLOEXEC)), sizes_);
  }

  void write_segment(std::size_t i, const std::string& bytes) const {
    UniqueFd fd(::open(path_.c_str(), O_WRONLY | O_CLOEXEC));
    ASSERT_EQ(::pwrite(fd.get(), bytes.data(), bytes.size(), static_cast<off_t>(offsets_[i])),
              static_cast<ssize_t>(bytes.size()));
  }

  std::uint64_t end_of(std::size_t i) const { return offsets_[i] + sizes_[i]; }

  std::string whole() const {
    std::string out;
    for (const std::string& d : data_) out += d;
    return out;
  }

  TempDir dir_;
  std::vector<std::uint64_t> sizes_;
  fs::path path_;
  std::vector<std::string> data_;
  std::vector<std::uint64_t> offsets_;
};

TEST_F(InOrderHashTest, SegmentsFinishingOutOfOrderAreHashedOnceAllBeforeThemAre) {
  InOrderHash hash = open_hash();
  // (segment that becomes final, bytes hashed afterwards)
  const std::pair<std::size_t, std::uint64_t> steps[] = {
      {3, 0}, {1, 0}, {0, end_of(1)}, {2, end_of(3)}, {4, end_of(4)},
  };
  for (const auto& [segment, hashed] : steps) {
    write_segment(segment, data_[segment]);
    hash.complete(segment);
    EXPECT_EQ(hash.advance(), hashed) << "after segment " << segment;
  }
  auto done = hash.finish();
  ASSERT_TRUE(done) << done.error().text();
  EXPECT_EQ(done->first, whole().size());
  EXPECT_EQ(done->second, sha256_hex(whole()));
}

TEST_F(InOrderHashTest, AFailedSegmentIsHashedAgainWithTheBytesFetchedAfterIt) {
  InOrderHash hash = open_hash();
  std::string damaged = data_[1];
  damaged[100] ^= 1;
  write_segment(0, data_[0]);
  write_segment(1, damaged);  // its own check fails: never final
  write_segment(3, data_[3]);
  write_segment(4, data_[4]);
  for (std::size_t i : {0, 2, 3, 4}) hash.complete(i);
  EXPECT_EQ(hash.advance(), end_of(0));

  write_segment(1, data_[1]);
  hash.complete(1);
  EXPECT_EQ(hash.advance(), end_of(4));
  auto done = hash.finish();
  ASSERT_TRUE(done) << done.error().text();
  EXPECT_EQ(done->second, sha256_hex(whole()));
}

// The result is the file's: a short file gives its own length, bytes past
// the last segment count, as a plain read of the whole file would give.
TEST_F(InOrderHashTest, TheLengthAndDigestAreTheWholeFilesAsRead) {
  const std::pair<const char*, std::string> files[] = {
      {"exact", whole()},
      {"shorter", whole().substr(0, whole().size() - 10)},
      {"longer", whole() + "tail"},
  };
  for (const auto& [what, bytes] : files) {
    write_all(path_, bytes);
    InOrderHash hash = open_hash();
    for (std::size_t i = 0; i < sizes_.size(); ++i) hash.complete(i);
    auto done = hash.finish();
    ASSERT_TRUE(done) << what << ": " << done.error().text();
    EXPECT_EQ(done->first, bytes.size()) << what;
    EXPECT_EQ(done->second, sha256_hex(bytes)) << what;
  }
}

TEST_F(InOrderHashTest, ReadErrorsAndAnEarlyFinishFail) {
  InOrderHash unreadable = open_hash(O_WRONLY);
  for (std::size_t i = 0; i < sizes_.size(); ++i) unreadable.complete(i);
  EXPECT_FALSE(unreadable.finish());

  InOrderHash early = open_hash();
  early.complete(0);
  EXPECT_FALSE(early.finish());
}

TEST_F(InOrderHashTest, TheHelperFollowsSegmentsFinishedOnOtherThreads) {
  InOrderHash hash = open_hash();
  ASSERT_TRUE(hash.start_helper());
  {
    std::vector<std::jthread> workers;
    for (std::size_t i : {4, 2, 0, 3, 1})
      workers.emplace_back([&, i] {
        write_segment(i, data_[i]);
        hash.complete(i);
      });
  }
  auto done = hash.finish();
  ASSERT_TRUE(done) << done.error().text();
  EXPECT_EQ(done->second, sha256_hex(whole()));
}

// The bytes of a segment are taken as they arrive, not once it is whole.
TEST_F(InOrderHashTest, FinalBytesAreReadBeforeTheirSegmentIsComplete) {
  InOrderHash hash = open_hash();
  write_segment(0, data_[0].substr(0, kMiB + 7));
  hash.progress(0, kMiB + 7);
  EXPECT_EQ(hash.advance(), kMiB + 7);
  write_segment(0, data_[0]);
  hash.progress(0, 2 * kMiB);
  EXPECT_EQ(hash.advance(), 2 * kMiB);
  for (std::size_t i = 1; i < sizes_.size(); ++i) write_segment(i, data_[i]);
  hash.progress(1, kMiB);  // past a segment only once the one before is complete
  EXPECT_EQ(hash.advance(), 2 * kMiB);
  for (std::size_t i = 0; i < sizes_.size(); ++i) hash.complete(i);
  auto done = hash.finish();
  ASSERT_TRUE(done) << done.error().text();
  EXPECT_EQ(done->second, sha256_hex(whole()));
}

// Bytes read and then taken back (the segment failed its check and is
// fetched again) are read again from the segment's start.
TEST_F(InOrderHashTest, BytesTakenBackAreReadAgain) {
  InOrderHash hash = open_hash();
  std::string damaged = data_[0];
  damaged[10] ^= 1;
  write_segment(0, damaged);
  hash.progress(0, 2 * kMiB);
  EXPECT_EQ(hash.advance(), 2 * kMiB);
  hash.progress(0, 0);
  write_segment(0, data_[0]);
  for (std::size_t i = 1; i < sizes_.size(); ++i) write_segment(i, data_[i]);
  for (std::size_t i = 0; i < sizes_.size(); ++i) hash.complete(i);
  auto done = hash.finish();
  ASSERT_TRUE(done) << done.error().text();
  EXPECT_EQ(done->first, whole().size());
  EXPECT_EQ(done->second, sha256_hex(whole()));
}

// A reader's sink that cannot go back is spoiled by bytes taken back, and
// says so; one that never met them holds the file.
TEST_F(InOrderHashTest, ASinkThatCannotGoBackIsSpoiledByBytesTakenBack) {
  struct Collect : StagedBytesSink {
    void restart() override { bytes.clear(); }
    void take(std::string_view b) override { bytes.append(b); }
    std::string bytes;
  };
  for (bool taken_back : {false, true}) {
    Collect sink;
    InOrderReader reader(UniqueFd(::open(path_.c_str(), O_RDONLY | O_CLOEXEC)), sizes_, sink);
    write_segment(0, data_[0]);
    reader.progress(0, kMiB);
    reader.advance();
    if (taken_back) reader.progress(0, 0);
    for (std::size_t i = 0; i < sizes_.size(); ++i) {
      write_segment(i, data_[i]);
      reader.complete(i);
    }
    auto done = reader.finish();
    EXPECT_EQ(reader.spoiled(), taken_back);
    EXPECT_EQ(done.has_value(), !taken_back);
    if (!taken_back) {
      EXPECT_EQ(sink.bytes, whole());
    }
  }
}

// Dropped before every segment is final, as when a run stops or fails.
TEST_F(InOrderHashTest, DroppingItMidwayEndsTheHelper) {
  InOrderHash hash = open_hash();
  ASSERT_TRUE(hash.start_helper());
  write_segment(0, data_[0]);
  hash.complete(0);
}

}  // namespace
}  // namespace korvel::testing
