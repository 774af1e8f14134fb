// pop_load: the benchmark's load generator. Each measuring mode prints one
// line per run and measurement on standard output, "<measurement> <value>";
// a check that fails ends it with status 1 and the difference on standard
// error.
#include "lmtp_load.h"
#include "measurements.h"
#include "pop_client.h"
#include "report.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <string>
#include <vector>

namespace {

// Usage text printed on a bad mode or missing arguments; Options::text also appends it to the
// error thrown for a missing option without a fallback.
const char usage[] =
    "usage: pop_load MODE [--option value ...]\n"
    "  prepare WORK                     write the message sets and stores under WORK\n"
    "  ready      --port --dialect       wait until the server greets\n"
    "  sessions   --port --dialect --messages DIR --user U [--clients 1] [--seconds 1.5] [--runs 5]\n"
    "  retr       --port --dialect --messages DIR --user U [--repeat 3] [--runs 5]\n"
    "  list       --port --dialect --messages DIR --user U [--runs 5]\n"
    "  idle       --port --dialect --pid SERVER_PID [--connections 200]\n"
    "  guesses    --port --dialect [--user U] [--connections 10] [--seconds 60]\n"
    "  greeting   --port --dialect --tls implicit [--connections 200] [--runs 5]\n"
    "  deliver    --input FILE --expect FILE --mailbox DIR [--seconds 1.5] [--runs 5]\n"
    "             -- PROGRAM ARGS...\n"
    "  lmtp       --port --recipient R --input FILE --expect FILE --mailbox DIR [--connections 1]\n"
    "             [--headers-in-front yes] [--seconds 1.5] [--runs 5]\n"
    "  log-sink PATH                    read and drop what programs log to the datagram socket PATH\n"
    "  raw-loopback [--mib 20] [--repeat 3] [--runs 5]\n"
    "  raw-deliver  --expect FILE --mailbox DIR [--row deliveries] [--seconds 1.5] [--runs 5]\n"
    "  store-deliver --expect FILE --mailbox DIR [--row lmtp-store] [--seconds 1.5] [--runs 5]\n"
    "  report RESULTS\n"
    "Common: --password (default secret), --tls none|implicit|stls (default none).\n";

// Options parsed from argv[2] onward: "--name value" pairs, bare words, and everything after a
// lone "--" as a command line to run.
struct Options {
    std::map<std::string, std::string> values;
    std::vector<std::string> positional;
    std::vector<std::string> command; // after "--"

    // Returns the option's value, else the fallback; with no fallback a missing option throws, and
    // main turns that into status 1.
    std::string text(const std::string& name, const char* fallback = nullptr) const
    {
        auto it = values.find(name);
        if (it != values.end())
            return it->second;
        if (!fallback)
            throw std::runtime_error("missing --" + name + "\n" + usage);
        return fallback;
    }
    // std::stod and std::stoi throw on text that is not a number, which main also reports as
    // status 1.
    double number(const std::string& name, const char* fallback = nullptr) const
    {
        return std::stod(text(name, fallback));
    }
    int count(const std::string& name, const char* fallback = nullptr) const
    {
        return std::stoi(text(name, fallback));
    }
};

// argv[1] is the mode, so parsing starts at index 2; a repeated option keeps its last value.
Options parse(int argc, char** argv)
{
    Options options;
    for (int i = 2; i < argc; ++i) {
        std::string word = argv[i];
        if (word == "--") {
            options.command.assign(argv + i + 1, argv + argc);
            break;
        }
        // A "--name" that is the last word has no value after it, so it becomes a positional word
        // and not an option.
        if (word.compare(0, 2, "--") == 0 && i + 1 < argc)
            options.values[word.substr(2)] = argv[++i];
        else
            options.positional.push_back(word);
    }
    return options;
}

// The port defaults to 110 and the dialect is required; the user default differs between callers.
bench::Target targetOf(const Options& options, const char* defaultUser = "bench")
{
    bench::Target target;
    target.port = options.count("port", "110");
    target.dialect = &bench::dialectNamed(options.text("dialect"));
    target.user = options.text("user", defaultUser);
    target.password = options.text("password", "secret");
    // The --tls choice goes to bench::useTls here, so every mode that calls targetOf has passed it
    // on before the mode's own checks run, such as the implicitTls() check in greeting.
    bench::useTls(options.text("tls", "none"));
    return target;
}

// Flushed at once, so each result line reaches a pipe as it is printed rather than when the buffer
// fills.
void print(const char* measurement, double value)
{
    std::printf("%s %.6g\n", measurement, value);
    std::fflush(stdout);
}

// Calls measure --runs times (default 5); zero or a negative count runs nothing and prints
// nothing.
template <typename Measure>
void eachRun(const Options& options, Measure measure)
{
    int runs = options.count("runs", "5");
    for (int run = 0; run < runs; ++run)
        measure();
}

// Picks the mode and returns 0 when it ran; a mode whose required shape is not met, such as
// prepare without exactly one positional word, falls through to the usage text and status 2.
int runMode(const std::string& mode, const Options& options)
{
    using namespace bench;
    if (mode == "prepare" && options.positional.size() == 1) {
        prepareMessages(options.positional[0]);
        return 0;
    }
    if (mode == "report" && options.positional.size() == 1) {
        printReport(options.positional[0], std::cout);
        return 0;
    }
    if (mode == "ready") {
        waitForGreeting(targetOf(options));
        return 0;
    }
    // The three mailbox modes share one target, message set and answers object, built once and
    // reused by the warm-up and every run.
    if (mode == "sessions" || mode == "retr" || mode == "list") {
        Target target = targetOf(options);
        MessageSet messages = loadMessageSet(options.text("messages"));
        MailboxAnswers answers(*target.dialect, messages);
        if (mode == "sessions") {
            int clients = options.count("clients", "1");
            double seconds = options.number("seconds", "1.5");
            // The row name carries the client count, so --clients 1 and 32 print "sessions-1" and
            // "sessions-32".
            std::string row = "sessions-" + std::to_string(clients);
            // A 0.3-second warm-up whose result is dropped; only the runs after it are printed.
            sessionsPerSecond(target, answers, clients, 0.3); // warm-up, checked as well
            eachRun(options, [&] { print(row.c_str(), sessionsPerSecond(target, answers, clients, seconds)); });
        } else if (mode == "retr") {
            int repeat = options.count("repeat", "3");
            // Warm-up with one repetition before the measured runs.
            retrieveRate(target, answers, 1);
            eachRun(options, [&] { print("retr", retrieveRate(target, answers, repeat)); });
        } else {
            // The list mode prints two lines per run, "list" and "pass-list", from one ListTimes.
            firstListMs(target, answers);
            eachRun(options, [&] {
                ListTimes times = firstListMs(target, answers);
                print("list", times.list);
                print("pass-list", times.passAndList);
            });
        }
        return 0;
    }
    if (mode == "guesses") {
        bench::Target target = targetOf(options);
        print("guesses", guessesPerMinute(target, options.count("connections", "10"), options.number("seconds", "60")));
        return 0;
    }
    if (mode == "greeting") {
        Target target = targetOf(options);
        // Greeting timing needs TLS on connect, so STLS and plain targets are refused here.
        if (!implicitTls())
            throw std::runtime_error("greeting measures POP3 over TLS: --tls implicit");
        int connections = options.count("connections", "200");
        handshakeToGreetingMs(target, 10); // warm-up, checked as well
        eachRun(options, [&] { print("greeting", handshakeToGreetingMs(target, connections)); });
        return 0;
    }
    if (mode == "idle") {
        Target target = targetOf(options);
        print("idle", idleConnectionPss(target, options.count("pid"), options.count("connections", "200")));
        return 0;
    }
    // Without a command after "--" this test fails and the mode ends at the usage text.
    if (mode == "deliver" && !options.command.empty()) {
        // The expected message is read once; the input and mailbox paths are passed to each run.
        std::string expected = readWholeFile(options.text("expect"));
        eachRun(options, [&] {
            print("deliveries", deliveriesPerSecond(options.command, options.text("input"), options.text("mailbox"),
                                                    expected, options.number("seconds", "1.5")));
        });
        return 0;
    }
    if (mode == "lmtp") {
        LmtpLoad load;
        load.port = options.count("port");
        load.connections = options.count("connections", "1");
        load.recipient = options.text("recipient");
        load.message = readWholeFile(options.text("input"));
        load.mailbox = options.text("mailbox");
        load.expected = readWholeFile(options.text("expect"));
        // Only the exact word "yes" turns this on; any other value leaves it off.
        load.headersInFront = options.text("headers-in-front", "no") == "yes";
        // For example, --connections 8 prints the row "lmtp-8".
        std::string row = "lmtp-" + std::to_string(load.connections);
        lmtpDeliveriesPerSecond(load, 0.3); // warm-up, checked as well
        eachRun(options, [&] { print(row.c_str(), lmtpDeliveriesPerSecond(load, options.number("seconds", "1.5"))); });
        return 0;
    }
    if (mode == "log-sink" && options.positional.size() == 1) {
        drainLogSocket(options.positional[0]);
        return 0;
    }
    if (mode == "raw-loopback") {
        // Mebibytes to bytes by a shift of 20: the default 20 gives 20,971,520 bytes.
        size_t bytes = static_cast<size_t>(options.count("mib", "20")) << 20;
        eachRun(options, [&] { print("retr", rawLoopbackRate(bytes, options.count("repeat", "3"))); });
        return 0;
    }
    // Both in-process modes read the expected message and the mailbox once, and --row can rename
    // the printed measurement.
    if (mode == "raw-deliver" || mode == "store-deliver") {
        bool store = mode == "store-deliver";
        std::string expected = readWholeFile(options.text("expect"));
        std::string mailbox = options.text("mailbox");
        double seconds = options.number("seconds", "1.5");
        eachRun(options, [&] {
            print(options.text("row", store ? "lmtp-store" : "deliveries").c_str(),
                  store ? storeDeliveries(mailbox, expected, seconds) : inProcessDeliveries(mailbox, expected, seconds));
        });
        return 0;
    }
    std::fputs(usage, stderr);
    return 2;
}

} // namespace

// No mode prints the usage with status 2; any exception from parsing or from a mode prints
// "pop_load MODE: reason" on standard error with status 1.
int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fputs(usage, stderr);
        return 2;
    }
    try {
        return runMode(argv[1], parse(argc, argv));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "pop_load %s: %s\n", argv[1], e.what());
        return 1;
    }
}
