// quernput: local delivery. A mail transfer agent runs it once per message
// and recipient:  quernput CONFIGURATION-DIRECTORY RECIPIENT < message
#include "delivery/deliver.h"
#include "platform/console.h"

#include <signal.h>
#include <unistd.h>

int main(int argc, char** argv)
{
    if (argc < 3) {
        consolePrint("Usage: sort <user>\n");
        return deliveryUsage;
    }
    // A file size limit must fail the write (and the delivery, status 75),
    // not kill the program before it can clean up.
    signal(SIGXFSZ, SIG_IGN);
    return deliver(argv[1], argv[2], STDIN_FILENO);
}
