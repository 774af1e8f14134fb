// popServer: the POP3 dialogue of one session on top of the channel. This
// file's .cpp has the greeting, the command tables, the dispatcher and the
// session's end; the commands are in authorization.cpp (USER, PASS, QUIT,
// NOOP, CAPA), secure_login.cpp (STLS, AUTH), transaction.cpp (STAT, LIST,
// DELE, RSET, UIDL) and retrieval.cpp (RETR, TOP). The files of the mailbox
// are the Maildrop's.
#pragma once

#include "platform/address.h"
#include "server/channel.h"
#include "server/maildrop.h"

#include <memory>
#include <string>
#include <string_view>

// A message number read from command text the way atoi reads it (leading
// digits after an optional sign; 0 without digits).
int messageNumber(const char* text);

// The words of a command line that a handler gets: the first argument (cut
// to maxArgument characters; USER lower-cases it in place), the second
// (TOP's line count), and the line from the second word on, uncut (AUTH's
// initial response). Further words are gone.
struct CommandWords {
    char* argument;
    const char* second;
    const char* rest;
};

class popServer : public Server {
public:
    // tlsNote: the connection is in TLS already (it started with the
    // handshake), and this is its note for the log, which goes out with the
    // greeting's line.
    popServer(std::unique_ptr<Transport> transport, const ClientAddress& client, const char* tlsNote = nullptr);
    explicit popServer(int sock);
    ~popServer() override;

    int handleLine(char* line) override;

    int userIndex = -1;
    const char* userPassword = nullptr; // non-null once USER named a known user
    Maildrop maildrop;
    const ClientAddress clientAddress;

    // A handler returns 0 to end the session (QUIT), 1 to go on.
    using Handler = int (popServer::*)(CommandWords& words);
    // What a command needs before it is carried out; without it the
    // dispatcher refuses the command with the command's own text (namedUser,
    // loggedIn) or with the need's (passwordAllowed: a password may be sent
    // on this connection; tlsStartable: TLS is offered, not yet active, and
    // nobody has logged in).
    enum Needs { anyState, namedUser, loggedIn, passwordAllowed, tlsStartable };
    struct CommandRule {
        Handler handler;
        Needs needs;
        const char* refusal;
    };
    // A dialect's commands: their names in a fixed order, the rules beside
    // them, and whether marked messages go whenever the session ends or
    // only with QUIT.
    struct CommandTable {
        const char* const* names;
        const CommandRule* rules;
        int count;
        bool removesAtClose;
    };
    static const CommandTable classicTable;
    static const CommandTable standardTable;

private:
    static const CommandRule classicRules[];
    static const CommandRule standardRules[];
    const CommandTable& table_;
    bool loginAttempt_ = false; // the command checked a password
    bool loggedIn_ = false;
    bool named_ = false; // the standard dialect's USER has named someone
    bool tls_;           // the connection is in TLS
    bool awaitingPlain_ = false; // AUTH PLAIN has asked for the answer
    std::string plainPieces_;    // the answer so far, when it comes cut
    int failedInARow_ = 0;
    int failedLogins_ = 0;
    std::string userName_; // as the last USER gave it
    std::unique_ptr<char[]> fileBuffer_; // taken at the first retrieval, kept

    int dispatch(char* line);
    // The refusal of a command whose need is not met; null when it may go on.
    const char* refusalOf(const CommandRule& rule) const;

    // Authorization and the session. The standard dialect's USER and PASS
    // answer alike whether the user exists or not.
    int user(CommandWords& words);
    int pass(CommandWords& words);
    int standardUser(CommandWords& words);
    int standardPass(CommandWords& words);
    // Checks the password of the named user (or, for a name that is no
    // user's, spends the same work); a failure's reply waits as the login
    // penalty says. In the standard dialect a mailbox that cannot be opened
    // for a passing reason (descriptors or memory ran out) leaves the user
    // logged out with a [SYS/TEMP] reply.
    enum class Login { done, refused, unavailable };
    Login login(const char* password, const char* failureReply);
    // The standard dialect closes a connection after a few failed logins:
    // 0 when this one was the last allowed.
    int afterStandardLogin(Login result);
    // USER's and AUTH's part: the name the next login is for.
    void nameUser(char* name);
    int quit(CommandWords& words);
    int standardQuit(CommandWords& words);
    int noop(CommandWords& words);
    int capa(CommandWords& words);

    // TLS and SASL, in the standard dialect. While TLS is offered, a
    // connection that is neither in TLS nor from the host itself takes no
    // password unless the settings allow it.
    bool passwordsAllowed() const;
    int stls(CommandWords& words);
    int auth(CommandWords& words);
    // A line that answers AUTH PLAIN's "+ " (or a piece of it).
    int plainAnswer(const char* line);
    int plainLogin(std::string_view answer);

    // The maildrop. The standard dialect leaves marked messages out of STAT,
    // LIST and UIDL and refuses them by number.
    int stat(CommandWords& words);
    int standardStat(CommandWords& words);
    int list(CommandWords& words);
    int standardList(CommandWords& words);
    int dele(CommandWords& words);
    int standardDele(CommandWords& words);
    int rset(CommandWords& words);
    int uidl(CommandWords& words);
    void listMessages(const char* argument, bool leaveOutMarked);
    void replyListLine(int n, long size);
    // Standard dialect: refuses message n when it is marked.
    bool refusedAsMarked(int n, const char* argument);

    // Retrieval.
    int retr(CommandWords& words);
    int top(CommandWords& words);
    int standardRetr(CommandWords& words);
    int standardTop(CommandWords& words);
    // Standard dialect: the file of the message the argument names, or
    // invalid after the refusal (no such message, marked, vanished).
    UniqueFd openUnmarked(const char* argument, long& size);
    // Standard dialect: the file as stored, dot-stuffed and ended by ".\r\n"
    // on a line of its own; past the header only bodyLines lines.
    void sendMessageFile(int fd, long size, unsigned long bodyLines);
    // Sends content with a "." in front of every line that begins with ".";
    // atLineStart says whether the wire is at the start of a line.
    void sendStuffed(const char* data, size_t length, bool& atLineStart);
    char* fileBuffer();
};
