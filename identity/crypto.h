// Digest and block cipher used by the machine id: the platform's own crypto
// (OpenSSL EVP on POSIX, BCrypt on Windows). One implementation per platform
// (crypto_posix.cpp, crypto_win.cpp).
#ifndef VELMORA_IDENTITY_CRYPTO_H_
#define VELMORA_IDENTITY_CRYPTO_H_

#include <cstddef>
#include <cstdint>

namespace identity {

constexpr size_t kMd5Size = 16;
constexpr size_t kAesBlockSize = 16;
constexpr size_t kAes128KeySize = 16;

// MD5 (RFC 1321) of `size` bytes at `data` into `digest`. False when the
// platform cannot compute it.
bool md5Digest(const uint8_t* data, size_t size, uint8_t digest[kMd5Size]);

// AES-128 in ECB mode without padding: each whole 16-byte block of `in` is
// decrypted on its own into the same place of `out`; a trailing partial block
// is left untouched in `out`. False when the platform refuses the key or the
// operation.
bool aes128EcbDecrypt(const uint8_t key[kAes128KeySize], const uint8_t* in, size_t size,
                      uint8_t* out);

}  // namespace identity

#endif  // VELMORA_IDENTITY_CRYPTO_H_
