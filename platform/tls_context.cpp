#include "platform/tls_context.h"

#include "platform/clock.h"
#include "platform/unique_fd.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

TlsCredentials::TlsCredentials(const TlsCredentials& other) : ctx_(other.ctx_)
{
    if (ctx_)
        SSL_CTX_up_ref(ctx_);
}

TlsCredentials& TlsCredentials::operator=(const TlsCredentials& other)
{
    if (other.ctx_)
        SSL_CTX_up_ref(other.ctx_);
    SSL_CTX_free(ctx_);
    ctx_ = other.ctx_;
    return *this;
}

TlsCredentials& TlsCredentials::operator=(TlsCredentials&& other) noexcept
{
    if (this != &other) {
        SSL_CTX_free(ctx_);
        ctx_ = other.ctx_;
        other.ctx_ = nullptr;
    }
    return *this;
}

TlsCredentials::~TlsCredentials()
{
    SSL_CTX_free(ctx_);
}

namespace {

// A certificate chain or a key is a few kilobytes; a name that leads to
// something endless (a device, say) must not be read for ever.
constexpr size_t maxPemFile = 1 << 20;

// TLS 1.2's suites as in Mozilla's "intermediate" profile: forward secrecy
// and AEAD only. TLS 1.3's suites are all current; AES-128 first, as it is
// the fastest where the processor has AES instructions.
constexpr const char* tls12Ciphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:"
    "DHE-RSA-AES128-GCM-SHA256:DHE-RSA-AES256-GCM-SHA384:DHE-RSA-CHACHA20-POLY1305";
constexpr const char* tls13Suites = "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256";
constexpr const char* groups = "X25519:prime256v1:secp384r1";
constexpr unsigned char sessionContext[] = "quern-pop3";

// OpenSSL's reason for the last failure on this thread, and the queue
// emptied so that it cannot be taken for a later failure's reason.
std::string opensslReason()
{
    unsigned long code = ERR_peek_last_error();
    const char* reason = code ? ERR_reason_error_string(code) : nullptr;
    std::string text = reason ? reason : code ? "error " + std::to_string(ERR_GET_REASON(code)) : "unknown error";
    ERR_clear_error();
    return text;
}

// An encrypted key is refused rather than asked for at a terminal.
int noPassphrase(char*, int, int, void*)
{
    return -1;
}

struct BioFree {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
using UniqueBio = std::unique_ptr<BIO, BioFree>;

// Reads a whole PEM file, and stats what was opened, so that the identity
// kept is that of the bytes read.
bool readPemFile(const std::string& path, const char* what, std::string& bytes, struct stat& status,
                 std::string& error)
{
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!fd.valid() || ::fstat(fd.get(), &status) != 0) {
        error = std::string("Can not read ") + what + " " + path + ": " + std::strerror(errno);
        return false;
    }
    if (!S_ISREG(status.st_mode) || status.st_size > static_cast<off_t>(maxPemFile)) {
        error = std::string("Can not read ") + what + " " + path + ": not a regular file of PEM text";
        return false;
    }
    bytes.resize(static_cast<size_t>(status.st_size));
    size_t got = 0;
    while (got < bytes.size()) {
        ssize_t n = ::read(fd.get(), bytes.data() + got, bytes.size() - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            error = std::string("Can not read ") + what + " " + path + ": " + std::strerror(errno);
            return false;
        }
        if (n == 0)
            break; // cut short while being written: what is there is parsed, and the change seen later
        got += static_cast<size_t>(n);
    }
    bytes.resize(got);
    return true;
}

// A context with the server's settings and no certificate yet.
SSL_CTX* newServerContext()
{
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (!ctx)
        return nullptr;
    bool ok = SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) && SSL_CTX_set_max_proto_version(ctx, 0) &&
              SSL_CTX_set_cipher_list(ctx, tls12Ciphers) && SSL_CTX_set_ciphersuites(ctx, tls13Suites) &&
              SSL_CTX_set1_groups_list(ctx, groups) && SSL_CTX_set_dh_auto(ctx, 1) &&
              SSL_CTX_set_session_id_context(ctx, sessionContext, sizeof sessionContext - 1);
    if (!ok) {
        SSL_CTX_free(ctx);
        return nullptr;
    }
    // The server's order of suites wins (ChaCha20 first for a client that
    // puts it first, having no AES instructions); a client may never start
    // a second handshake on a connection.
    SSL_CTX_set_options(ctx, SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_PRIORITIZE_CHACHA | SSL_OP_NO_RENEGOTIATION |
                                 SSL_OP_NO_COMPRESSION);
    SSL_CTX_clear_options(ctx, SSL_OP_ALLOW_CLIENT_RENEGOTIATION | SSL_OP_LEGACY_SERVER_CONNECT);
    // Resumption: TLS 1.3 and 1.2 tickets, and the server's session cache
    // for 1.2 clients without tickets. A POP3 client polls over one
    // connection at a time, so one ticket per handshake is enough.
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_SERVER);
    SSL_CTX_set_num_tickets(ctx, 1);
    // An idle connection holds no record buffers; a handshake reads the
    // client's flight in one call rather than header and body apart.
    SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
    SSL_CTX_set_read_ahead(ctx, 1);
    SSL_CTX_set_default_passwd_cb(ctx, noPassphrase);
    return ctx;
}

bool useCertificates(SSL_CTX* ctx, const std::string& path, const std::string& pem, std::string& error)
{
    UniqueBio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    X509* leaf = bio ? PEM_read_bio_X509_AUX(bio.get(), nullptr, noPassphrase, nullptr) : nullptr;
    if (!leaf) {
        error = "No certificate in the TLS certificate file " + path + " (" + opensslReason() + ")";
        return false;
    }
    bool used = SSL_CTX_use_certificate(ctx, leaf) == 1;
    X509_free(leaf);
    if (!used) {
        error = "The certificate in " + path + " can not be used (" + opensslReason() + ")";
        return false;
    }
    while (X509* next = PEM_read_bio_X509(bio.get(), nullptr, noPassphrase, nullptr)) {
        if (SSL_CTX_add0_chain_cert(ctx, next) != 1) {
            X509_free(next);
            error = "A chain certificate in " + path + " can not be used (" + opensslReason() + ")";
            return false;
        }
    }
    // The end of the file ends the chain; anything else is a broken block.
    unsigned long last = ERR_peek_last_error();
    if (last && !(ERR_GET_LIB(last) == ERR_LIB_PEM && ERR_GET_REASON(last) == PEM_R_NO_START_LINE)) {
        error = "A chain certificate in " + path + " can not be read (" + opensslReason() + ")";
        return false;
    }
    ERR_clear_error();
    return true;
}

bool useKey(SSL_CTX* ctx, const std::string& path, const std::string& pem, const std::string& certificatePath,
            std::string& error)
{
    UniqueBio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    EVP_PKEY* key = bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, noPassphrase, nullptr) : nullptr;
    if (!key) {
        if (pem.find("ENCRYPTED") != std::string::npos) {
            ERR_clear_error();
            error = "The TLS key file " + path + " holds an encrypted key; the server needs it without a passphrase";
        } else {
            error = "No private key in the TLS key file " + path + " (" + opensslReason() + ")";
        }
        return false;
    }
    bool used = SSL_CTX_use_PrivateKey(ctx, key) == 1;
    EVP_PKEY_free(key);
    if (!used || SSL_CTX_check_private_key(ctx) != 1) {
        error = "The TLS key in " + path + " does not match the certificate in " + certificatePath + " (" +
                opensslReason() + ")";
        return false;
    }
    return true;
}

} // namespace

TlsContext::TlsContext(std::string certificateFile, std::string keyFile)
    : certificateFile_(std::move(certificateFile)), keyFile_(std::move(keyFile))
{
}

TlsContext::PairFiles::~PairFiles()
{
    // The key's bytes are not left behind in freed memory.
    OPENSSL_cleanse(key.data(), key.size());
}

std::unique_ptr<TlsContext> TlsContext::load(const std::string& certificateFile, const std::string& keyFile,
                                             std::string& error)
{
    std::unique_ptr<TlsContext> context(new TlsContext(certificateFile, keyFile));
    PairFiles files;
    if (!context->readFiles(files, error) || !context->build(files, context->current_, error))
        return nullptr;
    context->keep(files);
    context->lastLook_ = monotonicMs();
    return context;
}

TlsContext::FileIdentity TlsContext::identify(const struct stat& status)
{
    FileIdentity identity;
    identity.device = status.st_dev;
    identity.inode = status.st_ino;
    identity.size = status.st_size;
    identity.changed = static_cast<long long>(status.st_ctim.tv_sec) * 1000000000 + status.st_ctim.tv_nsec;
    identity.modified = static_cast<long long>(status.st_mtim.tv_sec) * 1000000000 + status.st_mtim.tv_nsec;
    return identity;
}

bool TlsContext::readFiles(PairFiles& files, std::string& error) const
{
    struct stat certificateStatus {};
    struct stat keyStatus {};
    if (!readPemFile(certificateFile_, "the TLS certificate file", files.certificate, certificateStatus, error) ||
        !readPemFile(keyFile_, "the TLS key file", files.key, keyStatus, error))
        return false;
    files.certificateIdentity = identify(certificateStatus);
    files.keyIdentity = identify(keyStatus);
    // File times move in steps of a clock tick: a file rewritten within
    // the tick in which it was read may keep its times and size.
    timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    long long nowNs = static_cast<long long>(now.tv_sec) * 1000000000 + now.tv_nsec;
    long long latest = std::max(files.certificateIdentity.changed, files.keyIdentity.changed);
    files.unsettled = latest > nowNs - 2000000000LL;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_MD_CTX* hash = EVP_MD_CTX_new();
    bool hashed = hash && EVP_DigestInit_ex(hash, EVP_sha256(), nullptr) &&
                  EVP_DigestUpdate(hash, files.certificate.data(), files.certificate.size()) &&
                  EVP_DigestUpdate(hash, "\0", 1) && EVP_DigestUpdate(hash, files.key.data(), files.key.size()) &&
                  EVP_DigestFinal_ex(hash, digest, &length);
    EVP_MD_CTX_free(hash);
    // Without a digest every look that reads the files loads them anew.
    files.digest = hashed ? std::string(reinterpret_cast<char*>(digest), length) : std::string();
    return true;
}

bool TlsContext::build(const PairFiles& files, TlsCredentials& loaded, std::string& error) const
{
    ERR_clear_error();
    TlsCredentials fresh(newServerContext());
    if (!fresh) {
        error = "Can not set up TLS (" + opensslReason() + ")";
        return false;
    }
    if (!useCertificates(fresh.get(), certificateFile_, files.certificate, error) ||
        !useKey(fresh.get(), keyFile_, files.key, certificateFile_, error))
        return false;
    loaded = std::move(fresh);
    return true;
}

void TlsContext::keep(const PairFiles& files)
{
    certificateIdentity_ = files.certificateIdentity;
    keyIdentity_ = files.keyIdentity;
    digest_ = files.digest;
    unsettled_ = files.unsettled;
}

bool TlsContext::filesChanged() const
{
    struct stat status {};
    if (::stat(certificateFile_.c_str(), &status) != 0 || !(identify(status) == certificateIdentity_))
        return true;
    return ::stat(keyFile_.c_str(), &status) != 0 || !(identify(status) == keyIdentity_);
}

TlsContext::ForConnection TlsContext::forConnection()
{
    ForConnection result;
    std::lock_guard<std::mutex> lock(mutex_);
    long long now = monotonicMs();
    if (now - lastLook_ >= recheckMs) {
        lastLook_ = now;
        if (!current_ || unsettled_ || filesChanged()) {
            PairFiles files;
            std::string error;
            if (!readFiles(files, error)) {
                current_ = TlsCredentials();
                error_ = std::move(error);
            } else if (current_ && !files.digest.empty() && files.digest == digest_) {
                keep(files); // touched, or looked at again, but the same pair
            } else {
                TlsCredentials fresh;
                if (build(files, fresh, error)) {
                    current_ = std::move(fresh);
                    error_.clear();
                    keep(files);
                    result.reloaded = true;
                } else {
                    current_ = TlsCredentials();
                    error_ = std::move(error);
                }
            }
        }
    }
    result.credentials = current_;
    result.error = error_;
    return result;
}
