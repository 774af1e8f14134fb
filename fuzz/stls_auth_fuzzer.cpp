// Client bytes of any kind through a real session of the standard dialect
// with TLS offered, over a socketpair, once as a client on the host itself
// and once as one from another address: the logging-in half of the
// dialogue (USER, PASS, AUTH PLAIN with its answers, STLS, CAPA) against a
// model of what each line must get. Checks every reply of those commands
// byte for byte, that passwords are refused in clear from another host,
// that no byte after STLS's "+OK" is ever answered in clear (the handshake
// fails on whatever follows, as it must), that the session ends after the
// third failed login or the tenth failed command in a row, and that every
// line of a SASL exchange reaches the log as "S< ****".
#include "fuzz/fuzz_support.h"
#include "server/dialect.h"
#include "server/server_log.h"
#include "server/session.h"
#include "server/settings.h"
#include "server/tls_offer.h"
#include "store/user_table.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace fuzz_support;

// Names are kept in lower case: the model lower-cases what the client sends before comparing, so
// "BOB" finds bob, while passwords are compared exactly.
struct User {
    std::string name;
    std::string password;
};
// Exactly two users; setUp checks that the loaded table has two entries, and the PLAIN model loops
// over indexes 0 and 1.
const User users[] = { { "bob", "secret" }, { "ann", "pw" } };

// mkdtemp replaces the X's in this buffer in place, so removeFixture removes the directory that
// was actually made.
char fixtureRoot[] = "/tmp/quern-fuzz-tls-XXXXXX";
std::string logPath;

void removeFixture()
{
    std::error_code ignored;
    std::filesystem::remove_all(fixtureRoot, ignored);
}

// A self-signed P-256 certificate and its key, in PEM files.
void makePair(const std::string& certificate, const std::string& key)
{
    // The certificate carries serial 1, is valid from now for 86400 seconds (one day), and is
    // self-signed because its issuer name is set to its own subject.
    EVP_PKEY* pkey = EVP_EC_gen("P-256");
    X509* x509 = X509_new();
    if (!pkey || !x509)
        fail("key");
    ASN1_INTEGER_set(X509_get_serialNumber(x509), 1);
    X509_gmtime_adj(X509_getm_notBefore(x509), 0);
    X509_gmtime_adj(X509_getm_notAfter(x509), 86400);
    X509_set_pubkey(x509, pkey);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(x509), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("fuzz"), -1, -1, 0);
    X509_set_issuer_name(x509, X509_get_subject_name(x509));
    if (!X509_sign(x509, pkey, EVP_sha256()))
        fail("sign");
    FILE* out = std::fopen(certificate.c_str(), "w");
    PEM_write_X509(out, x509);
    std::fclose(out);
    out = std::fopen(key.c_str(), "w");
    PEM_write_PrivateKey(out, pkey, nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(out);
    X509_free(x509);
    EVP_PKEY_free(pkey);
}

void setUp()
{
    // The static initializer runs once per process, so the user table, log, host name, dialect and
    // TLS settings are shared by every session of every input.
    static const bool done = [] {
        if (!::mkdtemp(fixtureRoot))
            fail("mkdtemp");
        std::atexit(removeFixture);
        std::string root = fixtureRoot;
        std::string table;
        for (const User& user : users) {
            std::filesystem::create_directory(root + "/" + user.name);
            table += user.name + " " + root + "/" + user.name + " " + user.password + "\r\n";
        }
        writeFile(root + "/mailaddr", table);
        if (loadUserTable((root + "/mailaddr").c_str()).count != 2)
            fail("user table");
        // The path is kept so that checkSession can truncate the log before each session and read
        // it back afterwards.
        logPath = root + "/quernd.log";
        if (!ServerLog.open(logPath.c_str()))
            fail("log");
        std::strcpy(HostName, "fuzz");
        ServerDialect = Dialect::standard;
        makePair(root + "/cert.pem", root + "/key.pem");
        Settings.tlsCertificate = root + "/cert.pem";
        Settings.tlsKey = root + "/key.pem";
        Settings.loginDelayMs = Settings.loginDelayMaxMs = 0;
        // setUpTls comes after Settings has been given the certificate and key paths, because it
        // is the step that takes them up.
        if (!setUpTls())
            fail("TLS");
        return true;
    }();
    (void)done;
}

// Always returns exactly three entries, with empty strings for missing words: "AUTH PLAIN" gives
// {"AUTH", "PLAIN", ""}. The third word is not cut, and whatever follows it is ignored.
std::vector<std::string> words(const std::string& line)
{
    std::vector<std::string> found;
    size_t at = 0;
    while (found.size() < 3) {
        while (at < line.size() && isBlank(line[at]))
            ++at;
        size_t start = at;
        while (at < line.size() && !isBlank(line[at]))
            ++at;
        found.push_back(line.substr(start, at - start));
    }
    return found;
}

// Maps ASCII letters only, so the result does not depend on the locale; lower below works the same
// way.
std::string upper(std::string text)
{
    for (char& c : text)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return text;
}

std::string lower(std::string text)
{
    for (char& c : text)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return text;
}

// RFC 4648 base64, written apart from the server's: padding or none, no
// bits left over, "=" alone the empty string.
bool base64(const std::string& text, std::string& bytes)
{
    // Example: "QQ==" loses its two "=", leaving values 16 and 16, so n is 0x410000, which gives
    // the one byte 0x41 with no bits left over. "QR==" leaves 0x1000 in the low bits and is
    // refused.
    static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    bytes.clear();
    if (text == "=")
        return true;
    std::string body = text;
    size_t padding = 0;
    // At most two "=" are stripped, so a third stays in the body and fails the alphabet lookup.
    while (!body.empty() && body.back() == '=' && padding < 2) {
        body.pop_back();
        ++padding;
    }
    // With padding, the whole text must be a multiple of four long; a body of 4k+1 characters can
    // never carry whole bytes.
    if ((padding && text.size() % 4) || body.size() % 4 == 1)
        return false;
    std::vector<int> values;
    for (char c : body) {
        size_t at = alphabet.find(c);
        if (at == std::string::npos || c == '\0')
            return false;
        values.push_back(static_cast<int>(at));
    }
    // Each group of four values makes three bytes; a last group of two or three values makes one
    // or two bytes.
    for (size_t i = 0; i < values.size(); i += 4) {
        size_t group = std::min<size_t>(4, values.size() - i);
        unsigned n = 0;
        for (size_t k = 0; k < 4; ++k)
            n = n << 6 | (k < group ? values[i + k] : 0);
        for (size_t k = 0; k + 1 < group; ++k)
            bytes += static_cast<char>(n >> (16 - 8 * k) & 0xff);
        // Bits below the last whole byte must be zero, or the encoding is refused.
        if ((group == 2 && (n & 0xffff)) || (group == 3 && (n & 0xff)))
            return false;
    }
    return true;
}

std::string exchange(const uint8_t* data, size_t size, bool local)
{
    // The fd is the session's end of the socket pair; only the non-local case sets a peer, an IPv4
    // address of another host.
    return answersTo(data, size, [local](int fd) {
        Connection connection;
        connection.fd = fd;
        if (!local) {
            auto* peer = reinterpret_cast<sockaddr_in*>(&connection.peer);
            peer->sin_family = AF_INET;
            ::inet_pton(AF_INET, "192.0.2.7", &peer->sin_addr);
            connection.peerLength = sizeof *peer;
        }
        serveSession(connection, false);
    });
}

// Replies are compared byte for byte with these strings.
const std::string loggedIn = "+OK Login in\r\n";
const std::string loginFailed = "-ERR [AUTH] Authentication failed\r\n";
const std::string malformed = "-ERR Malformed AUTH PLAIN answer\r\n";

// Example: passwords with no login gives TOP, USER, UIDL, PIPELINING, RESP-CODES, AUTH-RESP-CODE,
// SASL PLAIN, STLS and then "."; a remote client gets no USER and no SASL PLAIN, and after login
// STLS and SASL PLAIN are gone.
std::string capabilities(bool passwords, bool loggedIn)
{
    return std::string("+OK Capability list follows\r\nTOP\r\n") + (passwords ? "USER\r\n" : "") +
           "UIDL\r\nPIPELINING\r\nRESP-CODES\r\nAUTH-RESP-CODE\r\n" + (passwords && !loggedIn ? "SASL PLAIN\r\n" : "") +
           (loggedIn ? "" : "STLS\r\n") + ".\r\n";
}

// What the log must show of one received line: exactly "S< ****", or a
// masked line (a PASS or AUTH line), or anything.
enum class Shown { secret, masked, any };

void checkSession(const uint8_t* data, size_t size, bool local)
{
    // Both sessions of an input write to the same log, so it is emptied first; otherwise the count
    // of "S< " lines would include the earlier session's.
    if (::truncate(logPath.c_str(), 0) != 0)
        fail("truncate", logPath);
    Transcript transcript(exchange(data, size, local));
    transcript.expect("+OK fuzz POP server is ready\r\n", "the connection");

    // Only the client on the host itself may send passwords in clear; the other one has every
    // USER, PASS and AUTH refused.
    const bool passwords = local;
    bool loginDone = false;
    bool named = false;
    // USER accepts any name, so named can be true while user stays -1; the following PASS then
    // fails as a wrong password.
    int user = -1; // the named user's entry, if any
    int failedInARow = 0;
    int failedLogins = 0;
    bool answering = false;
    std::string answer;
    std::vector<Shown> shown; // each received line's log
    bool ended = false;
    bool tls = false;

    // The outcome of a whole PLAIN answer.
    enum class Outcome { loggedIn, failedLogin, refused };
    // A well-formed answer decodes to exactly two NULs with a non-empty name and password and
    // parts of at most 255 bytes. For example "AGJvYgBzZWNyZXQ=" becomes "\0bob\0secret": the
    // authorization part is empty, the name is bob and the password is secret, so the login
    // succeeds.
    auto plain = [&](const std::string& text, const std::string& why) {
        std::string bytes;
        size_t first = std::string::npos;
        size_t second = std::string::npos;
        if (base64(text, bytes)) {
            first = bytes.find('\0');
            second = first == std::string::npos ? first : bytes.find('\0', first + 1);
        }
        bool wellFormed = second != std::string::npos && bytes.find('\0', second + 1) == std::string::npos;
        std::string authorization, name, password;
        if (wellFormed) {
            authorization = bytes.substr(0, first);
            name = bytes.substr(first + 1, second - first - 1);
            password = bytes.substr(second + 1);
            wellFormed = !name.empty() && !password.empty() && authorization.size() <= 255 && name.size() <= 255 &&
                         password.size() <= 255;
        }
        if (!wellFormed) {
            transcript.expect(malformed, why);
            return Outcome::refused;
        }
        // An authorization identity must be empty or equal to the name, ignoring case.
        if (!authorization.empty() && ::strcasecmp(authorization.c_str(), name.c_str()) != 0) {
            transcript.expect("-ERR [AUTH] Logging in as another user is not allowed\r\n", why);
            return Outcome::refused;
        }
        int found = -1;
        for (int i = 0; i < 2; ++i)
            if (lower(name) == users[i].name)
                found = i;
        if (found >= 0 && password == users[found].password) {
            transcript.expect(loggedIn, why);
            loginDone = true;
            named = true;
            user = found;
            return Outcome::loggedIn;
        }
        transcript.expect(loginFailed, why);
        // A failed PLAIN login also forgets an earlier USER, so a PASS after it gets "User
        // unknown".
        named = false;
        user = -1;
        return Outcome::failedLogin;
    };
    // Turns a PLAIN outcome into the loop's two flags: a refused password, or any other refusal.
    auto counted = [&](Outcome outcome, bool& checkedPassword, bool& refused) {
        checkedPassword = outcome == Outcome::failedLogin;
        refused = outcome == Outcome::refused;
    };

    for (const CommandLine& line : commandLines(data, size)) {
        // Once the session has ended, or STLS has been accepted, no later line may be answered in
        // clear; what remains in the transcript is checked after the loop.
        if (ended || tls)
            break;
        std::vector<std::string> w = words(line.text);
        // A first word longer than 31 bytes counts as no command, and the argument is cut at 255
        // bytes, which is what USER's echo and PASS's comparison are expected to use.
        std::string word = w[0].size() > 31 ? "" : upper(w[0]);
        std::string argument = w[1].substr(0, 255);
        bool checkedPassword = false; // a password checked and refused
        bool refused = false;         // any other -ERR
        if (answering) {
            // Every piece of an answer, including the parts of a cut line, must appear in the log
            // as "S< ****".
            shown.push_back(Shown::secret);
            answer += line.text;
            if (line.cut && answer.size() <= maxPlainAnswer)
                continue;
            answering = false;
            std::string whole;
            whole.swap(answer);
            // If the line is still cut here, the answer has grown beyond maxPlainAnswer and is
            // refused as malformed.
            if (line.cut) {
                transcript.expect(malformed, "an answer too long");
                refused = true;
            } else if (whole == "*") {
                transcript.expect("-ERR AUTH cancelled\r\n", "*");
                refused = true;
            } else {
                counted(plain(whole, "an answer"), checkedPassword, refused);
            }
        } else {
            // Masking is decided from the raw first word, without the 31-byte rule: exactly four
            // bytes matching PASS or AUTH in any case.
            bool secretWord = ::strncasecmp(w[0].c_str(), "PASS", 4) == 0 && w[0].size() == 4;
            secretWord = secretWord || (::strncasecmp(w[0].c_str(), "AUTH", 4) == 0 && w[0].size() == 4);
            shown.push_back(secretWord ? Shown::masked : Shown::any);
            if (word == "USER") {
                if (!passwords) {
                    transcript.expect("-ERR [AUTH] Passwords only over TLS: use STLS first\r\n", "USER");
                    refused = true;
                } else {
                    // USER echoes the name in lower case whether or not it belongs to a user.
                    transcript.expect("+OK " + lower(argument) + ". Enter password\r\n", "USER");
                    named = true;
                    user = -1;
                    for (int i = 0; i < 2; ++i)
                        if (lower(argument) == users[i].name)
                            user = i;
                }
            } else if (word == "PASS") {
                if (!passwords) {
                    transcript.expect("-ERR [AUTH] Passwords only over TLS: use STLS first\r\n", "PASS");
                    refused = true;
                } else if (!named) {
                    // The trailing space before CR LF is part of the expected reply.
                    transcript.expect("-ERR User unknown \r\n", "PASS");
                    refused = true;
                } else if (user >= 0 && argument == users[user].password) {
                    transcript.expect(loggedIn, "PASS");
                    loginDone = true;
                } else {
                    transcript.expect(loginFailed, "PASS");
                    checkedPassword = true;
                }
            } else if (word == "AUTH") {
                if (!passwords) {
                    transcript.expect("-ERR [AUTH] Passwords only over TLS: use STLS first\r\n", "AUTH");
                    refused = true;
                } else if (loginDone) {
                    transcript.expect("-ERR Already logged in\r\n", "AUTH");
                    refused = true;
                } else if (upper(argument) != "PLAIN") {
                    transcript.expect("-ERR Unknown authentication mechanism: use PLAIN\r\n", "AUTH");
                    refused = true;
                } else if (w[2].empty()) {
                    // AUTH PLAIN with no initial response gets "+ ", and the lines that follow
                    // make up the answer.
                    transcript.expect("+ \r\n", "AUTH PLAIN");
                    answering = true;
                } else {
                    counted(plain(w[2], "AUTH PLAIN's initial response"), checkedPassword, refused);
                }
            } else if (word == "STLS") {
                if (loginDone) {
                    transcript.expect("-ERR STLS only before login\r\n", "STLS");
                    refused = true;
                } else {
                    transcript.expect("+OK Begin TLS negotiation\r\n", "STLS");
                    // The loop stops at the next line; the bytes after this one go to the TLS
                    // handshake.
                    tls = true;
                }
            } else if (word == "CAPA") {
                // Each line of the capability list is expected in turn; the list depends on
                // whether passwords are allowed and whether the login is done.
                std::string answer = capabilities(passwords, loginDone);
                for (size_t at = 0, end = 0; (end = answer.find('\n', at)) != std::string::npos; at = end + 1)
                    transcript.expect(answer.substr(at, end + 1 - at), "CAPA");
            } else if (word == "NOOP") {
                transcript.expect("+OK \r\n", "NOOP");
            } else if (word == "QUIT") {
                transcript.expect("+OK fuzz close connection\r\n", "QUIT");
                ended = true;
            } else {
                // For commands outside the login half, only the reply's form is checked, plus the
                // body of a multi-line answer.
                std::string reply = transcript.line();
                refused = reply.compare(0, 4, "-ERR") == 0;
                if (!refused && reply.compare(0, 3, "+OK") != 0)
                    fail("reply neither +OK nor -ERR", reply);
                bool list = (word == "LIST" || word == "UIDL") && argument.empty();
                if (!refused && (list || word == "RETR" || word == "TOP"))
                    transcript.answerBody();
            }
        }
        // "+ " is no failure.
        if (answering) {
            // A "+ " resets the run of failed commands, as a success does.
            failedInARow = 0;
            continue;
        }
        // A refused password counts only toward the three failed logins; it neither adds to the
        // run of failed commands nor resets it.
        if (checkedPassword) {
            if (++failedLogins == 3)
                ended = true;
        } else {
            failedInARow = refused ? failedInARow + 1 : 0;
            if (failedInARow == 10)
                ended = true;
        }
    }

    // After STLS's "+OK" nothing but TLS records (the handshake's alert, or
    // the server's first flight) may follow; after the end, nothing.
    std::string rest = transcript.rest();
    if (tls) {
        // Clear text here would be a reply such as "+OK" or "-ERR"; a first byte that is an alert
        // or handshake record type shows that TLS took over.
        if (!rest.empty() && rest[0] != '\x15' && rest[0] != '\x16')
            fail("clear text after STLS", rest.substr(0, 40));
    } else if (!rest.empty()) {
        fail("bytes without a command line", rest.substr(0, 40));
    }

    // Every received line has its log line, and the SASL exchange shows
    // nothing.
    std::string log = readFile(logPath);
    std::vector<std::string> received;
    // Only log lines beginning "S< " are received lines; each one ends in CR LF.
    for (size_t at = 0, end = 0; (end = log.find("\r\n", at)) != std::string::npos; at = end + 2)
        if (log.compare(at, 3, "S< ") == 0)
            received.push_back(log.substr(at, end - at));
    // Each received line, counted in the order shown, must have exactly one log line.
    if (received.size() != shown.size())
        fail("log lines received", std::to_string(received.size()) + " for " + std::to_string(shown.size()));
    for (size_t i = 0; i < shown.size(); ++i) {
        if (shown[i] == Shown::secret && received[i] != "S< ****")
            fail("an answer to AUTH shown in the log", received[i]);
        if (shown[i] == Shown::masked && received[i].compare(received[i].size() - 4, 4, "****") != 0)
            fail("a PASS or AUTH line shown in the log", received[i]);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Larger inputs are skipped; answersTo sends all the input before it reads any reply.
    if (size > 16384)
        return 0;
    setUp();
    // The client on the host itself runs first and then the remote one; both share the fixture,
    // the user table and the log.
    for (bool local : { true, false })
        checkSession(data, size, local);
    return 0;
}
