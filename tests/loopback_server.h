/*
 * Lets a test talk to a real HTTP server inside its own process. LoopbackServer binds the caller's
 * server to a free port, runs it on a second thread and stops it on destruction; TestCertificate
 * writes the PEM files a TLS server can load. The two are independent, but the certificate has to
 * exist before a server that reads it.
 */
#pragma once
// A cpp-httplib server on 127.0.0.1 for the length of a test, and a certificate made at run time.
#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

namespace talvo::testing {

// Serves `server` on a free loopback port from a thread of its own until destroyed.
class LoopbackServer {
public:
    // Binding comes before the thread starts, so the port is known and a failure throws with no
    // thread to join. The wait lets callers connect at once.
    explicit LoopbackServer(httplib::Server& server) : server_(server) {
        port_ = server_.bind_to_any_port("127.0.0.1");
        if (port_ <= 0) throw std::runtime_error("no loopback port");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) std::this_thread::yield();
    }
    ~LoopbackServer() {
        // Has to come before join(), which would otherwise wait forever for the listening loop to
        // return.
        server_.stop();
        thread_.join();
    }
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;
    int port() const { return port_; }
    std::string url(const std::string& scheme = "http") const {
        return scheme + "://127.0.0.1:" + std::to_string(port_);
    }

private:
    // Not owned: the server must outlive this object.
    httplib::Server& server_;
    int port_ = 0;
    std::thread thread_;
};

// A self-signed certificate for 127.0.0.1 and its key, as PEM files in `dir`.
struct TestCertificate {
    std::filesystem::path cert, key;

    explicit TestCertificate(const std::filesystem::path& dir) : cert(dir / "cert.pem"), key(dir / "key.pem") {
        std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(EVP_EC_gen("P-256"), &EVP_PKEY_free);
        std::unique_ptr<X509, decltype(&X509_free)> x(X509_new(), &X509_free);
        if (!pkey || !x) throw std::runtime_error("key generation failed");
        // The field counts from zero, so 2 means X.509 version 3, which extensions need.
        X509_set_version(x.get(), 2);
        ASN1_INTEGER_set(X509_get_serialNumber(x.get()), 1);
        // Valid from a minute ago until an hour from now.
        X509_gmtime_adj(X509_getm_notBefore(x.get()), -60);
        X509_gmtime_adj(X509_getm_notAfter(x.get()), 3600);
        X509_set_pubkey(x.get(), pkey.get());
        X509_NAME* name = X509_get_subject_name(x.get());
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1,
                                   -1, 0);
        // An issuer equal to the subject makes the certificate self-signed.
        X509_set_issuer_name(x.get(), name);
        for (const char* ext : {"IP:127.0.0.1", "critical,CA:TRUE"}) {
            // The first letter tells the two entries apart: "IP:" is the alternative name that
            // clients compare with the address.
            const int nid = ext[0] == 'I' ? NID_subject_alt_name : NID_basic_constraints;
            X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, nullptr, nid, ext);
            X509_add_ext(x.get(), e, -1);
            // X509_add_ext stores a copy, so this one must be freed.
            X509_EXTENSION_free(e);
        }
        // Signed last, because the signature covers the fields set above.
        if (X509_sign(x.get(), pkey.get(), EVP_sha256()) == 0) throw std::runtime_error("signing failed");
        write(cert, [&](BIO* b) { return PEM_write_bio_X509(b, x.get()); });
        // No cipher is passed, so the key file is unencrypted and loads without a password.
        write(key,
              [&](BIO* b) { return PEM_write_bio_PrivateKey(b, pkey.get(), nullptr, nullptr, 0, nullptr, nullptr); });
    }

private:
    template <typename F>
    static void write(const std::filesystem::path& file, F&& f) {
        std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_file(file.string().c_str(), "w"), &BIO_free);
        if (!bio || f(bio.get()) != 1) throw std::runtime_error("writing PEM failed");
    }
};

}  // namespace talvo::testing
