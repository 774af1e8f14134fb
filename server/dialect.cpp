/*
 * Sets the process-wide ServerDialect once from QUERN_PROTOCOL, keeping classic when the variable
 * is unset.
 */
#include "server/dialect.h"

#include "platform/console.h"
#include "server/console_texts.h"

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
        consolePrint(consoleTexts::unknownDialect, value);
        return false;
    }
    return true;
}
