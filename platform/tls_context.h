// TlsContext: the server's certificate and key with the TLS settings every
// connection shares (TLS 1.2 and 1.3, current cipher suites, session
// resumption). The files are watched for renewal: a new connection gets the
// pair the files hold now, while connections already open keep the one they
// started with.
#pragma once

#include <sys/types.h>

#include <memory>
#include <mutex>
#include <string>

struct ssl_ctx_st;
struct stat;

// One counted reference to a loaded pair and its settings. A connection's
// TLS state takes a reference of its own, so a replaced pair lives on
// exactly as long as the connections that use it.
class TlsCredentials {
public:
    TlsCredentials() = default;
    explicit TlsCredentials(ssl_ctx_st* adopted) : ctx_(adopted) {}
    TlsCredentials(const TlsCredentials& other);
    TlsCredentials& operator=(const TlsCredentials& other);
    TlsCredentials(TlsCredentials&& other) noexcept : ctx_(other.ctx_) { other.ctx_ = nullptr; }
    TlsCredentials& operator=(TlsCredentials&& other) noexcept;
    ~TlsCredentials();

    explicit operator bool() const { return ctx_ != nullptr; }
    ssl_ctx_st* get() const { return ctx_; }

private:
    ssl_ctx_st* ctx_ = nullptr;
};

class TlsContext {
public:
    // Loads the pair for start-up: the certificate file in PEM, the
    // server's certificate first and then the chain it needs, if any, and
    // a PEM private key (ECDSA or RSA) that matches it. nullptr and why (one
    // line without a line end, naming the file) when they cannot be used: a
    // file missing or unreadable, no certificate or key in it, a key that
    // does not match or is encrypted, a key too weak for the settings.
    static std::unique_ptr<TlsContext> load(const std::string& certificateFile, const std::string& keyFile,
                                            std::string& error);

    // What a new connection uses. When a second has passed since the files
    // were last looked at and either has changed (another file under the
    // name, or new contents), the new pair is loaded. While the files hold
    // no usable pair, credentials is empty and error says why; the files are
    // then tried again on the next look. reloaded is set on the connection
    // that first gets a newly loaded pair.
    struct ForConnection {
        TlsCredentials credentials;
        std::string error;
        bool reloaded = false;
    };
    ForConnection forConnection();

    const std::string& certificateFile() const { return certificateFile_; }
    const std::string& keyFile() const { return keyFile_; }

    // How often the files are looked at, at most.
    static constexpr long long recheckMs = 1000;

private:
    // What tells a file apart from its earlier self: the file under the
    // name, and the time its contents or attributes last changed.
    struct FileIdentity {
        dev_t device = 0;
        ino_t inode = 0;
        off_t size = 0;
        long long changed = 0; // nanoseconds since 1970
        long long modified = 0;
        bool operator==(const FileIdentity&) const = default;
    };
    // Both files as read at one look.
    struct PairFiles {
        std::string certificate;
        std::string key;
        FileIdentity certificateIdentity;
        FileIdentity keyIdentity;
        std::string digest;
        // A file changed so shortly before it was read that a second change
        // could leave the same times behind: the next look reads it again.
        bool unsettled = false;
        ~PairFiles();
    };
    static FileIdentity identify(const struct stat& status);
    bool readFiles(PairFiles& files, std::string& error) const;
    bool build(const PairFiles& files, TlsCredentials& loaded, std::string& error) const;
    bool filesChanged() const;
    void keep(const PairFiles& files);

    TlsContext(std::string certificateFile, std::string keyFile);

    std::string certificateFile_;
    std::string keyFile_;
    std::mutex mutex_;
    TlsCredentials current_;
    std::string error_;
    FileIdentity certificateIdentity_;
    FileIdentity keyIdentity_;
    std::string digest_;
    bool unsettled_ = false;
    long long lastLook_ = 0;
};
