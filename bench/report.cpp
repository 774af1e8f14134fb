/*
 * Reads a results file of "<target> <measurement> <value>" lines into cells keyed by measurement
 * row and target column, and prints Markdown tables from it. The static tables of columns, rows
 * and goals fix the layout, so results for any key they do not name are never shown. The first
 * table gives each cell's median and min-max. The second compares each quern column with the best
 * peer and the row's ceiling as ratios of medians and judges the row's goals through printGoal. A
 * TLS section follows, printed only when some TLS row and column has a cell.
 */
#include "report.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace bench {

namespace {

// Column keys match the target word of a results line; labels are the table headers.
struct Column {
    const char* key;
    const char* label;
};

const Column columns[] = {
    { "quern-classic", "quern (classic)" }, { "quern-rfc1939", "quern (rfc1939)" }, { "dovecot", "Dovecot 2.3" },
    { "popa3d", "popa3d 1.0" }, { "memory", "in-memory ceiling" }, { "raw", "raw ceiling" },
};
const char* const quernColumns[] = { "quern-classic", "quern-rfc1939" };
const char* const peerColumns[] = { "dovecot", "popa3d" };

// What a goal compares: the value divided by a reference cell's (another
// column of the row, or a column of another row), or the value itself.
struct Goal {
    // In printGoal a null reference with a referenceRow compares each quern column with the same
    // quern column in that row; with both null the median itself is judged.
    const char* reference; // a column; null: the value's own (with referenceRow), or the value itself
    double bound;
    bool atLeast;
    // For eightAgainstOneConnection: the lmtp-8 quern-classic median divided by the lmtp-1
    // quern-classic median must be at least 2.
    const char* referenceRow = nullptr; // null: the value's row
};

struct Row {
    const char* key;
    const char* label;
    // Chooses the best peer: the larger median when true, the smaller when false.
    bool higherIsBetter;
    const char* ceiling;
    const Goal* goal; // null: shown, not judged
    const Goal* secondGoal = nullptr;
    // Only lmtp-store uses this, taking its raw ceiling from the lmtp-1 row.
    const char* ceilingRow = nullptr; // the ceiling's cell is in this row; null: the row's own
};

// For example, a quern median of 700 sessions/s against a memory median of 1000 gives 0.70, which
// meets the bound of 0.7.
const Goal againstMemory { "memory", 0.7, true };
const Goal againstRaw { "raw", 0.6, true };
const Goal againstDovecotList { "dovecot", 0.2, false };
const Goal idleBound { nullptr, 32, false };
const Goal againstDovecotDeliveries { "dovecot", 5, true };
const Goal lmtpAgainstRaw { "raw", 0.8, true };
const Goal eightAgainstOneConnection { nullptr, 2, true, "lmtp-1" };
const Goal noMoreGuessesThanDovecot { "dovecot", 1, false };

const Row rows[] = {
    { "sessions-1", "sessions/s, 1 client (login, STAT, LIST, RETR 10 x 2 KB, QUIT)", true, "memory",
      &againstMemory },
    { "sessions-32", "sessions/s, 32 clients", true, "memory", &againstMemory },
    { "retr", "RETR of one 20 MiB message, MB/s (raw: loopback, 64 KiB sends)", true, "raw", &againstRaw },
    { "list", "first LIST of 5,000 messages in a session, ms", false, "memory", &againstDovecotList },
    { "pass-list", "PASS and that first LIST together, ms", false, "memory", nullptr },
    { "idle", "PSS per idle connection (200 after the greeting), KB", false, "memory", &idleBound },
    { "deliveries", "durable deliveries/s, 2 KB (quernput, dovecot-lda; raw: write, fsync, link in one process)",
      true, "raw", &againstDovecotDeliveries },
    { "lmtp-1", "durable LMTP deliveries/s, 2 KB, 1 connection (quernlmtp, Dovecot's LMTP; raw as above)", true,
      "raw", &lmtpAgainstRaw, &againstDovecotDeliveries },
    { "lmtp-store",
      "durable deliveries/s, 2 KB, quern's store path alone in one process (file sync, link, directory sync; no "
      "dialogue; raw as above)",
      true, "raw", nullptr, nullptr, "lmtp-1" },
    { "lmtp-8", "durable LMTP deliveries/s, 2 KB, 8 connections into one mailbox", true, "raw",
      &eightAgainstOneConnection },
    { "guesses", "password guesses per minute from one address, 10 parallel connections", false, "memory",
      &noMoreGuessesThanDovecot },
    { "front-1", "sessions/s through nginx's mail proxy to one back end, 1 client (raw: that back end without it)",
      true, "raw", nullptr },
    { "front-32", "sessions/s through nginx's mail proxy to one back end, 32 clients (raw as above)", true, "raw",
      nullptr },
};

struct Cell {
    std::vector<double> values;
    bool failed = false;
    // A cell with any FAIL line counts as absent for ratios and goals, even if other runs produced
    // numbers.
    bool has() const { return !failed && !values.empty(); }
    // Works on a sorted copy and averages the two middle values for an even count: 3, 1, 4, 2
    // sorts to 1 2 3 4 and gives 2.5. Callers reach it only when at least one value was stored.
    double median() const
    {
        std::vector<double> v = values;
        std::sort(v.begin(), v.end());
        size_t mid = v.size() / 2;
        return v.size() % 2 ? v[mid] : (v[mid - 1] + v[mid]) / 2;
    }
};

using Results = std::map<std::string, std::map<std::string, Cell>>; // row -> column -> cell

// Fewer decimals for larger values: 123.4 prints "123", 12.34 prints "12.3", 1.234 prints "1.23".
std::string number(double v)
{
    char text[32];
    if (v >= 100)
        std::snprintf(text, sizeof text, "%.0f", v);
    else if (v >= 10)
        std::snprintf(text, sizeof text, "%.1f", v);
    else
        std::snprintf(text, sizeof text, "%.2f", v);
    return text;
}

// "-" when nothing was recorded, "check failed" when any run failed, otherwise the median with the
// lowest and highest run.
std::string cellText(const Results& results, const char* row, const char* column)
{
    auto r = results.find(row);
    if (r == results.end() || !r->second.count(column))
        return "-";
    const Cell& cell = r->second.at(column);
    if (cell.failed)
        return "check failed";
    auto [low, high] = std::minmax_element(cell.values.begin(), cell.values.end());
    return number(cell.median()) + " (" + number(*low) + "-" + number(*high) + ")";
}

// Null both for a missing cell and for one that failed or has no values, so callers test a single
// pointer.
const Cell* cellOf(const Results& results, const char* row, const char* column)
{
    auto r = results.find(row);
    if (r == results.end())
        return nullptr;
    auto c = r->second.find(column);
    return c == r->second.end() || !c->second.has() ? nullptr : &c->second;
}

// A reference median of zero prints "-" instead of dividing by it.
std::string ratio(const Cell* value, const Cell* reference)
{
    if (!value || !reference || reference->median() == 0)
        return "-";
    return number(value->median() / reference->median());
}

// POP3 over TLS: quern on 995 and with STLS, Dovecot alike, and the
// memory server over quern's TLS settings.
const Column tlsColumns[] = {
    { "quern-tls", "quern, 995" }, { "quern-stls", "quern, STLS" }, { "dovecot-tls", "Dovecot, 995" },
    { "dovecot-stls", "Dovecot, STLS" }, { "memory-tls", "TLS ceiling" },
};

const Row tlsRows[] = {
    { "sessions-1",
      "full-handshake TLS sessions/s, 1 client (TLS 1.3, ECDSA P-256; login, STAT, LIST, RETR 10 x 2 KB, QUIT)", true,
      "memory-tls", nullptr },
    { "sessions-32", "full-handshake TLS sessions/s, 32 clients", true, "memory-tls", nullptr },
    { "greeting", "from the end of the handshake to the greeting, ms (median of 200 connections)", false, "memory-tls",
      nullptr },
    { "retr", "RETR of one 20 MiB message over TLS, MB/s", true, "memory-tls", nullptr },
    { "idle", "PSS per idle TLS connection (200 after the greeting), KB", false, "memory-tls", nullptr },
};

// A goal of quern on 995: its median against another cell's, or alone.
struct TlsGoal {
    const char* row;
    const char* reference;       // column; null: the value itself
    const char* referenceRow;    // null: the same row
    double bound;
    bool atLeast;
    const char* text;
};

const TlsGoal tlsGoals[] = {
    { "sessions-1", "memory-tls", nullptr, 0.7, true, ">= 0.70 x TLS ceiling" },
    { "sessions-1", "dovecot-tls", nullptr, 10, true, ">= 10 x Dovecot, 995" },
    { "sessions-32", "memory-tls", nullptr, 0.7, true, ">= 0.70 x TLS ceiling" },
    { "sessions-32", "dovecot-tls", nullptr, 10, true, ">= 10 x Dovecot, 995" },
    { "greeting", nullptr, nullptr, 5, false, "< 5 ms" },
    { "retr", "quern-rfc1939", "retr", 0.5, true, ">= 0.50 x quern's plain RETR (rfc1939)" },
    { "retr", "dovecot-tls", nullptr, 3, true, ">= 3 x Dovecot, 995" },
    { "idle", nullptr, nullptr, 64, false, "<= 64 KB" },
};

// Only the quern-tls column is judged here, and an upper bound is strict (<), unlike printGoal's
// <=.
void printTlsReport(const Results& results, std::ostream& out)
{
    bool any = false;
    // Any cell at all, even a failed one, is enough to print the section.
    for (const Row& row : tlsRows)
        for (const Column& c : tlsColumns)
            any = any || (results.count(row.key) && results.at(row.key).count(c.key));
    if (!any)
        return;
    out << "\nPOP3 over TLS:\n\n| measurement |";
    for (const Column& c : tlsColumns)
        out << " " << c.label << " |";
    out << "\n|---|";
    for (size_t i = 0; i < std::size(tlsColumns); ++i)
        out << "---|";
    out << "\n";
    for (const Row& row : tlsRows) {
        out << "| " << row.label << " |";
        for (const Column& c : tlsColumns)
            out << " " << cellText(results, row.key, c.key) << " |";
        out << "\n";
    }
    out << "\nquern on 995 against its goals (ratios of medians of this run):\n\n"
           "| measurement | goal | measured | |\n|---|---|---|---|\n";
    for (const TlsGoal& goal : tlsGoals) {
        // Falls back to the row key when no TLS row has that key.
        const char* label = goal.row;
        for (const Row& row : tlsRows)
            if (std::string(row.key) == goal.row)
                label = row.label;
        const Cell* value = cellOf(results, goal.row, "quern-tls");
        // The retr goal reaches the plain quern-rfc1939 column of the same "retr" row, since TLS
        // and plain targets share row keys.
        const char* referenceRow = goal.referenceRow ? goal.referenceRow : goal.row;
        const Cell* reference = goal.reference ? cellOf(results, referenceRow, goal.reference) : nullptr;
        out << "| " << label << " | " << goal.text << " |";
        // A goal is shown without a value when quern's cell or the reference it needs is missing
        // or failed.
        if (!value || (goal.reference && !reference)) {
            out << " - | - |\n";
            continue;
        }
        double measured = goal.reference ? value->median() / reference->median() : value->median();
        bool met = goal.atLeast ? measured >= goal.bound : measured < goal.bound;
        out << " " << number(measured) << " | " << (met ? "met" : "not met") << " |\n";
    }
}

// For a line like "model name : X" the text after the colon and one space is kept; with no such
// line the model stays "unknown CPU".
std::string machineLine()
{
    std::ifstream cpuinfo("/proc/cpuinfo");
    std::string line, model = "unknown CPU";
    while (std::getline(cpuinfo, line))
        if (line.compare(0, 10, "model name") == 0) {
            model = line.substr(line.find(':') + 2);
            break;
        }
    utsname u {};
    ::uname(&u);
    return model + ", " + std::to_string(::sysconf(_SC_NPROCESSORS_ONLN)) + " cores, Linux " + u.release;
}

// The goal's cells of a line in the second table: the goal, and whether
// each quern column meets it.
void printGoal(std::ostream& out, const Results& results, const char* row, const Goal& goal)
{
    // The reference column, with " in ROW" when both are set, or just the reference row.
    // eightAgainstOneConnection prints ">= 2.00 x lmtp-1".
    std::string against = goal.reference ? goal.reference : goal.referenceRow ? goal.referenceRow : "";
    if (goal.reference && goal.referenceRow)
        against += std::string(" in ") + goal.referenceRow;
    // Only absolute goals print a unit, and it is always KB: idleBound prints "<= 32.0 KB".
    bool absolute = !goal.reference && !goal.referenceRow;
    out << " " << (goal.atLeast ? ">= " : "<= ") << number(goal.bound) << (absolute ? " KB" : " x " + against) << " |";
    for (const char* q : quernColumns) {
        const Cell* value = cellOf(results, row, q);
        // With no reference column, each quern column is compared with its own column in the
        // reference row.
        const Cell* reference = absolute ? nullptr
                                         : cellOf(results, goal.referenceRow ? goal.referenceRow : row,
                                                  goal.reference ? goal.reference : q);
        if (!value || (!absolute && !reference)) {
            out << " - |";
            continue;
        }
        double measured = absolute ? value->median() : value->median() / reference->median();
        bool met = goal.atLeast ? measured >= goal.bound : measured <= goal.bound;
        out << " " << (met ? "met" : "not met") << " (" << number(measured) << ") |";
    }
    out << "\n";
}

} // namespace

void printReport(const std::string& path, std::ostream& out)
{
    std::ifstream in(path);
    if (!in)
        throw std::runtime_error("cannot read " + path);
    Results results;
    size_t runs = 0;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string column, row, value;
        // Lines with fewer than three words are skipped; a value that is neither a number nor FAIL
        // makes std::stod throw out of printReport.
        if (!(words >> column >> row >> value))
            continue;
        Cell& cell = results[row][column];
        if (value == "FAIL")
            cell.failed = true;
        else
            cell.values.push_back(std::stod(value));
        // The header's run count is the most values stored in any single cell, not a count of
        // lines.
        runs = std::max(runs, cell.values.size());
    }

    out << "Machine: " << machineLine() << ". Medians of " << runs << " runs (min-max).\n\n";
    out << "| measurement |";
    for (const Column& c : columns)
        out << " " << c.label << " |";
    out << "\n|---|";
    for (size_t i = 0; i < std::size(columns); ++i)
        out << "---|";
    out << "\n";
    for (const Row& row : rows) {
        out << "| " << row.label << " |";
        for (const Column& c : columns)
            out << " " << cellText(results, row.key, c.key) << " |";
        out << "\n";
    }

    out << "\nquern against the best peer and the ceiling (ratios of medians; for ms and KB below 1 is better), "
           "and the goals:\n\n"
           "| measurement | best peer | classic / peer | rfc1939 / peer | classic / ceiling | rfc1939 / ceiling | "
           "goal | classic | rfc1939 |\n|---|---|---|---|---|---|---|---|---|\n";
    for (const Row& row : rows) {
        const Cell* best = nullptr;
        const char* bestName = "-";
        // With equal medians the earlier peer, dovecot, stays best, because the comparison is
        // strict.
        for (const char* peer : peerColumns) {
            const Cell* c = cellOf(results, row.key, peer);
            if (c && (!best || (row.higherIsBetter ? c->median() > best->median() : c->median() < best->median()))) {
                best = c;
                bestName = peer;
            }
        }
        const Cell* ceiling = cellOf(results, row.ceilingRow ? row.ceilingRow : row.key, row.ceiling);
        out << "| " << row.label << " | " << bestName << " |";
        for (const char* q : quernColumns)
            out << " " << ratio(cellOf(results, row.key, q), best) << " |";
        for (const char* q : quernColumns)
            out << " " << ratio(cellOf(results, row.key, q), ceiling) << " |";
        // Rows without a goal fill the goal, classic and rfc1939 cells with "-".
        if (!row.goal) {
            out << " - | - | - |\n";
            continue;
        }
        printGoal(out, results, row.key, *row.goal);
        if (row.secondGoal) {
            // Five empty cells stand for the best peer and the four ratios, so the second goal's
            // three cells line up under the goal columns.
            out << "| " << row.label << " (also) | | | | | |";
            printGoal(out, results, row.key, *row.secondGoal);
        }
    }
    printTlsReport(results, out);
}

} // namespace bench
