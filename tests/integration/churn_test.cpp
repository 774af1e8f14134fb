// Deliveries and sessions side by side on the daemon, in each dialect:
// quernput runs store messages while clients of the same users log in,
// fetch everything, mark it and quit, some of them cutting the connection
// in the middle of an answer. Afterwards every delivered message was either fetched whole by a
// session before its file went, or is still in its mailbox as it was
// stored: none lost, truncated, corrupted or doubled.
#include "test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

using namespace testing_support;

namespace {

constexpr int users = 3;
constexpr int messageCount = 45;
constexpr int deliverers = 3;
constexpr int readers = 4;
constexpr int maxSessionsPerReader = 400;

std::string userName(int u)
{
    return "user" + std::to_string(u);
}

// Message k as quernput gets it: LF line ends, dot lines, a long line, now
// and then no final line end, every fourth one large enough that a transfer
// takes a while.
std::string messageInput(int k)
{
    std::string text = "Subject: churn " + std::to_string(k) + "\nFrom: test\n\n";
    text += ".starts with a dot\n.\n" + std::string(300 + 37 * k, static_cast<char>('a' + k % 26)) + "\n";
    int lines = k % 4 == 0 ? 4000 : 20;
    for (int i = 0; i < lines; ++i)
        text += "message " + std::to_string(k) + " line " + std::to_string(i) + "\n";
    if (k % 5 == 1)
        text += "no line end";
    return text;
}

// What quernput stores for it: CR LF line ends, the last line ended too.
std::string stored(int k)
{
    std::string text = onDisk(messageInput(k));
    if (text.compare(text.size() - 2, 2, "\r\n") != 0)
        text += "\r\n";
    return text;
}

// The message number named on the first line, or -1.
int messageIndex(const std::string& content)
{
    const std::string head = "Subject: churn ";
    if (content.compare(0, head.size(), head) != 0)
        return -1;
    return std::atoi(content.c_str() + head.size());
}

// The message inside a RETR answer: its first line and terminator taken
// off and the dot-stuffing undone. The classic dialect puts an empty line
// before the terminator.
std::string unstuffed(const std::string& answer, size_t headLength, bool classic)
{
    size_t tail = classic ? 5 : 3;
    std::string body = answer.substr(headLength, answer.size() - headLength - tail);
    std::string content;
    for (size_t i = 0; i < body.size(); ++i) {
        bool lineStart = i == 0 || body[i - 1] == '\n';
        if (lineStart && body[i] == '.')
            ++i;
        content += body[i];
    }
    return content;
}

struct Tally {
    std::mutex mutex;
    std::map<int, int> fetched; // message -> whole, exact retrievals
    int sessions = 0;
    int cuts = 0;
};

// One session of a reader: logs in, fetches and marks every message; when
// cut is set it leaves in the middle of its first large answer instead.
// count is what the maildrop held.
void readerSession(int u, bool cut, bool classic, const std::vector<std::string>& messages, Tally& tally,
                   int& count)
{
    count = 0;
    Client client(connectLoopback(110));
    ASSERT_EQ(client.line(), greetingLine());
    std::string user = userName(u);
    ASSERT_EQ(client.command("USER " + user), "+OK " + user + ". Enter password\r\n");
    ASSERT_EQ(client.command("PASS pw"), "+OK Login in\r\n");
    std::string stat = client.command("STAT");
    ASSERT_EQ(stat.rfind("+OK ", 0), 0u) << stat;
    count = std::atoi(stat.c_str() + 4);
    for (int n = 1; n <= count; ++n) {
        std::string number = std::to_string(n);
        std::string head = client.command("RETR " + number);
        if (head == "-ERR no such message\r\n")
            continue; // another session removed it meanwhile
        ASSERT_EQ(head.rfind("+OK ", 0), 0u) << head;
        long size = std::atol(head.c_str() + 4);
        if (cut && size > 50000) {
            client.until("message");
            client.close();
            std::lock_guard<std::mutex> lock(tally.mutex);
            ++tally.sessions;
            ++tally.cuts;
            return;
        }
        std::string content = unstuffed(head + client.until("\r\n.\r\n"), head.size(), classic);
        int k = messageIndex(content);
        ASSERT_TRUE(k >= 0 && k < messageCount) << "RETR " << n << " gave " << content.substr(0, 40);
        // Compared as a flag: a mismatch would print megabytes.
        ASSERT_TRUE(content == messages[static_cast<size_t>(k)] && static_cast<long>(content.size()) == size)
            << "message " << k << " came as " << content.size() << " bytes, announced " << size << ", stored "
            << messages[static_cast<size_t>(k)].size();
        {
            std::lock_guard<std::mutex> lock(tally.mutex);
            ++tally.fetched[k];
        }
        ASSERT_EQ(client.command("DELE " + number), "+OK message " + number + " deleted \r\n");
    }
    ASSERT_EQ(client.command("QUIT"), quitLine());
    EXPECT_EQ(client.rest(), "");
    std::lock_guard<std::mutex> lock(tally.mutex);
    ++tally.sessions;
}

void churn(const std::string& dialect)
{
    if (!enterPrivateNetwork())
        GTEST_SKIP() << "a private network namespace needs root";
    const bool classic = dialect == "classic";
    MailSetup setup;
    std::vector<std::string> boxes;
    for (int u = 0; u < users; ++u)
        boxes.push_back(setup.addUser(userName(u), "pw"));
    Process daemon = startDaemon(setup, {}, { { "QUERN_PROTOCOL", dialect } });
    std::vector<std::string> messages;
    for (int k = 0; k < messageCount; ++k)
        messages.push_back(stored(k));

    std::atomic<int> nextDelivery { 0 };
    std::atomic<int> deliveriesLeft { deliverers };
    std::vector<std::thread> threads;
    for (int d = 0; d < deliverers; ++d)
        threads.emplace_back([&] {
            for (int k; (k = nextDelivery++) < messageCount;) {
                Process::Options options;
                options.args = { setup.etc(), userName(k % users) };
                options.input = messageInput(k);
                Process run(programPath("quernput"), options);
                EXPECT_EQ(run.wait(), 0) << "delivery " << k << ": " << run.out();
            }
            --deliveriesLeft;
        });
    Tally tally;
    for (int r = 0; r < readers; ++r)
        threads.emplace_back([&, r] {
            // Reading goes on until the deliveries are over, then one last
            // round over every mailbox.
            int lastRound = users;
            for (int session = 0; session < maxSessionsPerReader && lastRound > 0; ++session) {
                bool delivering = deliveriesLeft > 0;
                int count = 0;
                readerSession((r + session) % users, session % 3 == 2, classic, messages, tally, count);
                if (testing::Test::HasFatalFailure())
                    return;
                if (!delivering)
                    --lastRound;
                else if (count == 0)
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        });
    for (std::thread& thread : threads)
        thread.join();
    ASSERT_FALSE(testing::Test::HasFatalFailure());
    ASSERT_TRUE(daemon.running());
    EXPECT_TRUE(waitUntil([&] { return countOf(daemon.out(), "Close socket: ") == tally.sessions; }));

    // What is left in the mailboxes is whole, once each, and only messages.
    std::map<int, int> kept;
    for (int u = 0; u < users; ++u) {
        for (const std::string& name : listDirectory(boxes[static_cast<size_t>(u)])) {
            EXPECT_TRUE(name.size() > 4 && name[0] != '.' && name.ends_with(".rcv")) << "left in the mailbox: " << name;
            std::string content = readFile(boxes[static_cast<size_t>(u)] + "/" + name);
            int k = messageIndex(content);
            ASSERT_TRUE(k >= 0 && k < messageCount) << name << " holds " << content.substr(0, 40);
            EXPECT_EQ(k % users, u) << "message " << k << " in the wrong mailbox";
            EXPECT_TRUE(content == messages[static_cast<size_t>(k)]) << name << " differs from message " << k;
            ++kept[k];
        }
    }
    int fetched = 0;
    for (int k = 0; k < messageCount; ++k) {
        EXPECT_LE(kept[k], 1) << "message " << k << " stored twice";
        EXPECT_TRUE(kept[k] == 1 || tally.fetched[k] > 0) << "message " << k << " lost";
        fetched += tally.fetched[k] > 0;
    }
    // The run did what it is for: most messages went through sessions.
    EXPECT_GT(fetched, messageCount / 2) << tally.sessions << " sessions, " << tally.cuts << " cut off";
}

} // namespace

TEST(Churn, ClassicDialectLosesNothing)
{
    churn("classic");
}

TEST(Churn, StandardDialectLosesNothing)
{
    churn("rfc1939");
}
