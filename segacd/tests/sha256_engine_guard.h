// Makes libcrypto's EVP SHA-256 fail on the calling thread while in scope:
// the thread's default library context becomes one that holds only the
// "null" provider, so every implicit fetch of SHA-256 fails.
#pragma once

#include <openssl/provider.h>
#include <openssl/crypto.h>

class EvpSha256Outage {
 public:
  EvpSha256Outage() {
    ctx_ = OSSL_LIB_CTX_new();
    if (ctx_) null_ = OSSL_PROVIDER_load(ctx_, "null");
    if (ctx_) previous_ = OSSL_LIB_CTX_set0_default(ctx_);
  }
  ~EvpSha256Outage() {
    if (ctx_) OSSL_LIB_CTX_set0_default(previous_);
    if (null_) OSSL_PROVIDER_unload(null_);
    if (ctx_) OSSL_LIB_CTX_free(ctx_);
  }
  bool active() const { return ctx_ != nullptr && null_ != nullptr; }
  EvpSha256Outage(const EvpSha256Outage&) = delete;
  EvpSha256Outage& operator=(const EvpSha256Outage&) = delete;

 private:
  OSSL_LIB_CTX* ctx_ = nullptr;
  OSSL_LIB_CTX* previous_ = nullptr;
  OSSL_PROVIDER* null_ = nullptr;
};
