// The digest and random functions of libcrypto, loaded at their first use.
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "base/dynlib.h"

namespace {

// Names libcrypto by its OpenSSL 3 shared-object name. constinit makes it ready before any
// forwarder runs.
constinit tv::base::Library lib{"libcrypto.so.3"};

}  // namespace

// The fallbacks mean failure to OpenSSL callers. nullptr comes from the digest and context
// constructors. 0 comes from the calls that return 1 on success, so RAND_bytes reports that no
// random bytes were made.
TV_LAZY_FORWARD(const EVP_MD*, EVP_sha1, (void), (), nullptr)
TV_LAZY_FORWARD(const EVP_MD*, EVP_sha256, (void), (), nullptr)
TV_LAZY_FORWARD(EVP_MD_CTX*, EVP_MD_CTX_new, (void), (), nullptr)
TV_LAZY_FORWARD_VOID(EVP_MD_CTX_free, (EVP_MD_CTX * ctx), (ctx))
TV_LAZY_FORWARD(int, EVP_DigestInit_ex, (EVP_MD_CTX * ctx, const EVP_MD* type, ENGINE* impl),
                (ctx, type, impl), 0)
TV_LAZY_FORWARD(int, EVP_DigestUpdate, (EVP_MD_CTX * ctx, const void* d, size_t cnt),
                (ctx, d, cnt), 0)
TV_LAZY_FORWARD(int, EVP_DigestFinal_ex, (EVP_MD_CTX * ctx, unsigned char* md, unsigned int* s),
                (ctx, md, s), 0)
TV_LAZY_FORWARD(int, EVP_Digest,
                (const void* data, size_t count, unsigned char* md, unsigned int* size,
                 const EVP_MD* type, ENGINE* impl),
                (data, count, md, size, type, impl), 0)
TV_LAZY_FORWARD(int, RAND_bytes, (unsigned char* buf, int num), (buf, num), 0)
