// SHA-256, MD5 and HMAC-SHA-256 over OpenSSL, one-shot and incremental.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace korvel {

using Sha256Digest = std::array<std::uint8_t, 32>;
using Md5Digest = std::array<std::uint8_t, 16>;

// Incremental digest. Copyable, so a running state can be forked.
class Hasher {
 public:
  enum class Kind { Sha256, Md5 };
  explicit Hasher(Kind kind);
  static Hasher sha256() { return Hasher(Kind::Sha256); }
  static Hasher md5() { return Hasher(Kind::Md5); }
  Hasher(const Hasher& other);
  Hasher& operator=(const Hasher& other);
  Hasher(Hasher&&) noexcept = default;
  Hasher& operator=(Hasher&&) noexcept = default;
  ~Hasher();

  void update(const void* data, std::size_t size);
  void update(std::string_view data) { update(data.data(), data.size()); }
  // Finishes the digest; the hasher must not be updated afterwards.
  std::string finish_raw();
  std::string finish_hex();

 private:
  struct State;
  struct Free {
    void operator()(State* state) const;
  };
  std::unique_ptr<State, Free> state_;
};

Sha256Digest sha256(std::string_view data);
std::string sha256_hex(std::string_view data);
Md5Digest md5(std::string_view data);
Sha256Digest hmac_sha256(std::string_view key, std::string_view data);

// Lower-case hexadecimal of bytes, and back (nullopt-like empty on bad input
// is not useful here, so decoding reports success separately).
std::string hex_lower(std::span<const std::uint8_t> bytes);
std::string hex_lower(std::string_view bytes);
bool hex_decode(std::string_view hex, std::string& out);

}  // namespace korvel
