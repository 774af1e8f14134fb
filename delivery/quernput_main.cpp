// quernput: local delivery. A mail transfer agent runs it once per message
// and recipient:  quernput CONFIGURATION-DIRECTORY RECIPIENT < message
#include "delivery/deliver.h"
#include "delivery/delivery_texts.h"
#include "platform/console.h"

#include <signal.h>
#include <unistd.h>

namespace {

// Every exit status of quernput, in one place. A mail transfer agent keeps
// the message queued and tries again on 75 (EX_TEMPFAIL) and bounces it on
// any other failure, so every fault that a later try can cure is 75.
enum Status {
    stored = 0,
    usage = 1,     // too few arguments, bad configuration directory, no user table or an empty one
    noMailbox = 2, // the mailbox does not exist (or cannot be used for good)
    tryLater = 75, // a passing fault; nothing was stored
};

Status statusOf(DeliveryOutcome outcome)
{
    switch (outcome) {
    case DeliveryOutcome::stored: return stored;
    case DeliveryOutcome::refused: return usage;
    case DeliveryOutcome::noMailbox: return noMailbox;
    case DeliveryOutcome::tryLater: return tryLater;
    }
    return tryLater;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 3) {
        consolePrint(deliveryTexts::usage);
        return usage;
    }
    // A file size limit must fail the write (and the delivery, status 75),
    // not kill the program before it can clean up.
    signal(SIGXFSZ, SIG_IGN);
    return statusOf(deliver(argv[1], argv[2], STDIN_FILENO));
}
