/*
 * Encrypts whole 16-byte blocks with AES-128-ECB through BCrypt, with no IV and no padding flag.
 * It succeeds only when exactly as many bytes are written as were given.
 */
#include <climits>

#include "identity/bcrypt_win.h"
#include "identity/crypto_testing.h"

namespace identity {

bool aes128EcbEncryptForTesting(const uint8_t key[kAes128KeySize], const uint8_t* in, size_t size,
                                uint8_t* out) {
    // BCrypt lengths are ULONG, so a larger size is refused rather than truncated.
    if (size % kAesBlockSize != 0 || size > ULONG_MAX) return false;
    BcryptAesEcbKey aes(key);
    if (!aes.get()) return false;
    ULONG written = 0;
    return ntSuccess(::BCryptEncrypt(aes.get(), const_cast<PUCHAR>(in), static_cast<ULONG>(size),
                                     nullptr, nullptr, 0, out, static_cast<ULONG>(size), &written,
                                     0)) &&
           written == size;
}

}  // namespace identity
