#include "server/session.h"

#include "platform/console.h"
#include "server/console_texts.h"
#include "server/dialect.h"
#include "server/pop_server.h"
#include "server/server_log.h"
#include "server/settings.h"
#include "store/user_table.h"

#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <new>

char HostName[hostNameCapacity];

void printVersionBanner()
{
    consolePrint(consoleTexts::banner);
}

SettingsRead readSettings(const char*& etc)
{
    etc = std::getenv("ETC");
    // An empty value would make every path absolute from the root.
    if (!etc || !*etc) {
        consolePrint(consoleTexts::noEtc);
        return SettingsRead::noEtc;
    }
    if (!chooseDialect() || !readServerSettings())
        return SettingsRead::badSetting;
    return SettingsRead::ok;
}

// The directory text is used as written.
std::string logPath(const char* etc)
{
    return std::string(etc) + "/quernd.log";
}

std::string userTablePath(const char* etc)
{
    return std::string(etc) + "/mailaddr";
}

bool loadUsers(const char* etc)
{
    std::string path = userTablePath(etc);
    if (loadUserTable(path.c_str()).outOfMemory)
        return false;
    warnCutEntries(path.c_str(), [](const char* text) { consolePrint("%s", text); });
    return true;
}

void serveSession(const Connection& connection)
{
    std::unique_ptr<popServer> session;
    try {
        session = std::make_unique<popServer>(std::make_unique<SocketTransport>(connection.fd));
    } catch (const std::bad_alloc&) {
        ::close(connection.fd);
        return;
    }
    try {
        session->run();
    } catch (...) {
        // Only this session ends; its close-down still runs below.
    }
    session.reset();
}

void connectionAccepted(const Connection&)
{
    writeConnectionTimestamp();
}
