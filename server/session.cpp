#include "server/session.h"

#include "platform/console.h"
#include "server/dialect.h"
#include "server/pop_server.h"
#include "server/settings.h"
#include "store/user_table.h"

#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <new>

char HostName[64];

void printVersionBanner()
{
    consolePrint("POP3 server v. 1.4 (quern, Linux)\n");
}

const char* readSettings(int& exitStatus)
{
    const char* etc = std::getenv("ETC");
    // An empty value would make every path absolute from the root.
    if (!etc || !*etc) {
        consolePrint("Can not find ETC variable\n");
        exitStatus = 11;
        etc = nullptr;
    } else if (!chooseDialect() || !readServerSettings()) {
        exitStatus = 12;
        etc = nullptr;
    }
    return etc;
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

void serveSession(int sock)
{
    std::unique_ptr<popServer> session;
    try {
        session = std::make_unique<popServer>(sock);
    } catch (const std::bad_alloc&) {
        ::close(sock);
        return;
    }
    try {
        session->run();
    } catch (...) {
        // Only this session ends; its close-down still runs below.
    }
    session.reset();
}
