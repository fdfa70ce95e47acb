#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

// A throw-away certificate authority and one server certificate it signed for the loopback
// addresses, made fresh at every start so no key ever lives in the source tree. The client is
// told to trust the authority explicitly; a second, unrelated authority lets a test present a
// certificate the client must refuse.
class CertificateAuthority {
public:
    CertificateAuthority(const std::string &commonName);

    // The authority's certificate as PEM text, for the client's trust store.
    std::string caPem() const;
    X509 *serverCertificate() const { return _serverCert.get(); }
    EVP_PKEY *serverKey() const { return _serverKey.get(); }

private:
    struct KeyFree { void operator()(EVP_PKEY *k) const { EVP_PKEY_free(k); } };
    struct CertFree { void operator()(X509 *c) const { X509_free(c); } };

    std::unique_ptr<EVP_PKEY, KeyFree> _caKey;
    std::unique_ptr<X509, CertFree> _caCert;
    std::unique_ptr<EVP_PKEY, KeyFree> _serverKey;
    std::unique_ptr<X509, CertFree> _serverCert;
};
