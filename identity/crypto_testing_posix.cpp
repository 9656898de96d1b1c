/*
 * Encrypts whole 16-byte blocks with AES-128-ECB through OpenSSL with padding off, so the output
 * is exactly as long as the input.
 */
#include <openssl/evp.h>

#include <climits>

#include "identity/crypto_testing.h"

namespace identity {

bool aes128EcbEncryptForTesting(const uint8_t key[kAes128KeySize], const uint8_t* in, size_t size,
                                uint8_t* out) {
    if (size % kAesBlockSize != 0 || size > static_cast<size_t>(INT_MAX)) return false;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    if (!ctx) return false;
    int written = 0, tail = 0;
    // The chain stops at the first failing step, and ctx is freed below whether or not it
    // succeeded.
    bool ok = EVP_EncryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, key, nullptr) == 1 &&
              EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
              EVP_EncryptUpdate(ctx, out, &written, in, static_cast<int>(size)) == 1 &&
              EVP_EncryptFinal_ex(ctx, out + written, &tail) == 1 &&
              static_cast<size_t>(written + tail) == size;
    EVP_CIPHER_CTX_free(ctx);
    return ok;
}

}  // namespace identity
