// Test support: the encryption counterpart of aes128EcbDecrypt, used to write
// identity cache files the way the platform's other component does. Built
// into the tests only.
#ifndef VELMORA_IDENTITY_CRYPTO_TESTING_H_
#define VELMORA_IDENTITY_CRYPTO_TESTING_H_

#include <cstddef>
#include <cstdint>

#include "identity/crypto.h"

namespace identity {

// AES-128-ECB, no padding; `size` must be a multiple of 16.
bool aes128EcbEncryptForTesting(const uint8_t key[kAes128KeySize], const uint8_t* in, size_t size,
                                uint8_t* out);

}  // namespace identity

#endif  // VELMORA_IDENTITY_CRYPTO_TESTING_H_
