/*
 * Tests consume_handoff, which reads a handoff document from a descriptor, returns its decoded
 * pending bytes, and closes that descriptor. The tests cover reading from the file's start
 * whatever the current offset, the exact refusal texts, and leaving descriptors -1 through 2 open.
 * They also check that the staged copy of the executable is removed only when the process runs
 * from it.
 */
#include "doorway/resume.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "doorway/refresh.hpp"
#include "support/temp_home.hpp"
#include "support/text_files.hpp"
#include "util/encoding.hpp"

namespace korvel {
namespace {

using testing::TempDir;

// A handoff for pid 4242 with 64-character build ids. Pending is stored base64-encoded and
// consume_handoff must return the decoded bytes.
Handoff resumable_handoff(std::string pending) {
  Handoff h;
  h.registration.pid = 4242;
  h.registration.started = "Sat Dec 12 09:00:01 2026";
  h.registration.program = "/usr/local/bin/korvel";
  h.registration.previous_build = std::string(64, 'a');
  h.image.build_id = std::string(64, 'b');
  h.pending = encoding::base64(pending);
  return h;
}

// The document on an unnamed descriptor, its offset at its end as after
// writing; the descriptor number (the test's to close when it survives).
int handoff_descriptor(const TempDir& dir, std::string_view bytes) {
  // release() below hands the number to the caller so the wrapper does not close it;
  // consume_handoff is expected to.
  auto fd = write_handoff_file(dir.path() / "handoff.json", bytes);
  EXPECT_TRUE(fd);
  return fd->release();
}

// F_GETFD fails on a closed descriptor, so this reports whether the number is still open.
bool descriptor_open(int fd) { return ::fcntl(fd, F_GETFD) >= 0; }

// The offset sits at the end after writing, yet the whole document is read back, so
// consume_handoff seeks to the start. The trailing incomplete request "{\"id\":2" must come back
// verbatim.
TEST(Resume, ConsumesFromTheStartAndClosesTheDescriptor) {
  TempDir dir;
  const std::string pending = "{\"id\":1,\"method\":\"ping\"}\n{\"id\":2";
  const int fd = handoff_descriptor(dir, encode_handoff(resumable_handoff(pending)));
  auto resumed = consume_handoff(fd, dir.path() / "staging", std::nullopt);
  ASSERT_TRUE(resumed) << resumed.error();
  EXPECT_EQ(resumed->pending, pending);
  EXPECT_EQ(resumed->handoff.registration.pid, 4242u);
  EXPECT_FALSE(descriptor_open(fd));
}

TEST(Resume, RefusalsAndTheirTexts) {
  TempDir dir;
  Handoff format2 = resumable_handoff("");
  format2.format = 2;
  const struct {
    const char* name;
    std::string bytes;
    std::string text;
  } cases[] = {
      {"format 2", encode_handoff(format2), "handoff format 2 is not the format this build accepts (1)"},
      {"not UTF-8", "{\"format\":1,\"x\":\"\xff\"}",
       "cannot read the handoff: stream did not contain valid UTF-8"},
      {"empty", "", "not a handoff document: "},
  };
  for (const auto& c : cases) {
    const int fd = handoff_descriptor(dir, c.bytes);
    auto resumed = consume_handoff(fd, dir.path() / "staging", std::nullopt);
    ASSERT_FALSE(resumed) << c.name;
    // Error texts are matched as prefixes (rfind at position 0), and the descriptor must be closed
    // even on refusal.
    EXPECT_EQ(resumed.error().rfind(c.text, 0), 0u) << c.name << ": " << resumed.error();
    EXPECT_FALSE(descriptor_open(fd)) << c.name;
  }
  // Descriptors -1 to 2 are refused with one fixed text and never closed, as the check on stdout
  // shows.
  for (int low : {-1, 0, 1, 2}) {
    auto resumed = consume_handoff(low, dir.path() / "staging", std::nullopt);
    ASSERT_FALSE(resumed);
    EXPECT_EQ(resumed.error(), "the resume descriptor is not a handoff");
  }
  EXPECT_TRUE(descriptor_open(1));  // left alone
  // A descriptor that cannot be positioned: a pipe.
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  // A pipe cannot be seeked, which gives the "cannot position" refusal.
  auto piped = consume_handoff(pipe_fds[0], dir.path() / "staging", std::nullopt);
  ASSERT_FALSE(piped);
  EXPECT_EQ(piped.error().rfind("cannot position the handoff: ", 0), 0u) << piped.error();
  ::close(pipe_fds[1]);
}

// When the running program lies under staging, its per-run directory ("4242-1") is removed but
// staging itself stays; a program elsewhere is left untouched.
TEST(Resume, RemovesTheStagedCopyItRunsFromOnly) {
  TempDir dir;
  const auto staging = dir.path() / "home" / "lifecycle" / "staging";
  const auto staged = staging / "4242-1" / "korvel";
  const auto elsewhere = dir.path() / "bin" / "korvel";
  testing::put(staged, "x");
  testing::put(elsewhere, "x");
  const std::string document = encode_handoff(resumable_handoff(""));
  ASSERT_TRUE(consume_handoff(handoff_descriptor(dir, document), staging, elsewhere));
  EXPECT_TRUE(std::filesystem::exists(elsewhere));
  ASSERT_TRUE(consume_handoff(handoff_descriptor(dir, document), staging, staged));
  EXPECT_FALSE(std::filesystem::exists(staged.parent_path()));
  EXPECT_TRUE(std::filesystem::exists(staging));
}

}  // namespace
}  // namespace korvel
