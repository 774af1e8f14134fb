// A private Postfix instance for tests: its own configuration, queue and
// data directories in a temporary directory, listening on port 25 of the
// network namespace the test made, its log on the master's standard
// output. Root only.
#pragma once

#include "test_support.h"

#include <optional>
#include <string>
#include <vector>

namespace testing_support {

class PostfixInstance {
public:
    // Makes the instance's directories.
    explicit PostfixInstance(std::string domain);
    ~PostfixInstance();
    PostfixInstance(const PostfixInstance&) = delete;
    PostfixInstance& operator=(const PostfixInstance&) = delete;

    // The configuration directory, where the test may put maps before start.
    std::string config() const { return instance_ / "etc"; }
    std::string queue() const { return instance_ / "queue"; }

    // Writes main.cf (the instance's own settings, then mainCf) and
    // master.cf (the services a delivering instance needs, then masterCf),
    // and starts the master. Failures are the test's.
    void start(const std::string& mainCf, const std::string& masterCf);
    Process& master() { return *master_; }

    // Submits message from alice@domain over SMTP on port 25 of host (the
    // instance's own, on loopback, unless another address is given).
    void submit(const std::string& recipient, const std::string& message) const { submitTo({ recipient }, message); }
    void submitTo(const std::vector<std::string>& recipients, const std::string& message,
                  const std::string& host = "127.0.0.1") const;

private:
    std::string domain_;
    TempDir instance_;
    std::optional<Process> master_;
};

// Waits for a message file in the mailbox (a name without a leading ".")
// and returns its bytes; "" when none came before the deadline.
std::string awaitMessage(const std::string& box);

} // namespace testing_support
