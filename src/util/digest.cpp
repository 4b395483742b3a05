#include "util/digest.hpp"

// OpenSSL's own SHA-256 and MD5 functions rather than its EVP layer: in a
// statically linked korvel the EVP calls bring in the whole provider
// machinery, whose pointer tables every process start relocates (a hook
// starts once per tool call). These functions run the same assembly; OpenSSL
// 3 marks them deprecated but keeps them.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/md5.h>
#include <openssl/sha.h>

#include <cstring>
#include <variant>

namespace korvel {

struct Hasher::State {
  std::variant<SHA256_CTX, MD5_CTX> ctx;
};

void Hasher::Free::operator()(State* state) const { delete state; }

Hasher::Hasher(Kind kind) : state_(new State{}) {
  if (kind == Kind::Sha256)
    SHA256_Init(&state_->ctx.emplace<SHA256_CTX>());
  else
    MD5_Init(&state_->ctx.emplace<MD5_CTX>());
}

Hasher::Hasher(const Hasher& other) : state_(new State(*other.state_)) {}

Hasher& Hasher::operator=(const Hasher& other) {
  if (this != &other) {
    Hasher copy(other);
    *this = std::move(copy);
  }
  return *this;
}

Hasher::~Hasher() = default;

void Hasher::update(const void* data, std::size_t size) {
  if (!size) return;
  if (auto* sha = std::get_if<SHA256_CTX>(&state_->ctx))
    SHA256_Update(sha, data, size);
  else
    MD5_Update(&std::get<MD5_CTX>(state_->ctx), data, size);
}

std::string Hasher::finish_raw() {
  unsigned char out[SHA256_DIGEST_LENGTH];
  if (auto* sha = std::get_if<SHA256_CTX>(&state_->ctx)) {
    SHA256_Final(out, sha);
    return std::string(reinterpret_cast<char*>(out), SHA256_DIGEST_LENGTH);
  }
  MD5_Final(out, &std::get<MD5_CTX>(state_->ctx));
  return std::string(reinterpret_cast<char*>(out), MD5_DIGEST_LENGTH);
}

std::string Hasher::finish_hex() { return hex_lower(finish_raw()); }

// The one-shot SHA256() and MD5() of OpenSSL 3 go through the EVP layer, so
// the contexts are used here too.
Sha256Digest sha256(std::string_view data) {
  Sha256Digest d{};
  SHA256_CTX ctx;
  SHA256_Init(&ctx);
  SHA256_Update(&ctx, data.data(), data.size());
  SHA256_Final(d.data(), &ctx);
  return d;
}

std::string sha256_hex(std::string_view data) { return hex_lower(sha256(data)); }

Md5Digest md5(std::string_view data) {
  Md5Digest d{};
  MD5_CTX ctx;
  MD5_Init(&ctx);
  MD5_Update(&ctx, data.data(), data.size());
  MD5_Final(d.data(), &ctx);
  return d;
}

// HMAC (RFC 2104) over SHA-256, whose block is 64 bytes.
Sha256Digest hmac_sha256(std::string_view key, std::string_view data) {
  constexpr std::size_t kBlock = 64;
  unsigned char block[kBlock] = {};
  if (key.size() > kBlock) {
    const Sha256Digest hashed = sha256(key);
    std::memcpy(block, hashed.data(), hashed.size());
  } else if (!key.empty()) {
    std::memcpy(block, key.data(), key.size());
  }
  unsigned char pad[kBlock];
  for (std::size_t i = 0; i < kBlock; ++i) pad[i] = block[i] ^ 0x36;
  SHA256_CTX ctx;
  SHA256_Init(&ctx);
  SHA256_Update(&ctx, pad, kBlock);
  SHA256_Update(&ctx, data.data(), data.size());
  Sha256Digest inner{};
  SHA256_Final(inner.data(), &ctx);
  for (std::size_t i = 0; i < kBlock; ++i) pad[i] = block[i] ^ 0x5c;
  SHA256_Init(&ctx);
  SHA256_Update(&ctx, pad, kBlock);
  SHA256_Update(&ctx, inner.data(), inner.size());
  Sha256Digest d{};
  SHA256_Final(d.data(), &ctx);
  return d;
}

std::string hex_lower(std::span<const std::uint8_t> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 0xf]);
  }
  return out;
}

std::string hex_lower(std::string_view bytes) {
  return hex_lower(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

bool hex_decode(std::string_view hex, std::string& out) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  if (hex.size() % 2) return false;
  out.clear();
  out.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    int hi = nibble(hex[i]), lo = nibble(hex[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out.push_back(static_cast<char>(hi << 4 | lo));
  }
  return true;
}

}  // namespace korvel
