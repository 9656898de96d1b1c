// Small RAII helpers over BCrypt, shared by the crypto and its test support.
// Included only by *_win.cpp files.
#ifndef VELMORA_IDENTITY_BCRYPT_WIN_H_
#define VELMORA_IDENTITY_BCRYPT_WIN_H_

#include <windows.h>
// after windows.h
#include <bcrypt.h>

#include <cstdint>

namespace identity {

inline bool ntSuccess(NTSTATUS status) {
    return status >= 0;
}

class BcryptAlgorithm {
  public:
    explicit BcryptAlgorithm(const wchar_t* id) {
        if (!ntSuccess(::BCryptOpenAlgorithmProvider(&handle_, id, nullptr, 0))) handle_ = nullptr;
    }
    ~BcryptAlgorithm() {
        if (handle_) ::BCryptCloseAlgorithmProvider(handle_, 0);
    }
    BcryptAlgorithm(const BcryptAlgorithm&) = delete;
    BcryptAlgorithm& operator=(const BcryptAlgorithm&) = delete;
    BCRYPT_ALG_HANDLE get() const { return handle_; }

  private:
    BCRYPT_ALG_HANDLE handle_ = nullptr;
};

// An AES-128 key in ECB mode; get() is null when the platform refused it.
class BcryptAesEcbKey {
  public:
    explicit BcryptAesEcbKey(const uint8_t key[16]) : algorithm_(BCRYPT_AES_ALGORITHM) {
        if (!algorithm_.get()) return;
        if (!ntSuccess(::BCryptSetProperty(
                algorithm_.get(), BCRYPT_CHAINING_MODE,
                reinterpret_cast<PUCHAR>(const_cast<wchar_t*>(BCRYPT_CHAIN_MODE_ECB)),
                sizeof(BCRYPT_CHAIN_MODE_ECB), 0)))
            return;
        if (!ntSuccess(::BCryptGenerateSymmetricKey(algorithm_.get(), &key_, nullptr, 0,
                                                    const_cast<PUCHAR>(key), 16, 0)))
            key_ = nullptr;
    }
    ~BcryptAesEcbKey() {
        if (key_) ::BCryptDestroyKey(key_);
    }
    BcryptAesEcbKey(const BcryptAesEcbKey&) = delete;
    BcryptAesEcbKey& operator=(const BcryptAesEcbKey&) = delete;
    BCRYPT_KEY_HANDLE get() const { return key_; }

  private:
    BcryptAlgorithm algorithm_;
    BCRYPT_KEY_HANDLE key_ = nullptr;
};

}  // namespace identity

#endif  // VELMORA_IDENTITY_BCRYPT_WIN_H_
