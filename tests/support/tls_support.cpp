/*
 * Builds the TLS fixtures the tests use. TestCa runs the openssl command-line tool to make a root,
 * an intermediate signed by the root, and leaf pairs signed by the intermediate. TlsClient wraps
 * an OpenSSL client connection on a given socket, and clientHello captures a ClientHello from a
 * client with no peer. The TestCa constructor must finish before issue, which signs with the
 * intermediate's files, and both take serial numbers from one counter. Failures show up as
 * exceptions or as the text lastTlsError returns.
 */
#include "tls_support.h"

#include <openssl/err.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <stdexcept>

namespace testing_support {

std::string clientHello()
{
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    // With memory BIOs there is no peer, so SSL_connect writes the ClientHello into out and then
    // stops to wait for a reply. Its result is ignored because only the written bytes are wanted.
    SSL* ssl = SSL_new(ctx);
    BIO* in = BIO_new(BIO_s_mem());
    BIO* out = BIO_new(BIO_s_mem());
    SSL_set_bio(ssl, in, out);
    SSL_connect(ssl);
    char* data = nullptr;
    long length = BIO_get_mem_data(out, &data);
    // The bytes are copied here, before SSL_free releases the BIOs that SSL_set_bio handed to ssl.
    std::string hello(data, static_cast<size_t>(length));
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    return hello;
}

namespace {

const char* leafExtensions = "subjectAltName=DNS:localhost,IP:127.0.0.1\n"
                             "basicConstraints=critical,CA:FALSE\n"
                             "keyUsage=critical,digitalSignature,keyEncipherment\n"
                             "extendedKeyUsage=serverAuth\n";
const char* caExtensions = "basicConstraints=critical,CA:TRUE\n"
                           "keyUsage=critical,keyCertSign,cRLSign\n";

std::vector<std::string> newKey(const std::string& keyType)
{
    // Any other keyType, "ec" included, falls through to a P-256 EC key.
    if (keyType == "rsa")
        return { "-newkey", "rsa:2048" };
    if (keyType == "rsa1024")
        return { "-newkey", "rsa:1024" };
    return { "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1" };
}

} // namespace

std::string lastTlsError()
{
    // The newest error is read without being removed, and then the whole queue is emptied so later
    // calls see only new failures. A code of 0 means the queue was empty, which gives "".
    unsigned long code = ERR_peek_last_error();
    const char* reason = code ? ERR_reason_error_string(code) : nullptr;
    ERR_clear_error();
    return reason ? reason : "";
}

TestCa::TestCa(const std::string& directory) : directory_(directory)
{
    const std::string d = directory_ + "/";
    writeFile(d + "ca.ext", caExtensions);
    writeFile(d + "leaf.ext", leafExtensions);
    // -x509 makes the root self-signed, and -nodes leaves its key unencrypted so the tool never
    // prompts.
    std::vector<std::string> root = { "req", "-x509", "-nodes", "-days", "2", "-subj", "/CN=quern test root",
                                      "-keyout", d + "root.key", "-out", d + "root.pem" };
    for (const std::string& arg : newKey("ec"))
        root.push_back(arg);
    openssl(root);
    std::vector<std::string> request = { "req", "-new", "-nodes", "-subj", "/CN=quern test intermediate",
                                         "-keyout", d + "intermediate.key", "-out", d + "intermediate.csr" };
    for (const std::string& arg : newKey("ec"))
        request.push_back(arg);
    openssl(request);
    // ca.ext gives the intermediate CA:TRUE. It takes serial 1, so the first leaf gets 2.
    openssl({ "x509", "-req", "-in", d + "intermediate.csr", "-CA", d + "root.pem", "-CAkey", d + "root.key",
              "-set_serial", std::to_string(serial_++), "-days", "2", "-extfile", d + "ca.ext", "-out",
              d + "intermediate.pem" });
}

TestCa::Pair TestCa::issue(const std::string& name, const std::string& keyType)
{
    const std::string d = directory_ + "/";
    std::vector<std::string> request = { "req", "-new", "-nodes", "-subj", "/CN=" + name,
                                         "-keyout", d + name + ".key", "-out", d + name + ".csr" };
    for (const std::string& arg : newKey(keyType))
        request.push_back(arg);
    openssl(request);
    openssl({ "x509", "-req", "-in", d + name + ".csr", "-CA", d + "intermediate.pem", "-CAkey",
              d + "intermediate.key", "-set_serial", std::to_string(serial_++), "-days", "2", "-extfile",
              d + "leaf.ext", "-out", d + name + ".crt" });
    // The leaf comes first and the intermediate after it, so a server that loads this file sends
    // both, and a client that trusts only the root can build the path.
    writeFile(d + name + ".pem", readFile(d + name + ".crt") + readFile(d + "intermediate.pem"));
    return { d + name + ".pem", d + name + ".key" };
}

void TestCa::openssl(const std::vector<std::string>& args)
{
    // A nonzero exit throws with the subcommand's name and the text tool.err() gives.
    Process tool("/usr/bin/openssl", withArgs(args));
    if (tool.wait() != 0)
        throw std::runtime_error("openssl " + args[0] + " failed: " + tool.err());
}

TlsClient::TlsClient(int fd, const std::string& rootFile, int version) : fd_(fd)
{
    ::signal(SIGPIPE, SIG_IGN);
    // defaultDeadline.count() is used as seconds, so each blocking read or write on fd_ gives up
    // after that many seconds instead of hanging the test.
    timeval wait { static_cast<time_t>(defaultDeadline.count()), 0 };
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
    ctx_ = SSL_CTX_new(TLS_client_method());
    if (!ctx_ || SSL_CTX_load_verify_locations(ctx_, rootFile.c_str(), nullptr) != 1)
        throw std::runtime_error("client context: " + lastTlsError());
    // With no callback, a chain that does not verify against rootFile makes SSL_connect fail.
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
    // A version of 0 gives a minimum of TLS 1.2 and a maximum of 0, which OpenSSL treats as no
    // upper limit. A pinned version sets both ends to the same value.
    SSL_CTX_set_min_proto_version(ctx_, version ? version : TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(ctx_, version);
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_);
    // The certificate must match "localhost", and the same name is sent as SNI.
    SSL_set1_host(ssl_, "localhost");
    SSL_set_tlsext_host_name(ssl_, "localhost");
}

TlsClient::~TlsClient()
{
    SSL_free(ssl_);
    SSL_CTX_free(ctx_);
    ::close(fd_);
}

bool TlsClient::handshake()
{
    // The queue is cleared first so the reason belongs to this handshake. A peer that just closes
    // can leave the queue empty.
    ERR_clear_error();
    if (SSL_connect(ssl_) == 1)
        return true;
    error_ = lastTlsError();
    if (error_.empty())
        error_ = "connection ended";
    return false;
}

bool TlsClient::send(const std::string& bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        size_t written = 0;
        ERR_clear_error();
        // The loop advances by written until every byte has been accepted.
        if (SSL_write_ex(ssl_, bytes.data() + done, bytes.size() - done, &written) != 1) {
            error_ = lastTlsError();
            return false;
        }
        done += written;
    }
    return true;
}

std::string TlsClient::receive(size_t count)
{
    std::string bytes(count, '\0');
    size_t done = 0;
    while (done < count) {
        size_t got = 0;
        ERR_clear_error();
        if (SSL_read_ex(ssl_, bytes.data() + done, count - done, &got) != 1) {
            // Only a close_notify sets closedWithNotify_; a timeout, a reset or a plain EOF leaves
            // it false.
            closedWithNotify_ = SSL_get_error(ssl_, 0) == SSL_ERROR_ZERO_RETURN;
            break;
        }
        done += got;
    }
    bytes.resize(done);
    return bytes;
}

std::string TlsClient::rest()
{
    std::string bytes;
    // 16384 bytes is the largest plaintext a single TLS record carries.
    char buffer[16384];
    for (;;) {
        size_t got = 0;
        ERR_clear_error();
        // Any failed read ends rest, a receive timeout included.
        if (SSL_read_ex(ssl_, buffer, sizeof buffer, &got) != 1) {
            closedWithNotify_ = SSL_get_error(ssl_, 0) == SSL_ERROR_ZERO_RETURN;
            ERR_clear_error();
            return bytes;
        }
        bytes.append(buffer, got);
    }
}

std::string TlsClient::peerName() const
{
    // The certificate is borrowed, not freed. If there is none the name stays empty, and a longer
    // name is cut to 255 characters.
    X509* certificate = SSL_get0_peer_certificate(ssl_);
    char name[256] = {};
    if (certificate)
        X509_NAME_get_text_by_NID(X509_get_subject_name(certificate), NID_commonName, name, sizeof name);
    return name;
}

std::string TlsClient::version() const
{
    return SSL_get_version(ssl_);
}

} // namespace testing_support
