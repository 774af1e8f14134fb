/*
 * Builds the benchmark messages from a seed derived from the set name plus the message id, so
 * every run on every machine produces the same bytes. writeStores writes each set in four layouts:
 * canonical files, numbered .rcv files, a Maildir and an mbox. loadMessageSet reads the canonical
 * files back and orders them by the id found in each first line. makeMessage fills a message to an
 * exact byte size, while withLfEnds and dotStuffed give the mbox and wire forms of those bytes.
 */
#include "messages.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace fs = std::filesystem;

namespace bench {

namespace {

constexpr size_t twoKb = 2048;
constexpr size_t twentyMib = 20u << 20;
// The time every stored message claims, for names and mbox separators.
constexpr long storedAt = 1704067200; // 2024-01-01 00:00:00 UTC

// count messages of exactly size bytes each; with a count of 0, as for inbox, the stores are
// created empty and makeMessage is never called.
struct SetSpec {
    const char* name;
    int count;
    size_t size;
};

// inbox is the empty mailbox that deliveries go to.
constexpr SetSpec sets[] = { { "inbox", 0, 0 }, { "bench", 10, twoKb }, { "big", 1, twentyMib }, { "many", 5000, twoKb } };

// splitmix64: the same text on every machine.
class Random {
public:
    explicit Random(uint64_t seed) : state_(seed) {}
    // Each call advances state by a fixed step and mixes the new value, so the sequence depends
    // only on the seed and the number of calls made.
    uint64_t next()
    {
        uint64_t z = (state_ += 0x9e3779b97f4a7c15ull);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
        return z ^ (z >> 31);
    }
    // The result lies in [0, n), and n must not be 0; every caller here passes a fixed non-zero
    // count.
    size_t below(size_t n) { return static_cast<size_t>(next() % n); }

private:
    uint64_t state_;
};

const char* const words[] = { "the", "mailbox", "holds", "one", "file", "per", "message", "and", "a", "server",
                              "sends", "it", "whole", "line", "by", "with", "dots", "at", "start", "of",
                              "lines", "quiet", "network", "loopback", "client", "checks", "every", "byte" };

// A body line of at most 76 characters; now and then one that begins with
// "." (alone, doubled, or before text), which the wire must stuff.
std::string bodyLine(Random& random)
{
    // Kinds 0 to 3 each come up once in 40 draws, so about one line in ten is a dot line or an
    // empty line.
    size_t kind = random.below(40);
    if (kind == 0)
        return ".";
    if (kind == 1)
        return "..";
    if (kind == 2)
        return ".signature follows";
    if (kind == 3)
        return "";
    std::string line;
    // The target runs from 8 to 76, and words are added until the line reaches it, so it can run
    // over: at 75 characters, " mailbox" makes 83, and substr cuts that back to 76, possibly
    // mid-word.
    size_t target = 8 + random.below(69);
    while (line.size() < target) {
        const char* word = words[random.below(std::size(words))];
        if (!line.empty())
            line += ' ';
        line += word;
    }
    return line.substr(0, 76);
}

std::string idText(int id)
{
    char text[16];
    // Zero-pads to five digits, so 42 becomes "00042"; larger ids simply get more digits.
    std::snprintf(text, sizeof text, "%05d", id);
    return text;
}

std::string withLfEnds(const std::string& crlf)
{
    // Removes only a CR that comes directly before an LF, so "a\r\nb\r" becomes "a\nb\r".
    std::string out;
    out.reserve(crlf.size());
    for (size_t i = 0; i < crlf.size(); ++i)
        if (!(crlf[i] == '\r' && i + 1 < crlf.size() && crlf[i + 1] == '\n'))
            out += crlf[i];
    return out;
}

std::string messageFileName(int id)
{
    return idText(id) + ".eml";
}

void writeStores(const std::string& work, const SetSpec& spec)
{
    // Directories are created even for an empty set, and the mbox file is truncated on every call,
    // so running it again rewrites each store.
    std::string canonical = work + "/messages/" + spec.name;
    std::string quern = work + "/quern/mail/" + spec.name;
    std::string maildir = work + "/dovecot/" + spec.name + "/Maildir";
    fs::create_directories(canonical);
    fs::create_directories(quern);
    for (const char* sub : { "/cur", "/new", "/tmp" })
        fs::create_directories(maildir + sub);
    fs::create_directories(work + "/popa3d/spool");
    std::ofstream mbox(work + "/popa3d/spool/" + spec.name, std::ios::binary | std::ios::trunc);
    for (int id = 1; id <= spec.count; ++id) {
        Message m = makeMessage(spec.name, id, spec.size);
        writeWholeFile(canonical + "/" + messageFileName(id), m.bytes);
        // The file number is offset by 1000000, so id 1 is stored as "1000001.rcv".
        writeWholeFile(quern + "/" + std::to_string(1000000 + id) + ".rcv", m.bytes);
        // As Dovecot names a delivered file: its size and its size with
        // CR LF line ends (the same here) are in the name.
        writeWholeFile(maildir + "/cur/" + std::to_string(storedAt) + ".M" + std::to_string(id) + "P1.bench,S=" +
                           std::to_string(m.bytes.size()) + ",W=" + std::to_string(m.bytes.size()) + ":2,",
                       m.bytes);
        // Each message gets a separator line, then its LF-ended bytes and a blank line. No
        // generated header or body line begins with "From ", so nothing needs escaping.
        mbox << "From sender-" << idText(id) << "@bench.invalid Mon Jan  1 00:00:00 2024\n"
             << withLfEnds(m.bytes) << "\n";
    }
    // Stream errors are sticky, so this one check after the loop catches a failed write of any
    // message.
    if (!mbox)
        throw std::runtime_error("cannot write the mbox of " + std::string(spec.name));
}

} // namespace

Message makeMessage(const std::string& set, int id, size_t size)
{
    // Hashing the set name gives each set its own sequence, and adding the id gives each message
    // in the set its own stream.
    uint64_t seed = 1469598103934665603ull; // FNV-1a of the set's name
    for (char c : set)
        seed = (seed ^ static_cast<unsigned char>(c)) * 1099511628211ull;
    Random random(seed + static_cast<uint64_t>(id));
    std::string id5 = idText(id);
    std::string text = "Return-Path: <sender-" + id5 + "@bench.invalid>\r\n"
                       "Received: from relay.bench.invalid by mail.bench.invalid; Mon, 1 Jan 2024 00:00:00 +0000\r\n"
                       "From: Sender " + id5 + " <sender-" + id5 + "@bench.invalid>\r\n"
                       "To: " + set + "@bench.invalid\r\n"
                       "Subject: benchmark message " + id5 + " of " + set + "\r\n"
                       "Date: Mon, 1 Jan 2024 00:00:00 +0000\r\n"
                       "Message-ID: <" + set + "-" + id5 + "@bench.invalid>\r\n"
                       "\r\n";
    // The header and the final CR LF must fit in size; the 2 KB sets leave most of the space for
    // body lines.
    if (text.size() + 2 > size)
        throw std::runtime_error("message size too small for its header");
    text.reserve(size);
    // Lines up to 78 bytes with their line end; the last one fills the size
    // exactly (0 to 80 characters).
    while (size - text.size() > 82)
        text += bodyLine(random) + "\r\n";
    // The loop stops once at most 82 bytes remain, and each line it adds is at most 78 bytes, so
    // last lies between 0 and 80. For example, with 85 bytes remaining, a 50-byte line leaves 35,
    // and 33 digits plus CR LF fill the size exactly.
    size_t last = size - text.size() - 2;
    std::string filler;
    while (filler.size() < last)
        filler += "0123456789";
    text += filler.substr(0, last) + "\r\n";
    return Message { id, std::move(text) };
}

int messageIdOf(const std::string& firstLine)
{
    static const std::string prefix = "Return-Path: <sender-";
    if (firstLine.compare(0, prefix.size(), prefix) != 0)
        return -1;
    int id = 0;
    size_t i = prefix.size();
    // Reads at most nine digits after the prefix, so the id fits in an int: "Return-Path:
    // <sender-00042@..." gives 42, and a first line with no digit there gives -1.
    for (; i < firstLine.size() && firstLine[i] >= '0' && firstLine[i] <= '9' && i < prefix.size() + 9; ++i)
        id = id * 10 + (firstLine[i] - '0');
    return i == prefix.size() ? -1 : id;
}

void prepareMessages(const std::string& work)
{
    for (const SetSpec& spec : sets)
        writeStores(work, spec);
    // The name "delivery" gives this message its own seed, so its bytes differ from every stored
    // set.
    Message delivery = makeMessage("delivery", 1, twoKb);
    writeWholeFile(work + "/delivery.crlf", delivery.bytes);
    writeWholeFile(work + "/delivery.eml", withLfEnds(delivery.bytes));
}

MessageSet loadMessageSet(const std::string& directory)
{
    MessageSet set;
    // directory_iterator gives no particular order, so the set is sorted by id at the end.
    for (const fs::directory_entry& entry : fs::directory_iterator(directory)) {
        Message m;
        m.bytes = readWholeFile(entry.path());
        // The first line includes its LF; a file with no LF gives an empty string here (npos + 1
        // wraps to 0), which has no id and throws.
        m.id = messageIdOf(m.bytes.substr(0, m.bytes.find('\n') + 1));
        if (m.id < 0)
            throw std::runtime_error("not a benchmark message: " + entry.path().string());
        set.push_back(std::move(m));
    }
    std::sort(set.begin(), set.end(), [](const Message& a, const Message& b) { return a.id < b.id; });
    return set;
}

std::string readWholeFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeWholeFile(const std::string& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out)
        throw std::runtime_error("cannot write " + path);
}

std::string dotStuffed(const std::string& content)
{
    std::string out;
    // Reserves room for roughly one added dot per 64 bytes; the string still grows if there are
    // more.
    out.reserve(content.size() + content.size() / 64);
    // true at the start and after each LF, so ".\r\n.x" becomes "..\r\n..x".
    bool lineStart = true;
    for (char c : content) {
        if (lineStart && c == '.')
            out += '.';
        out += c;
        lineStart = c == '\n';
    }
    return out;
}

} // namespace bench
