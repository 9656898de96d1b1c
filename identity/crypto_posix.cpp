// OpenSSL EVP implementation of the identity crypto.
#include <openssl/evp.h>

#include <climits>
#include <memory>

#include "identity/crypto.h"

namespace identity {

namespace {

// The deleter lets unique_ptr free the cipher context on every early return below.
struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};

}  // namespace

bool md5Digest(const uint8_t* data, size_t size, uint8_t digest[kMd5Size]) {
    unsigned int length = 0;
    // Succeeds only when EVP reports success and wrote exactly the 16 digest bytes.
    return EVP_Digest(data, size, digest, &length, EVP_md5(), nullptr) == 1 && length == kMd5Size;
}

bool aes128EcbDecrypt(const uint8_t key[kAes128KeySize], const uint8_t* in, size_t size,
                      uint8_t* out) {
    // Whole blocks only: for size 37 this is 32, and out[32..36] is not written.
    const size_t whole = size - size % kAesBlockSize;
    // Fewer than 16 bytes leaves nothing to decrypt, which counts as success.
    if (whole == 0) return true;
    // EVP takes the length as an int.
    if (whole > static_cast<size_t>(INT_MAX)) return false;
    std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
    if (!ctx) return false;
    if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_128_ecb(), nullptr, key, nullptr) != 1) return false;
    // With padding off, DecryptFinal neither checks nor strips padding, so the output is as long
    // as the input.
    EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
    int written = 0;
    if (EVP_DecryptUpdate(ctx.get(), out, &written, in, static_cast<int>(whole)) != 1) return false;
    int tail = 0;
    if (EVP_DecryptFinal_ex(ctx.get(), out + written, &tail) != 1) return false;
    // Update and Final together must account for every input byte.
    return static_cast<size_t>(written + tail) == whole;
}

}  // namespace identity
