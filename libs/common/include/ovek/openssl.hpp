#pragma once
// Owning handles for OpenSSL objects: one deleter template instead of a struct per type.

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>

namespace ovek::openssl {

template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const noexcept { Free(p); }
};

template <class T, void (*Free)(T*)>
using Ptr = std::unique_ptr<T, Deleter<T, Free>>;

using Bio = Ptr<BIO, BIO_free_all>;
using Bn = Ptr<BIGNUM, BN_free>;
using BnCtx = Ptr<BN_CTX, BN_CTX_free>;
using Cert = Ptr<X509, X509_free>;
using CipherCtx = Ptr<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>;
using MdCtx = Ptr<EVP_MD_CTX, EVP_MD_CTX_free>;
using Pkey = Ptr<EVP_PKEY, EVP_PKEY_free>;
using PkeyCtx = Ptr<EVP_PKEY_CTX, EVP_PKEY_CTX_free>;
using Name = Ptr<X509_NAME, X509_NAME_free>;

}  // namespace ovek::openssl
