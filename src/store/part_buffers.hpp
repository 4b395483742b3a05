// The part buffers of one upload: a fixed number, each made once and used
// again for later parts, so that the parts in memory stay within that
// number however large the upload. (A freed 8 MiB buffer is mostly kept by
// the allocator, in the arena of whichever thread freed it, so buffers made
// and freed per part added up over an upload.)
#pragma once

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace korvel {

class PartBuffers {
 public:
  // A buffer lent out; it goes back to its pool when the lease ends.
  class Lease {
   public:
    Lease(Lease&& other) noexcept;
    Lease& operator=(Lease&& other) noexcept;
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease();

    std::string& bytes() { return *bytes_; }
    // Ends the lease early; bytes() is not to be used after.
    void give_back() noexcept;

   private:
    friend class PartBuffers;
    Lease(PartBuffers* pool, std::unique_ptr<std::string> bytes) : pool_(pool), bytes_(std::move(bytes)) {}

    PartBuffers* pool_ = nullptr;
    std::unique_ptr<std::string> bytes_;
  };

  // At most max(1, limit) buffers. The pool outlives its leases.
  explicit PartBuffers(std::size_t limit);
  ~PartBuffers();
  PartBuffers(const PartBuffers&) = delete;
  PartBuffers& operator=(const PartBuffers&) = delete;

  // A free buffer, or a new one while fewer than the limit exist; else
  // waits for one to come back. A caller that holds a lease must not wait:
  // it uses try_take.
  Lease take();
  std::optional<Lease> try_take();

  std::size_t limit() const { return limit_; }

 private:
  std::optional<Lease> take_locked();

  const std::size_t limit_;
  std::mutex mutex_;
  std::condition_variable returned_;
  std::vector<std::unique_ptr<std::string>> free_;
  std::size_t made_ = 0;
};

// Part buffers of the whole process, for tests: how many were made, and
// the most that existed at once.
struct PartBufferCounts {
  std::size_t made = 0;
  std::size_t most_alive = 0;
};
PartBufferCounts part_buffer_counts();
// Starts the counts again from the buffers alive now.
void reset_part_buffer_counts();

}  // namespace korvel
