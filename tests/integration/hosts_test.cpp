// quern on many hosts, as packaging/hosts lays it out: a front host with
// nginx's mail proxy and Postfix, two back ends with quernd and quernlmtp,
// and a client host, each a network namespace of the test's own, joined by
// veth pairs to a bridge in a namespace of its own. The routes come from
// one table through quern-hosts; mail goes in over SMTP at the front and
// comes out over POP3 through nginx, in the clear with STLS and over TLS.
#include "postfix_instance.h"
#include "test_support.h"
#include "tls_support.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <optional>
#include <regex>
#include <set>

using namespace testing_support;

namespace {

const std::string domain = "example.org";
const std::string clientAddress = "192.0.2.50";
const std::string frontAddress = "192.0.2.1";
const std::string addressA = "192.0.2.11";
const std::string addressB = "192.0.2.12";

void ip(const std::vector<std::string>& args)
{
    Process command("/usr/sbin/ip", withArgs(args));
    ASSERT_EQ(command.wait(), 0) << "ip " << args[0] << " " << args[1] << ": " << command.err();
}

// A network namespace, held by a descriptor as long as the object lives.
class Namespace {
public:
    // The calling thread's.
    static Namespace current() { return Namespace(::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC)); }
    // A new one with its loopback up; the calling thread stays where it is.
    static Namespace fresh();

    Namespace(Namespace&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    ~Namespace()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    int fd() const { return fd_; }
    // A path that names it for ip(8).
    std::string path() const { return "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(fd_); }

private:
    explicit Namespace(int fd) : fd_(fd)
    {
        if (fd_ < 0)
            throw std::runtime_error("cannot open a network namespace");
    }
    int fd_;
};

// The calling thread inside a namespace for the scope: what it starts or
// connects there belongs to that host.
class Inside {
public:
    explicit Inside(const Namespace& ns) : back_(Namespace::current())
    {
        if (::setns(ns.fd(), CLONE_NEWNET) != 0)
            throw std::runtime_error("cannot enter a network namespace");
    }
    ~Inside() { ::setns(back_.fd(), CLONE_NEWNET); }

private:
    Namespace back_;
};

Namespace Namespace::fresh()
{
    Namespace back = current();
    if (::unshare(CLONE_NEWNET) != 0)
        throw std::runtime_error("cannot make a network namespace");
    Namespace made = current();
    {
        Process up("/usr/sbin/ip", withArgs({ "link", "set", "lo", "up" }));
        up.wait();
    }
    ::setns(back.fd(), CLONE_NEWNET);
    return made;
}

// Connects to address:port from the calling thread's host, retrying until
// the deadline; -1 on failure.
int connectTo(const std::string& address, int port, std::chrono::milliseconds deadline = defaultDeadline)
{
    sockaddr_in to {};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, address.c_str(), &to.sin_addr);
    auto until = Clock::now() + deadline;
    for (;;) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0)
            return fd;
        ::close(fd);
        if (Clock::now() >= until)
            return -1;
        ::usleep(20000);
    }
}

// One line of a TLS connection, with its CR LF; "" when it ended first.
std::string tlsLine(TlsClient& tls)
{
    std::string line;
    while (line.size() < 2 || line.compare(line.size() - 2, 2, "\r\n") != 0) {
        std::string byte = tls.receive(1);
        if (byte.empty())
            return "";
        line += byte;
    }
    return line;
}

// A POP3 client from Python's library, run on the client host: logs in
// through the front (mode "stls": 110 and STLS first; "tls": 995; "plain":
// 110 without STLS), fetches every message into the directory OUT as
// files 1, 2, ... (its lines joined with CR LF again), marks it and quits.
// Prints the number fetched; a refused login prints the server's reply
// and exits 3.
const std::string popClient = R"(import os, poplib, ssl, sys
mode, host, user, password, out, ca = sys.argv[1:7]
context = ssl.create_default_context(cafile=ca)
context.check_hostname = False  # the test CA names localhost; the chain is checked
if mode == 'tls':
    pop = poplib.POP3_SSL(host, 995, context=context, timeout=20)
else:
    pop = poplib.POP3(host, 110, timeout=20)
    if mode == 'stls':
        pop.stls(context)
try:
    pop.user(user)
    pop.pass_(password)
except poplib.error_proto as refused:
    print(refused.args[0].decode(errors='replace'))
    sys.exit(3)
count = pop.stat()[0]
for i in range(1, count + 1):
    lines = pop.retr(i)[1]
    with open(os.path.join(out, str(i)), 'wb') as f:
        f.write(b''.join(line + b'\r\n' for line in lines))
    pop.dele(i)
pop.quit()
print(count)
)";

struct Fetched {
    int status = -1;
    std::string said; // what the client printed
    std::vector<std::string> messages;
};

// A back end: its own files (ETC, mailboxes), its own system log, quernd in
// the standard dialect trusting the front's PROXY headers, and quernlmtp
// on port 24 of its address, as the drop-ins of packaging/hosts/backend
// set them up.
struct BackEnd {
    explicit BackEnd(std::string address) : address(std::move(address)), ns(Namespace::fresh()) {}

    void start()
    {
        Inside in(ns);
        Process::Options pop3;
        pop3.env = settingsOf("hosts/backend/quernd.service.conf");
        pop3.env["ETC"] = setup.etc();
        pop3.env["QUERN_LOGIN_DELAY"] = "0";
        pop3Server.emplace(log.start(programPath("quernd"), pop3));
        Process::Options lmtp;
        lmtp.env = { { "ETC", setup.etc() }, { "QUERN_LMTP_LISTEN", listenOf("hosts/backend/quernlmtp.socket.conf") } };
        lmtpServer.emplace(log.start(programPath("quernlmtp"), lmtp));
        for (int port : { 110, 24 })
            ASSERT_GE(listensOn(port), 0) << address << " does not listen on " << port;
    }

    void stop()
    {
        for (std::optional<Process>* server : { &pop3Server, &lmtpServer }) {
            if (*server) {
                (*server)->signal(SIGTERM);
                (*server)->wait();
                server->reset();
            }
        }
    }

    // The back end's settings as the drop-in sets them, for this network.
    std::map<std::string, std::string> settingsOf(const std::string& dropIn)
    {
        std::map<std::string, std::string> env;
        std::string text = adaptTemplate(dropIn, { { "192.0.2.1", frontAddress } });
        std::regex setting("Environment=(\\w+)=(\\S+)");
        for (std::sregex_iterator i(text.begin(), text.end(), setting), end; i != end; ++i)
            env[(*i)[1]] = (*i)[2];
        return env;
    }
    std::string listenOf(const std::string& dropIn)
    {
        std::string text = adaptTemplate(dropIn, { { "192.0.2.11", address } });
        std::smatch listen;
        EXPECT_TRUE(std::regex_search(text, listen, std::regex("ListenStream=(\\S+)")));
        return listen[1];
    }
    int listensOn(int port)
    {
        int fd = connectTo(address, port);
        if (fd >= 0)
            ::close(fd);
        return fd;
    }

    // The system log's lines that hold part, without their prefix.
    std::vector<std::string> logged(const std::string& part)
    {
        std::vector<std::string> found;
        for (const std::string& message : log.messages())
            if (message.find(part) != std::string::npos)
                found.push_back(message.substr(message.find(": ") + 2));
        return found;
    }

    std::string address;
    Namespace ns;
    MailSetup setup;
    TempDir logDir;
    SyslogCatcher log { logDir.path() };
    std::optional<Process> pop3Server, lmtpServer;
};

// The message numbered k, with lines that SMTP and POP3 both dot-stuff.
std::string numbered(int k, const std::string& to)
{
    return "From: alice@front.test\r\nTo: " + to + "@" + domain + "\r\nSubject: number " + std::to_string(k) +
           "\r\nMessage-ID: <" + std::to_string(k) + "@hosts.test>\r\n\r\nFirst line\r\n.dot line\r\n..\r\n.\r\nLast line\r\n";
}

// Which numbered message a stored or fetched one is; -1 for none.
int numberOf(const std::string& message)
{
    std::smatch id;
    return std::regex_search(message, id, std::regex("Message-ID: <(\\d+)@hosts\\.test>")) ? std::stoi(id[1]) : -1;
}

// The network, the front and two back ends. A's users are postmaster (the
// first entry, whose mailbox is the default one) and bob; B's is carol.
class Hosts : public testing::Test {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "needs root: every host is a network namespace of its own";
        ASSERT_EQ(::access("/usr/sbin/nginx", X_OK), 0) << "nginx is not installed (bash scripts/install-deps.sh test)";
        ASSERT_TRUE(enterPrivateNetwork());
        client.emplace(Namespace::current());
        bridge.emplace(Namespace::fresh());
        front.emplace(Namespace::fresh());
        a.emplace(addressA);
        b.emplace(addressB);
        {
            Inside in(*bridge);
            ip({ "link", "add", "br0", "type", "bridge" });
            ip({ "link", "set", "br0", "up" });
        }
        join(*client, "client", clientAddress);
        join(*front, "front", frontAddress);
        join(a->ns, "a", addressA);
        join(b->ns, "b", addressB);

        a->setup.addUser("postmaster", "pm");
        bobA = a->setup.addUser("bob", "secret");
        b->setup.addUser("postmaster", "pm");
        carol = b->setup.addUser("carol", "s3cret");
        writeFile(table, "@" + domain + " " + addressA + "\npostmaster " + addressA + "\nbob " + addressA +
                             "\ncarol " + addressB + "\n");
    }

    void TearDown() override
    {
        if (nginx) {
            nginx->signal(SIGTERM);
            EXPECT_NE(nginx->wait(), -1);
        }
    }

    void join(const Namespace& host, const std::string& name, const std::string& address)
    {
        {
            Inside in(host);
            ip({ "link", "add", "eth0", "type", "veth", "peer", "name", "port-" + name, "netns", bridge->path() });
            ip({ "addr", "add", address + "/24", "dev", "eth0" });
            ip({ "link", "set", "eth0", "up" });
        }
        Inside in(*bridge);
        ip({ "link", "set", "port-" + name, "master", "br0", "up" });
    }

    // Starts the back ends, then the front's Postfix and nginx with empty
    // routes, then lets quern-hosts write the routes and reload both.
    void startAll()
    {
        ASSERT_NO_FATAL_FAILURE(a->start());
        ASSERT_NO_FATAL_FAILURE(b->start());
        ASSERT_NO_FATAL_FAILURE(startFront());
        ASSERT_NO_FATAL_FAILURE(generate());
    }

    void startFront()
    {
        Inside in(*front);
        writeFile(transport, "");
        writeFile(postfix.config() + "/main.cf", "compatibility_level = 3.6\n");
        Process postmap("/usr/sbin/postmap", withArgs({ "-c", postfix.config(), "hash:" + transport }));
        ASSERT_EQ(postmap.wait(), 0) << postmap.err();
        // Deferred mail is tried again within seconds. Not sooner than 2 s: the
        // queue manager takes back a message whose retry time is at most a
        // second away, and one the delivery agent still holds then is put
        // aside until the manager's next wakeup, minutes later.
        postfix.start(adaptTemplate("hosts/postfix/main.cf", { { "/etc/postfix/quern-transport", transport } }) +
                          "inet_interfaces = all\nminimal_backoff_time = 2s\nmaximal_backoff_time = 4s\n"
                          "queue_run_delay = 1s\n",
                      "");

        TestCa ca(frontDir.path());
        TestCa::Pair pair = ca.issue("front", "ec");
        caFile = ca.rootFile();
        writeFile(usersMap, "");
        writeFile(frontDir / "quern-auth.conf",
                  adaptTemplate("hosts/nginx/quern-auth.conf", { { "/etc/nginx/quern-users.map", usersMap } }));
        writeFile(frontDir / "quern-mail.conf", adaptTemplate("hosts/nginx/quern-mail.conf",
                                                              { { "/etc/nginx/quern-pop3s.pem", pair.certificate },
                                                                { "/etc/nginx/quern-pop3s.key", pair.key } }));
        // Debian's nginx.conf in the parts that matter here: the mail
        // module, the responder inside "http", the mail proxy at the top.
        const std::string d = frontDir.path();
        writeFile(nginxConf, "load_module /usr/lib/nginx/modules/ngx_mail_module.so;\n"
                             "daemon off;\npid " + d + "/nginx.pid;\nerror_log " + d + "/error.log info;\n"
                             "user nobody nogroup;\nevents { worker_connections 256; }\n"
                             "http {\n  client_body_temp_path " + d + "/body;\n  proxy_temp_path " + d + "/proxy;\n"
                             "  fastcgi_temp_path " + d + "/fastcgi;\n  uwsgi_temp_path " + d + "/uwsgi;\n"
                             "  scgi_temp_path " + d + "/scgi;\n  include " + d + "/quern-auth.conf;\n}\n"
                             "include " + d + "/quern-mail.conf;\n");
        // Stopped with the test even when the test itself dies.
        Process::Options options = withArgs(
            { "--pdeathsig", "TERM", "/usr/sbin/nginx", "-p", d, "-e", d + "/error.log", "-c", nginxConf });
        options.newSession = true;
        nginx.emplace("/usr/bin/setpriv", options);
        ASSERT_TRUE(waitUntil([&] { return exists(d + "/nginx.pid"); })) << readFile(d + "/error.log");
    }

    // quern-hosts with this network's files; run_on reaches a back end's
    // files as ssh would, with ETC set to that back end's.
    Process quernHosts(std::vector<std::string> args, std::map<std::string, std::string> env = {})
    {
        const std::string d = frontDir.path();
        writeFile(d + "/run-on", "case $1 in\n" + addressA + ") export ETC=" + a->setup.etc() + " ;;\n" + addressB +
                                     ") export ETC=" + b->setup.etc() + " ;;\n*) exit 255 ;;\nesac\n"
                                     "case $2 in\n\"rm -f -- \"*) if [ -n \"${CRASH_ONCE:-}\" ] && [ ! -e \"$CRASH_ONCE\" ]; "
                                     "then : > \"$CRASH_ONCE\"; exit 1; fi ;;\nesac\nexec sh -c \"$2\"\n");
        writeFile(d + "/hosts.conf",
                  adaptTemplate("hosts/hosts.conf", {
                                                        { "table=" QUERN_ETC_DIR "/hosts.table", "table=" + table },
                                                        { "front=192.0.2.1", "front=" + frontAddress },
                                                        { "/etc/nginx/quern-users.map", usersMap },
                                                        { "/etc/postfix/quern-transport", transport },
                                                        { "nginx -t -q && nginx -s reload",
                                                          "nginx -q -p " + d + " -e " + d + "/error.log -c " + nginxConf + " -s reload" },
                                                        { "postmap hash:", "postmap -c " + postfix.config() + " hash:" },
                                                        { "postfix reload", "postfix -c " + postfix.config() + " reload" },
                                                        { "ssh -o BatchMode=yes -l root", "sh " + d + "/run-on" },
                                                        { "drain_seconds=900", "drain_seconds=60" },
                                                    }));
        args.insert(args.begin(), { packagingPath("hosts/quern-hosts"), "-c", d + "/hosts.conf" });
        Process::Options options = withArgs(args);
        options.env = std::move(env);
        options.env["PATH"] = "/usr/sbin:/usr/bin:/sbin:/bin";
        return Process("/bin/bash", options);
    }

    void generate()
    {
        Process run = quernHosts({ "generate" });
        ASSERT_EQ(run.wait(), 0) << run.out() << run.err();
        // nginx has taken the table once its responder answers with it.
        for (const auto& route : { std::pair { "bob", addressA }, { "carol", addressB } }) {
            const std::string user = route.first;
            const std::string address = route.second;
            ASSERT_TRUE(waitUntil([&] { return routeOf(user) == address; })) << user << " goes to " << routeOf(user);
        }
    }

    // The back end nginx's responder names for user.
    std::string routeOf(const std::string& user)
    {
        Inside in(*front);
        int fd = connectTo("127.0.0.1", 9110);
        if (fd < 0)
            return "";
        Client http(fd);
        http.send("GET /quern-auth HTTP/1.0\r\nAuth-Method: plain\r\nAuth-User: " + user +
                  "\r\nAuth-Pass: x\r\nAuth-Protocol: pop3\r\nAuth-Login-Attempt: 1\r\nClient-IP: " + clientAddress +
                  "\r\n\r\n");
        std::smatch server;
        std::string answer = http.rest();
        return std::regex_search(answer, server, std::regex("Auth-Server: (\\S+)\r\n")) ? std::string(server[1]) : "";
    }

    // Submits from the client host to the front's Postfix.
    void send(const std::string& to, const std::string& message)
    {
        postfix.submitTo({ to + "@" + domain }, message, frontAddress);
    }

    // What Postfix stored: its Received: header, then the message as
    // submitted, byte for byte.
    void expectDelivered(const std::string& stored, const std::string& message)
    {
        ASSERT_GT(stored.size(), message.size()) << postfix.master().out();
        EXPECT_EQ(stored.substr(0, 15), "Received: from ");
        EXPECT_EQ(stored.substr(stored.size() - message.size()), message);
        EXPECT_EQ(stored.substr(0, stored.size() - message.size()).find("\r\n\r\n"), std::string::npos);
    }

    // Fetches user's mail through the front with the Python client.
    Fetched fetch(const std::string& mode, const std::string& user, const std::string& password)
    {
        TempDir out;
        Process python("/usr/bin/python3",
                       withArgs({ "-c", popClient, mode, frontAddress, user, password, out.path(), caFile }));
        Fetched fetched;
        fetched.status = python.wait();
        fetched.said = python.out() + python.err();
        for (int i = 1; exists(out / std::to_string(i)); ++i)
            fetched.messages.push_back(readFile(out / std::to_string(i)));
        return fetched;
    }

    bool queueEmpty()
    {
        Process queue("/usr/sbin/postqueue", withArgs({ "-c", postfix.config(), "-p" }));
        queue.wait();
        return queue.out().find("Mail queue is empty") != std::string::npos;
    }

    std::optional<Namespace> client, bridge, front;
    std::optional<BackEnd> a, b;
    TempDir frontDir;
    const std::string table = frontDir / "hosts.table";
    const std::string usersMap = frontDir / "quern-users.map";
    const std::string transport = frontDir / "quern-transport";
    const std::string nginxConf = frontDir / "nginx.conf";
    std::string caFile;
    PostfixInstance postfix { "front.test" };
    std::optional<Process> nginx;
    std::string bobA, carol;
};

std::vector<std::string> messagesIn(const std::string& box)
{
    std::vector<std::string> found;
    for (const std::string& name : listDirectory(box))
        if (name[0] != '.')
            found.push_back(readFile(box + "/" + name));
    return found;
}

} // namespace

// Each recipient's mail lands in the mailbox of the back end the table
// names, and each user's login through nginx reaches it there; the back
// ends log the client's own address.
TEST_F(Hosts, MailAndLoginsReachEachUsersBackEnd)
{
    ASSERT_NO_FATAL_FAILURE(startAll());
    // A name the table does not list: the default back end's default mailbox.
    const std::vector<std::pair<std::string, std::string>> deliveries {
        { "bob", bobA }, { "carol", carol }, { "zed", a->setup.root() + "/postmaster" } };
    for (size_t k = 0; k < deliveries.size(); ++k) {
        SCOPED_TRACE(deliveries[k].first);
        send(deliveries[k].first, numbered(static_cast<int>(k), deliveries[k].first));
        expectDelivered(awaitMessage(deliveries[k].second), numbered(static_cast<int>(k), deliveries[k].first));
    }
    EXPECT_TRUE(messagesIn(b->setup.root() + "/postmaster").empty());
    const std::string storedBob = messagesIn(bobA).at(0), storedCarol = messagesIn(carol).at(0);

    // In the clear only after STLS; on 995 over TLS.
    Fetched plain = fetch("plain", "bob", "secret");
    EXPECT_EQ(plain.status, 3) << plain.said;
    EXPECT_EQ(plain.said.substr(0, 4), "-ERR") << plain.said;
    Fetched bob = fetch("stls", "bob", "secret");
    ASSERT_EQ(bob.status, 0) << bob.said;
    EXPECT_EQ(bob.messages, std::vector<std::string> { storedBob });
    Fetched carolsMail = fetch("tls", "carol", "s3cret");
    ASSERT_EQ(carolsMail.status, 0) << carolsMail.said;
    EXPECT_EQ(carolsMail.messages, std::vector<std::string> { storedCarol });
    EXPECT_TRUE(messagesIn(bobA).empty());
    EXPECT_TRUE(messagesIn(carol).empty());

    // A wrong password and a name nobody has fail alike.
    Fetched wrong = fetch("tls", "bob", "wrong"), nobody = fetch("tls", "nobody", "wrong");
    EXPECT_EQ(wrong.status, 3);
    EXPECT_EQ(wrong.said, "-ERR [AUTH] Authentication failed\n");
    EXPECT_EQ(nobody.said, wrong.said);

    ASSERT_TRUE(a->log.waitFor("login failed", 2));
    EXPECT_EQ(a->logged("login"), (std::vector<std::string> { "login: address=" + clientAddress + " user=<bob>",
                                                              "login failed: address=" + clientAddress + " user=<bob>",
                                                              "login failed: address=" + clientAddress +
                                                                  " user=<nobody>" }));
    EXPECT_EQ(b->logged("login"), std::vector<std::string> { "login: address=" + clientAddress + " user=<carol>" });
}

// A back end that is down: its users' logins fail at once, the others'
// work, and its mail waits in the front's queue until it is back, then
// arrives whole and once.
TEST_F(Hosts, BackEndDownKeepsItsMailQueued)
{
    ASSERT_NO_FATAL_FAILURE(startAll());
    send("carol", numbered(1, "carol"));
    ASSERT_FALSE(awaitMessage(carol).empty());
    a->stop();

    Fetched refused = fetch("stls", "bob", "secret");
    EXPECT_EQ(refused.status, 3) << refused.said;
    EXPECT_EQ(refused.said.substr(0, 4), "-ERR") << refused.said;
    Fetched carolsMail = fetch("tls", "carol", "s3cret");
    ASSERT_EQ(carolsMail.status, 0) << carolsMail.said;
    EXPECT_EQ(carolsMail.messages.size(), 1u);

    send("bob", numbered(2, "bob"));
    EXPECT_TRUE(postfix.master().waitForOutput("status=deferred (connect to " + addressA + "[" + addressA +
                                               "]:24: Connection refused)"))
        << postfix.master().out();
    EXPECT_FALSE(queueEmpty());
    a->start();
    expectDelivered(awaitMessage(bobA), numbered(2, "bob"));
    ASSERT_TRUE(waitUntil([&] { return queueEmpty(); }));
    Fetched bob = fetch("tls", "bob", "secret");
    ASSERT_EQ(bob.status, 0) << bob.said;
    ASSERT_EQ(bob.messages.size(), 1u);
    expectDelivered(bob.messages[0], numbered(2, "bob"));
    EXPECT_EQ(postfix.master().out().find("status=bounced"), std::string::npos);
    EXPECT_TRUE(messagesIn(a->setup.root() + "/postmaster").empty());
}

// bob moves from A to B, a back end new to the table, while mail for him
// keeps coming and a session of his on A is open; the first run of the
// move stops between a copy and its removal, as a crash would leave it.
// Afterwards every message sent is fetched exactly once.
TEST_F(Hosts, UserMovesWhileMailArrives)
{
    // B is added: bob's line and mailbox are made there before the move.
    writeFile(table, "@" + domain + " " + addressA + "\npostmaster " + addressA + "\nbob " + addressA + "\n");
    const std::string bobB = b->setup.addUser("bob", "secret");
    a->start();
    b->start();
    startFront();
    Process generated = quernHosts({ "generate" });
    ASSERT_EQ(generated.wait(), 0) << generated.err();
    ASSERT_TRUE(waitUntil([&] { return routeOf("bob") == addressA; }));
    // The default mailbox stays: it takes the mail of the names nobody has.
    Process refused = quernHosts({ "move", "postmaster", addressA, addressB });
    EXPECT_EQ(refused.wait(), 1);
    EXPECT_NE(refused.err().find("postmaster's mailbox is the default one on " + addressA), std::string::npos)
        << refused.err();
    Process checked = quernHosts({ "check", addressB });
    EXPECT_EQ(checked.wait(), 0);
    EXPECT_EQ(checked.out(), "bob: the table sends this user to " + addressA + " (a line left from a move?)\n");

    int next = 0;
    for (; next < 3; ++next)
        send("bob", numbered(next, "bob"));
    ASSERT_TRUE(waitUntil([&] { return messagesIn(bobA).size() == 3; }));

    // A session of bob's on A, through the front, with the mailbox open.
    int fd = connectTo(frontAddress, 995);
    ASSERT_GE(fd, 0);
    TlsClient session(fd, caFile);
    ASSERT_TRUE(session.handshake()) << session.error();
    auto command = [&](const std::string& line) {
        session.send(line + "\r\n");
        return tlsLine(session);
    };
    EXPECT_EQ(tlsLine(session).substr(0, 4), "+OK ");
    EXPECT_EQ(command("USER bob").substr(0, 3), "+OK");
    EXPECT_EQ(command("PASS secret").substr(0, 3), "+OK");
    EXPECT_EQ(command("STAT").substr(0, 6), "+OK 3 ");

    TempDir marker;
    std::optional<Process> move;
    move.emplace(quernHosts({ "move", "bob", addressA, addressB }, { { "CRASH_ONCE", marker / "crashed" } }));
    // Mail while the routes switch, and while the move waits for the session.
    auto until = Clock::now() + defaultDeadline;
    while (!exists(bobA + ".moving") && Clock::now() < until)
        send("bob", numbered(next++, "bob"));
    ASSERT_TRUE(exists(bobA + ".moving")) << move->err();
    for (int i = 0; i < 3; ++i)
        send("bob", numbered(next++, "bob"));
    EXPECT_TRUE(move->running());

    ASSERT_EQ(command("RETR 1").substr(0, 4), "+OK ");
    std::string retrieved;
    for (std::string line = tlsLine(session); line != ".\r\n" && !line.empty(); line = tlsLine(session))
        retrieved += line.substr(line[0] == '.' ? 1 : 0);
    EXPECT_EQ(command("DELE 1").substr(0, 3), "+OK");
    EXPECT_EQ(command("QUIT").substr(0, 3), "+OK");
    const int fetchedFirst = numberOf(retrieved);
    ASSERT_GE(fetchedFirst, 0) << retrieved;

    // The first run ends where a crash after a copy would; the second
    // finishes the move.
    EXPECT_EQ(move->wait(std::chrono::seconds(60)), 1) << move->err();
    EXPECT_TRUE(exists(marker / "crashed"));
    for (int i = 0; i < 3; ++i)
        send("bob", numbered(next++, "bob"));
    move.emplace(quernHosts({ "move", "bob", addressA, addressB }));
    for (int i = 0; i < 3; ++i)
        send("bob", numbered(next++, "bob"));
    ASSERT_EQ(move->wait(std::chrono::seconds(60)), 0) << move->out() << move->err();
    for (int i = 0; i < 3; ++i)
        send("bob", numbered(next++, "bob"));

    EXPECT_EQ(routeOf("bob"), addressB);
    EXPECT_FALSE(exists(bobA));
    EXPECT_FALSE(exists(bobA + ".moving"));
    ASSERT_TRUE(waitUntil([&] { return queueEmpty(); }, std::chrono::seconds(60))) << postfix.master().out();
    Fetched bob = fetch("stls", "bob", "secret");
    ASSERT_EQ(bob.status, 0) << bob.said;
    std::multiset<int> numbers { fetchedFirst };
    for (const std::string& message : bob.messages)
        numbers.insert(numberOf(message));
    std::multiset<int> sent;
    for (int k = 0; k < next; ++k)
        sent.insert(k);
    EXPECT_EQ(numbers, sent);
    EXPECT_TRUE(messagesIn(a->setup.root() + "/postmaster").empty());
    EXPECT_EQ(postfix.master().out().find("status=bounced"), std::string::npos);

    Process after = quernHosts({ "check", addressB });
    EXPECT_EQ(after.wait(), 0);
    EXPECT_EQ(after.out(), "");
}

// The routes quern-hosts writes from a table: nginx's map with every name
// kept a plain name, Postfix's map with each user in each domain and each
// domain's default; and the tables it refuses, naming the line, with the
// routes written before left as they were.
TEST(HostsTable, RoutesComeFromOneTable)
{
    TempDir dir;
    writeFile(dir / "hosts.conf",
              adaptTemplate("hosts/hosts.conf", { { "table=" QUERN_ETC_DIR "/hosts.table", "table=" + dir / "table" },
                                                  { "/etc/nginx/quern-users.map", dir / "map" },
                                                  { "/etc/postfix/quern-transport", dir / "transport" },
                                                  { "nginx -t -q && nginx -s reload", "true" },
                                                  { "postmap hash:$postfix_transport && postfix reload", "true" } }));
    auto generate = [&](const std::string& table) {
        writeFile(dir / "table", table);
        Process run("/bin/bash", withArgs({ packagingPath("hosts/quern-hosts"), "-c", dir / "hosts.conf", "generate" }));
        run.wait();
        return run;
    };
    Process good = generate("# users\r\n@example.org 192.0.2.11\r\n@example.net  192.0.2.12\n\nbob\t192.0.2.11\n"
                            "  default 192.0.2.12\ninclude 192.0.2.12\nb.o+b-x_y 2001:db8::5\n");
    ASSERT_EQ(good.wait(), 0) << good.err();
    const std::string header = "# Written by quern-hosts from " + dir / "table" + ": edit the table, not this file.\n";
    const std::string map = header + "default 192.0.2.11;\n\\bob 192.0.2.11;\n\\default 192.0.2.12;\n"
                                     "\\include 192.0.2.12;\n\\b.o+b-x_y 2001:db8::5;\n";
    const std::string transport = header +
                                  "bob@example.org lmtp:inet:192.0.2.11:24\nbob@example.net lmtp:inet:192.0.2.11:24\n"
                                  "default@example.org lmtp:inet:192.0.2.12:24\ndefault@example.net lmtp:inet:192.0.2.12:24\n"
                                  "include@example.org lmtp:inet:192.0.2.12:24\ninclude@example.net lmtp:inet:192.0.2.12:24\n"
                                  "b.o+b-x_y@example.org lmtp:inet:[2001:db8::5]:24\n"
                                  "b.o+b-x_y@example.net lmtp:inet:[2001:db8::5]:24\n"
                                  "example.org lmtp:inet:192.0.2.11:24\nexample.net lmtp:inet:192.0.2.12:24\n";
    EXPECT_EQ(readFile(dir / "map"), map);
    EXPECT_EQ(readFile(dir / "transport"), transport);

    const std::string domainLine = "@example.org 192.0.2.11\n";
    const std::vector<std::pair<std::string, std::string>> refused {
        { "bob 192.0.2.11\n", "names no mail domain" },
        { domainLine + "Bob 192.0.2.11\n", "line 2: Bob is no user name" },
        { domainLine + "~b.* 192.0.2.11\n", "line 2: ~b.* is no user name" },
        { domainLine + "b;ob 192.0.2.11\n", "line 2: b;ob is no user name" },
        { domainLine + "bob\n", "line 2: a name and an address, nothing else" },
        { domainLine + "bob 192.0.2.11 192.0.2.12\n", "line 2: a name and an address, nothing else" },
        { domainLine + "bob mail.example.org\n", "line 2: mail.example.org is no IP address" },
        { domainLine + "bob 192.0.2.11\nbob 192.0.2.12\n", "line 3: bob is named twice" },
        { "@example.org; 192.0.2.11\n", "line 1: example.org; is no mail domain" },
    };
    for (const auto& [table, why] : refused) {
        SCOPED_TRACE(table);
        Process bad = generate(table);
        EXPECT_EQ(bad.wait(), 1);
        EXPECT_NE(bad.err().find(why), std::string::npos) << bad.err();
        EXPECT_EQ(readFile(dir / "map"), map);
        EXPECT_EQ(readFile(dir / "transport"), transport);
    }

    // LMTP never on port 25.
    writeFile(dir / "hosts.conf", readFile(dir / "hosts.conf") + "lmtp_port=25\n");
    Process smtpPort = generate(domainLine);
    EXPECT_EQ(smtpPort.wait(), 1);
    EXPECT_NE(smtpPort.err().find("lmtp_port must be a port other than 25"), std::string::npos) << smtpPort.err();
    EXPECT_EQ(readFile(dir / "transport"), transport);
}
