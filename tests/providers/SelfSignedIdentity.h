#pragma once
// A fresh key and a self-signed certificate for 127.0.0.1 (in its name and as an IP address
// alternative name), valid for a day: a TLS identity that nobody vouches for unless a test
// trusts it.
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <string>

namespace quillmere::test {

struct SelfSignedIdentity {
    EVP_PKEY *key = nullptr;
    X509 *certificate = nullptr;

    SelfSignedIdentity()
    {
        key = EVP_RSA_gen(2048);
        certificate = X509_new();
        X509_set_version(certificate, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(certificate), 1);
        X509_gmtime_adj(X509_getm_notBefore(certificate), 0);
        X509_gmtime_adj(X509_getm_notAfter(certificate), 86400);
        X509_set_pubkey(certificate, key);
        X509_NAME *name = X509_get_subject_name(certificate);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char *>("127.0.0.1"),
                                   -1, -1, 0);
        X509_set_issuer_name(certificate, name);
        if (X509_EXTENSION *san = X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, "IP:127.0.0.1")) {
            X509_add_ext(certificate, san, -1);
            X509_EXTENSION_free(san);
        }
        X509_sign(certificate, key, EVP_sha256());
    }
    ~SelfSignedIdentity()
    {
        X509_free(certificate);
        EVP_PKEY_free(key);
    }
    SelfSignedIdentity(const SelfSignedIdentity &) = delete;
    SelfSignedIdentity &operator=(const SelfSignedIdentity &) = delete;

    std::string certificatePem() const
    {
        return toPem([&](BIO *bio) { return PEM_write_bio_X509(bio, certificate); });
    }
    std::string keyPem() const
    {
        return toPem([&](BIO *bio) {
            return PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
        });
    }

private:
    template <typename Write>
    static std::string toPem(Write write)
    {
        BIO *bio = BIO_new(BIO_s_mem());
        std::string pem;
        if (write(bio) == 1) {
            char *data = nullptr;
            const long size = BIO_get_mem_data(bio, &data);
            pem.assign(data, std::size_t(size));
        }
        BIO_free(bio);
        return pem;
    }
};

} // namespace quillmere::test
