// The PROXY protocol, versions 1 and 2: a proxy in front of the server
// begins each connection with a header that tells the address of the
// client it connects for. Taken only from proxies the administrator trusts.
#pragma once

#include "platform/address.h"

#include <string>

// Reads the header at the start of the connection, nothing after it, by the
// deadline (monotonic milliseconds). True with client set to the carried
// source address; a header that carries none (version 1 "UNKNOWN", version
// 2 LOCAL or another family) leaves client as it was. False, with why set,
// when the first bytes are no header, the header is bad, or it did not come
// in time.
bool readProxyHeader(int fd, long long deadline, ClientAddress& client, std::string& why);
