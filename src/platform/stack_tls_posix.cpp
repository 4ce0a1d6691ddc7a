// TLS in the stack, with OpenSSL over the same non-blocking socket: the handshake and the
// certificate check, right after the connect on the ports named in TLS_IMPLICIT, or when
// the link has agreed an upgrade with the server (STLS, RFC 2595; STARTTLS, RFC 3207).
#include <arpa/inet.h>
#include <dlfcn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "platform/host.h"
#include "platform/stack.h"
#include "platform/stack_internal.h"

namespace vk {

namespace {

// OpenSSL's functions, bound when the first TLS connection starts: a run without TLS
// never maps the libraries, whose loading alone costs about 2 MiB of resident memory.
// The types come from the headers the stack is built with, and the library is the one
// of their ABI (libssl.so.3 for OpenSSL 3), so a call cannot meet another signature.
struct OpenSsl {
    decltype(&::TLS_client_method) TLS_client_method;
    decltype(&::SSL_CTX_new) SSL_CTX_new;
    decltype(&::SSL_CTX_free) SSL_CTX_free;
    decltype(&::SSL_CTX_ctrl) SSL_CTX_ctrl;
    decltype(&::SSL_CTX_set_options) SSL_CTX_set_options;
    decltype(&::SSL_CTX_set_default_read_buffer_len) SSL_CTX_set_default_read_buffer_len;
    decltype(&::SSL_CTX_load_verify_locations) SSL_CTX_load_verify_locations;
    decltype(&::SSL_CTX_set_default_verify_paths) SSL_CTX_set_default_verify_paths;
    decltype(&::SSL_new) SSL_new;
    decltype(&::SSL_free) SSL_free;
    decltype(&::SSL_set_fd) SSL_set_fd;
    decltype(&::SSL_ctrl) SSL_ctrl;
    decltype(&::SSL_set_verify) SSL_set_verify;
    decltype(&::SSL_get0_param) SSL_get0_param;
    decltype(&::SSL_set1_host) SSL_set1_host;
    decltype(&::SSL_set_connect_state) SSL_set_connect_state;
    decltype(&::SSL_do_handshake) SSL_do_handshake;
    decltype(&::SSL_get_error) SSL_get_error;
    decltype(&::SSL_get_verify_result) SSL_get_verify_result;
    decltype(&::SSL_get0_peer_certificate) SSL_get0_peer_certificate;
    decltype(&::SSL_read) SSL_read;
    decltype(&::SSL_has_pending) SSL_has_pending;
    decltype(&::SSL_write) SSL_write;
    decltype(&::SSL_shutdown) SSL_shutdown;
    decltype(&::X509_VERIFY_PARAM_set1_ip_asc) X509_VERIFY_PARAM_set1_ip_asc;
    decltype(&::X509_verify_cert_error_string) X509_verify_cert_error_string;
    decltype(&::X509_digest) X509_digest;
    decltype(&::EVP_sha256) EVP_sha256;
    decltype(&::CRYPTO_memcmp) CRYPTO_memcmp;
    decltype(&::SSL_get_version) SSL_get_version;
    decltype(&::SSL_get_current_cipher) SSL_get_current_cipher;
    decltype(&::SSL_CIPHER_get_name) SSL_CIPHER_get_name;
    decltype(&::SSL_get_peer_cert_chain) SSL_get_peer_cert_chain;
    decltype(&::OPENSSL_sk_num) OPENSSL_sk_num;
    decltype(&::OPENSSL_sk_value) OPENSSL_sk_value;
    decltype(&::X509_get_subject_name) X509_get_subject_name;
    decltype(&::X509_get_issuer_name) X509_get_issuer_name;
    decltype(&::X509_NAME_oneline) X509_NAME_oneline;
    decltype(&::X509_get0_notAfter) X509_get0_notAfter;
    decltype(&::ASN1_TIME_to_tm) ASN1_TIME_to_tm;
    decltype(&::ERR_clear_error) ERR_clear_error;
    decltype(&::ERR_peek_last_error) ERR_peek_last_error;
    decltype(&::ERR_reason_error_string) ERR_reason_error_string;
};
OpenSsl ossl;
bool ossl_loaded = false;

template <typename F>
bool bind(void* library, F& function, const char* name) {
    function = reinterpret_cast<F>(dlsym(library, name));
    return function != nullptr;
}

// The library's name for the ABI of the headers the stack is built with.
void library_name(char* name, int size) {
    std::snprintf(name, static_cast<size_t>(size), "libssl.so.%d", OPENSSL_SHLIB_VERSION);
}

// Loads libssl (and with it libcrypto) once. False when it cannot be had.
bool load_openssl() {
    if (ossl_loaded) return true;
    char name[32];
    library_name(name, sizeof name);
    void* lib = dlopen(name, RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) return false;
    OpenSsl& o = ossl;
    ossl_loaded =
        bind(lib, o.TLS_client_method, "TLS_client_method") &&
        bind(lib, o.SSL_CTX_new, "SSL_CTX_new") && bind(lib, o.SSL_CTX_free, "SSL_CTX_free") &&
        bind(lib, o.SSL_CTX_ctrl, "SSL_CTX_ctrl") &&
        bind(lib, o.SSL_CTX_set_options, "SSL_CTX_set_options") &&
        bind(lib, o.SSL_CTX_set_default_read_buffer_len, "SSL_CTX_set_default_read_buffer_len") &&
        bind(lib, o.SSL_CTX_load_verify_locations, "SSL_CTX_load_verify_locations") &&
        bind(lib, o.SSL_CTX_set_default_verify_paths, "SSL_CTX_set_default_verify_paths") &&
        bind(lib, o.SSL_new, "SSL_new") && bind(lib, o.SSL_free, "SSL_free") &&
        bind(lib, o.SSL_set_fd, "SSL_set_fd") && bind(lib, o.SSL_ctrl, "SSL_ctrl") &&
        bind(lib, o.SSL_set_verify, "SSL_set_verify") &&
        bind(lib, o.SSL_get0_param, "SSL_get0_param") &&
        bind(lib, o.SSL_set1_host, "SSL_set1_host") &&
        bind(lib, o.SSL_set_connect_state, "SSL_set_connect_state") &&
        bind(lib, o.SSL_do_handshake, "SSL_do_handshake") &&
        bind(lib, o.SSL_get_error, "SSL_get_error") &&
        bind(lib, o.SSL_get_verify_result, "SSL_get_verify_result") &&
        bind(lib, o.SSL_get0_peer_certificate, "SSL_get0_peer_certificate") &&
        bind(lib, o.SSL_read, "SSL_read") && bind(lib, o.SSL_write, "SSL_write") &&
        bind(lib, o.SSL_has_pending, "SSL_has_pending") &&
        bind(lib, o.SSL_shutdown, "SSL_shutdown") &&
        bind(lib, o.X509_VERIFY_PARAM_set1_ip_asc, "X509_VERIFY_PARAM_set1_ip_asc") &&
        bind(lib, o.X509_verify_cert_error_string, "X509_verify_cert_error_string") &&
        bind(lib, o.X509_digest, "X509_digest") && bind(lib, o.EVP_sha256, "EVP_sha256") &&
        bind(lib, o.CRYPTO_memcmp, "CRYPTO_memcmp") &&
        bind(lib, o.SSL_get_version, "SSL_get_version") &&
        bind(lib, o.SSL_get_current_cipher, "SSL_get_current_cipher") &&
        bind(lib, o.SSL_CIPHER_get_name, "SSL_CIPHER_get_name") &&
        bind(lib, o.SSL_get_peer_cert_chain, "SSL_get_peer_cert_chain") &&
        bind(lib, o.OPENSSL_sk_num, "OPENSSL_sk_num") &&
        bind(lib, o.OPENSSL_sk_value, "OPENSSL_sk_value") &&
        bind(lib, o.X509_get_subject_name, "X509_get_subject_name") &&
        bind(lib, o.X509_get_issuer_name, "X509_get_issuer_name") &&
        bind(lib, o.X509_NAME_oneline, "X509_NAME_oneline") &&
        bind(lib, o.X509_get0_notAfter, "X509_get0_notAfter") &&
        bind(lib, o.ASN1_TIME_to_tm, "ASN1_TIME_to_tm") &&
        bind(lib, o.ERR_clear_error, "ERR_clear_error") &&
        bind(lib, o.ERR_peek_last_error, "ERR_peek_last_error") &&
        bind(lib, o.ERR_reason_error_string, "ERR_reason_error_string");
    // A library without one of them is not the one the stack was built for; it stays
    // loaded (unloading a library that may have started threads is not safe).
    return ossl_loaded;
}

// Made on the first TLS connection, so a run without TLS pays nothing for it.
SSL_CTX* tls_context = nullptr;

// OpenSSL cleans itself up at exit, by a handler it registers as it starts; ours runs
// first, so the connection is aborted (and its session freed) while the library stands.
bool exit_hook_set = false;
void abort_before_openssl_cleanup() {
    stack_abort(stack_connection());
}

SSL_CTX* context_for(StackConnection& c) {
    if (tls_context != nullptr) return tls_context;
    if (!load_openssl()) {
        stack_fail(c, "TLS cannot be initialised: libssl not found");
        return nullptr;
    }
    SSL_CTX* ctx = ossl.SSL_CTX_new(ossl.TLS_client_method());
    if (ctx != nullptr && !exit_hook_set) {
        std::atexit(abort_before_openssl_cleanup);
        exit_hook_set = true;
    }
    if (ctx == nullptr ||
        ossl.SSL_CTX_ctrl(ctx, SSL_CTRL_SET_MIN_PROTO_VERSION, TLS1_2_VERSION, nullptr) != 1) {
        ossl.SSL_CTX_free(ctx);
        stack_fail(c, "TLS cannot be initialised");
        return nullptr;
    }
    // Our send buffer is compacted between retries of a write; partial writes let it
    // hand over what fits. Mail's own end markers make a missing close_notify harmless.
    ossl.SSL_CTX_ctrl(ctx, SSL_CTRL_MODE,
                      SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER |
                          SSL_MODE_RELEASE_BUFFERS,
                      nullptr);
    ossl.SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
    // Read-ahead takes whole socket buffers instead of a header and a record at a time.
    // The records it holds are unseen by poll(2), so every wait reads until OpenSSL wants
    // the socket again (or the receive buffer is full) before it sleeps.
    ossl.SSL_CTX_ctrl(ctx, SSL_CTRL_SET_READ_AHEAD, 1, nullptr);
    ossl.SSL_CTX_set_default_read_buffer_len(ctx, stack_buffer_size);
    if (stack_config.tls_verify) {
        int loaded =
            stack_config.tls_ca_file[0] != '\0'
                ? ossl.SSL_CTX_load_verify_locations(ctx, stack_config.tls_ca_file, nullptr)
                : ossl.SSL_CTX_set_default_verify_paths(ctx);
        if (loaded != 1) {
            ossl.SSL_CTX_free(ctx);
            stack_fail(c, "TLS cannot be initialised: CA certificates not loaded");
            return nullptr;
        }
    }
    tls_context = ctx;
    return ctx;
}

// The server's certificate: the verified one, else (the check failed) the first of the
// chain it sent.
X509* presented_certificate(SSL* ssl) {
    X509* certificate = ossl.SSL_get0_peer_certificate(ssl);
    if (certificate != nullptr) return certificate;
    STACK_OF(X509)* chain = ossl.SSL_get_peer_cert_chain(ssl);
    if (chain == nullptr || ossl.OPENSSL_sk_num(reinterpret_cast<OPENSSL_STACK*>(chain)) < 1)
        return nullptr;
    return static_cast<X509*>(ossl.OPENSSL_sk_value(reinterpret_cast<OPENSSL_STACK*>(chain), 0));
}

// What the server presented, for the user to see (and to pin): the version and cipher,
// the certificate's subject, issuer and expiry, and its SHA-256 fingerprint as
// TLS_FINGERPRINT takes it. Kept in the connection until the next open.
void note_presented(StackConnection& c, SSL* ssl) {
    const SSL_CIPHER* cipher = ossl.SSL_get_current_cipher(ssl);
    int n = std::snprintf(c.tls_summary, sizeof c.tls_summary, "%s, %s", ossl.SSL_get_version(ssl),
                          cipher != nullptr ? ossl.SSL_CIPHER_get_name(cipher) : "no cipher");
    X509* certificate = presented_certificate(ssl);
    if (certificate == nullptr) {
        std::snprintf(c.tls_summary + n, sizeof c.tls_summary - static_cast<size_t>(n),
                      "; no certificate");
        return;
    }
    // Names are cut at a length a line can show; the fingerprint identifies exactly.
    char subject[256];
    char issuer[256];
    ossl.X509_NAME_oneline(ossl.X509_get_subject_name(certificate), subject, sizeof subject);
    ossl.X509_NAME_oneline(ossl.X509_get_issuer_name(certificate), issuer, sizeof issuer);
    char expiry[16] = "unknown";
    tm until{};
    if (ossl.ASN1_TIME_to_tm(ossl.X509_get0_notAfter(certificate), &until) == 1)
        std::strftime(expiry, sizeof expiry, "%Y-%m-%d", &until);
    char hex[fingerprint_size * 3] = "";
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (ossl.X509_digest(certificate, ossl.EVP_sha256(), digest, &length) == 1 &&
        length == fingerprint_size) {
        int at = 0;
        for (int i = 0; i < fingerprint_size; ++i)
            at += std::snprintf(hex + at, sizeof hex - static_cast<size_t>(at), "%s%02X",
                                i == 0 ? "" : ":", digest[i]);
    }
    std::snprintf(c.tls_summary + n, sizeof c.tls_summary - static_cast<size_t>(n),
                  "; subject %s; issuer %s; expires %s; TLS_FINGERPRINT = %s", subject, issuer,
                  expiry, hex);
}

// The error text is cut to its limit by stack_fail; composed here with room to spare.
void fail_with(StackConnection& c, const char* format, const char* detail) {
    char text[stack_error_size + stack_peer_name_size];
    std::snprintf(text, sizeof text, format, detail);
    stack_fail(c, text);
}

// The reason for a handshake that did not complete. A refused certificate names the
// settings that would accept it, so the user has a way forward without other tools.
void fail_handshake(StackConnection& c, SSL* ssl) {
    long verdict = ossl.SSL_get_verify_result(ssl);
    if (stack_config.tls_verify && !stack_config.tls_fingerprint_set && verdict != X509_V_OK) {
        constexpr char pin_or_off[] = " (to accept it: TLS_FINGERPRINT or TLS_VERIFY = off)";
        constexpr char any_way[] =
            " (to accept it: TLS_CA_FILE, TLS_FINGERPRINT or TLS_VERIFY = off)";
        char text[stack_error_size];
        switch (verdict) {
            case X509_V_ERR_CERT_HAS_EXPIRED:
                return fail_with(c, "TLS: server certificate expired%s", pin_or_off);
            case X509_V_ERR_CERT_NOT_YET_VALID:
                return fail_with(c, "TLS: server certificate not yet valid%s", pin_or_off);
            case X509_V_ERR_HOSTNAME_MISMATCH:
            case X509_V_ERR_IP_ADDRESS_MISMATCH:
                std::snprintf(text, sizeof text, "TLS: certificate is not for host %s%s",
                              c.peer_name, pin_or_off);
                return stack_fail(c, text);
            case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
            case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
            case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
            case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
            case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
            case X509_V_ERR_CERT_UNTRUSTED:
                return fail_with(c, "TLS: server certificate not trusted%s", any_way);
            default:
                std::snprintf(text, sizeof text, "TLS: certificate refused: %s%s",
                              ossl.X509_verify_cert_error_string(verdict), any_way);
                return stack_fail(c, text);
        }
    }
    unsigned long error = ossl.ERR_peek_last_error();
    int reason = ERR_GET_REASON(error);
    if (ERR_GET_LIB(error) == ERR_LIB_SSL &&
        (reason == SSL_R_WRONG_VERSION_NUMBER || reason == SSL_R_UNKNOWN_PROTOCOL ||
         reason == SSL_R_PACKET_LENGTH_TOO_LONG || reason == SSL_R_RECORD_LENGTH_MISMATCH)) {
        char port[8];
        std::snprintf(port, sizeof port, "%u", c.peer_port);
        return fail_with(c, "TLS: port %s answers in plain text; try TLS_STARTTLS", port);
    }
    if (error == 0) return stack_fail(c, "TLS handshake failed: connection closed");
    const char* why = ossl.ERR_reason_error_string(error);
    fail_with(c, "TLS handshake failed: %s", why != nullptr ? why : "unknown reason");
}

bool certificate_matches_fingerprint(SSL* ssl) {
    X509* certificate = ossl.SSL_get0_peer_certificate(ssl);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    return certificate != nullptr &&
           ossl.X509_digest(certificate, ossl.EVP_sha256(), digest, &length) == 1 &&
           length == fingerprint_size &&
           ossl.CRYPTO_memcmp(digest, stack_config.tls_fingerprint, fingerprint_size) == 0;
}

bool handshake(StackConnection& c, int64_t deadline) {
    SSL_CTX* ctx = context_for(c);
    if (ctx == nullptr) return false;
    SSL* ssl = ossl.SSL_new(ctx);
    if (ssl == nullptr || ossl.SSL_set_fd(ssl, c.fd) != 1) {
        ossl.SSL_free(ssl);
        stack_fail(c, "TLS cannot be initialised");
        return false;
    }
    c.tls = ssl;
    in6_addr literal{};
    bool is_address = inet_pton(AF_INET, c.peer_name, &literal) == 1 ||
                      inet_pton(AF_INET6, c.peer_name, &literal) == 1;
    if (!is_address && c.peer_name[0] != '\0')
        ossl.SSL_ctrl(ssl, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name, c.peer_name);
    // A fingerprint names the one certificate to accept, so it decides alone: a
    // self-signed server passes on it, and a chain the store trusts does not excuse
    // another certificate.
    if (stack_config.tls_verify && !stack_config.tls_fingerprint_set) {
        ossl.SSL_set_verify(ssl, SSL_VERIFY_PEER, nullptr);
        if (is_address)
            ossl.X509_VERIFY_PARAM_set1_ip_asc(ossl.SSL_get0_param(ssl), c.peer_name);
        else
            ossl.SSL_set1_host(ssl, c.peer_name);
    } else {
        ossl.SSL_set_verify(ssl, SSL_VERIFY_NONE, nullptr);
    }
    ossl.SSL_set_connect_state(ssl);
    for (;;) {
        ossl.ERR_clear_error();
        int r = ossl.SSL_do_handshake(ssl);
        if (r == 1) break;
        int why = ossl.SSL_get_error(ssl, r);
        short events = why == SSL_ERROR_WANT_READ    ? POLLIN
                       : why == SSL_ERROR_WANT_WRITE ? POLLOUT
                                                     : 0;
        if (events == 0) {
            note_presented(c, ssl);
            fail_handshake(c, ssl);
            return false;
        }
        if (stack_sleep_on(c, events, deadline) == 0) {
            stack_fail(c, "TLS handshake timed out");
            return false;
        }
    }
    note_presented(c, ssl);
    if (stack_config.tls_fingerprint_set && !certificate_matches_fingerprint(ssl)) {
        stack_fail(c, "TLS: server certificate does not match TLS_FINGERPRINT");
        return false;
    }
    if (!stack_config.tls_verify && !stack_config.tls_fingerprint_set) {
        char notice[stack_peer_name_size + 80];
        std::snprintf(notice, sizeof notice,
                      "TLS: certificate of %s not checked (TLS_VERIFY = off)", c.peer_name);
        console_write_error(notice);
    }
    return true;
}

}  // namespace

void stack_tls_library(char* buffer, int size) {
    char name[32];
    library_name(name, sizeof name);
    void* lib = dlopen(name, RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) {
        std::snprintf(buffer, static_cast<size_t>(size), "TLS: %s not found", name);
        return;
    }
    // OpenSSL_version lives in libcrypto, which libssl brings along.
    auto version = reinterpret_cast<decltype(&::OpenSSL_version)>(dlsym(lib, "OpenSSL_version"));
    std::snprintf(buffer, static_cast<size_t>(size), "TLS: %s (%s)",
                  version != nullptr ? version(OPENSSL_VERSION) : "unknown version", name);
}

int tls_check_start() {
    // Settings may have changed since a context was made.
    if (tls_context != nullptr) ossl.SSL_CTX_free(tls_context);
    tls_context = nullptr;
    const char* file = stack_config.tls_ca_file;
    if (file[0] == '\0') return 0;
    char notice[stack_path_size + 128];
    FILE* f = std::fopen(file, "r");
    if (f == nullptr) {
        std::snprintf(notice, sizeof notice, "TLS cannot be initialised: TLS_CA_FILE %s: %s", file,
                      std::strerror(errno));
        console_write_error(notice);
        return 4;
    }
    // OpenSSL reads the file as PEM at the first TLS connection. Making its context
    // now would cost every run megabytes, so the start only looks for a certificate's
    // PEM header: a wrong file (a key, a settings file, an empty one) stops the start.
    char line[256];
    bool found = false;
    while (!found && std::fgets(line, sizeof line, f) != nullptr)
        found = std::strncmp(line, "-----BEGIN CERTIFICATE-----", 27) == 0 ||
                std::strncmp(line, "-----BEGIN TRUSTED CERTIFICATE-----", 35) == 0 ||
                std::strncmp(line, "-----BEGIN X509 CERTIFICATE-----", 32) == 0;
    std::fclose(f);
    if (!found) {
        std::snprintf(notice, sizeof notice,
                      "TLS cannot be initialised: TLS_CA_FILE %s: no PEM certificate in it", file);
        console_write_error(notice);
        return 4;
    }
    return 0;
}

bool tls_begin(StackConnection& c, int64_t deadline) {
    return handshake(c, deadline);
}

int tls_read(StackConnection& c, char* buffer, int room) {
    c.tls_read_wants = 0;
    ossl.ERR_clear_error();
    errno = 0;  // SSL_ERROR_SYSCALL leaves the cause in errno, or nothing
    int n = ossl.SSL_read(c.tls, buffer, room);
    if (n > 0) return n;
    switch (ossl.SSL_get_error(c.tls, n)) {
        case SSL_ERROR_WANT_READ:
            return 0;
        case SSL_ERROR_WANT_WRITE:
            c.tls_read_wants = POLLOUT;
            return 0;
        case SSL_ERROR_ZERO_RETURN:
            return -1;
        case SSL_ERROR_SYSCALL:
            if (errno == 0 || errno == EAGAIN) return errno == 0 ? -1 : 0;
            fail_with(c, "%s", std::strerror(errno));
            return -2;
        default: {
            const char* why = ossl.ERR_reason_error_string(ossl.ERR_peek_last_error());
            fail_with(c, "TLS: %s", why != nullptr ? why : "receive failed");
            return -2;
        }
    }
}

int tls_write(StackConnection& c, const char* buffer, int count) {
    c.tls_write_wants = 0;
    ossl.ERR_clear_error();
    errno = 0;
    int n = ossl.SSL_write(c.tls, buffer, count);
    if (n > 0) return n;
    switch (ossl.SSL_get_error(c.tls, n)) {
        case SSL_ERROR_WANT_WRITE:
            return 0;
        case SSL_ERROR_WANT_READ:
            c.tls_write_wants = POLLIN;
            return 0;
        case SSL_ERROR_SYSCALL:
            if (errno == EAGAIN) return 0;
            fail_with(c, "%s", std::strerror(errno != 0 ? errno : EPIPE));
            return -2;
        default: {
            const char* why = ossl.ERR_reason_error_string(ossl.ERR_peek_last_error());
            fail_with(c, "TLS: %s", why != nullptr ? why : "send failed");
            return -2;
        }
    }
}

bool tls_holds_input(StackConnection& c) {
    return c.tls != nullptr && ossl.SSL_has_pending(c.tls) == 1;
}

void tls_close_notify(StackConnection& c) {
    if (c.tls != nullptr) ossl.SSL_shutdown(c.tls);
}

void tls_release(StackConnection& c) {
    if (c.tls == nullptr) return;
    ossl.SSL_free(c.tls);
    c.tls = nullptr;
    c.tls_read_wants = c.tls_write_wants = 0;
}

}  // namespace vk
