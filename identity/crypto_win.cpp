// BCrypt implementation of the identity crypto.
#include <climits>

#include "identity/bcrypt_win.h"
#include "identity/crypto.h"

namespace identity {

bool md5Digest(const uint8_t* data, size_t size, uint8_t digest[kMd5Size]) {
    // BCrypt lengths are ULONG, so a larger input is refused rather than truncated.
    if (size > ULONG_MAX) return false;
    BcryptAlgorithm algorithm(BCRYPT_MD5_ALGORITHM);
    if (!algorithm.get()) return false;
    BCRYPT_HASH_HANDLE hash = nullptr;
    if (!ntSuccess(::BCryptCreateHash(algorithm.get(), &hash, nullptr, 0, nullptr, 0, 0)))
        return false;
    // Once created, the hash object is destroyed on both the success and the failure path.
    bool ok =
        ntSuccess(::BCryptHashData(hash, const_cast<PUCHAR>(data), static_cast<ULONG>(size), 0)) &&
        ntSuccess(::BCryptFinishHash(hash, digest, kMd5Size, 0));
    ::BCryptDestroyHash(hash);
    return ok;
}

bool aes128EcbDecrypt(const uint8_t key[kAes128KeySize], const uint8_t* in, size_t size,
                      uint8_t* out) {
    // Whole blocks only: size 40 gives 32, and the trailing 8 bytes of out stay untouched.
    const size_t whole = size - size % kAesBlockSize;
    if (whole == 0) return true;
    if (whole > ULONG_MAX) return false;
    // Each call makes its own algorithm handle and key, and both are released when aes goes out of
    // scope.
    BcryptAesEcbKey aes(key);
    if (!aes.get()) return false;
    ULONG written = 0;
    // No IV and no BCRYPT_BLOCK_PADDING, so each block decrypts on its own and the output is
    // exactly whole bytes long.
    if (!ntSuccess(::BCryptDecrypt(aes.get(), const_cast<PUCHAR>(in), static_cast<ULONG>(whole),
                                   nullptr, nullptr, 0, out, static_cast<ULONG>(whole), &written,
                                   0)))
        return false;
    return written == whole;
}

}  // namespace identity
