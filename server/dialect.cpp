#include "server/dialect.h"

#include "platform/console.h"

#include <cstdlib>
#include <cstring>

Dialect ServerDialect = Dialect::classic;

bool chooseDialect()
{
    const char* value = std::getenv("QUERN_PROTOCOL");
    if (!value || std::strcmp(value, "classic") == 0) {
        ServerDialect = Dialect::classic;
    } else if (std::strcmp(value, "rfc1939") == 0) {
        ServerDialect = Dialect::standard;
    } else {
        consolePrint("Unknown QUERN_PROTOCOL %s: use classic or rfc1939\n", value);
        return false;
    }
    return true;
}
