/*
 * Finds this host's canonical name by resolving the result of gethostname with AI_CANONNAME.
 */
#include "platform/host_name.h"

#include <netdb.h>
#include <unistd.h>

#include <cstring>

void lookUpHostName(char* name, size_t capacity)
{
    name[0] = '\0';
    char local[256] = {};
    // One byte is held back, so the zeroed buffer stays NUL-terminated even when gethostname cuts
    // the name.
    if (::gethostname(local, sizeof local - 1) != 0)
        return;
    addrinfo hints {};
    hints.ai_flags = AI_CANONNAME;
    addrinfo* found = nullptr;
    if (::getaddrinfo(local, nullptr, &hints, &found) != 0)
        return;
    if (found && found->ai_canonname) {
        // strncpy does not terminate a name that fills capacity - 1 bytes, so the next line does.
        std::strncpy(name, found->ai_canonname, capacity - 1);
        name[capacity - 1] = '\0';
    }
    ::freeaddrinfo(found);
}
