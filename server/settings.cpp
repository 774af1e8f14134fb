#include "server/settings.h"

#include "platform/console.h"
#include "server/console_texts.h"
#include "params.h"

#include <cstdlib>

ServerSettings Settings { defaultTimeoutSeconds, defaultLoginTimeoutSeconds };

namespace {

// A number of seconds from 1 to maxSettingSeconds, digits only.
bool readSeconds(const char* name, int& seconds)
{
    const char* value = std::getenv(name);
    if (!value)
        return true;
    long number = 0;
    const char* p = value;
    for (; *p >= '0' && *p <= '9' && number <= maxSettingSeconds; ++p)
        number = number * 10 + (*p - '0');
    if (*p != '\0' || p == value || number < 1 || number > maxSettingSeconds) {
        consolePrint(consoleTexts::badSeconds, name, value, maxSettingSeconds);
        return false;
    }
    seconds = static_cast<int>(number);
    return true;
}

} // namespace

bool readServerSettings()
{
    return readSeconds("QUERN_TIMEOUT", Settings.timeoutSeconds) &&
           readSeconds("QUERN_LOGIN_TIMEOUT", Settings.loginTimeoutSeconds);
}
