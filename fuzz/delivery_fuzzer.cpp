// The delivery input reader: any input becomes the text up to the first
// 0x1A, without CR bytes, with every line (the last one too) ended by CR LF.
#include "delivery/deliver.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

std::string expectedMessage(std::string_view input)
{
    std::string out;
    for (char c : input.substr(0, input.find('\x1a'))) {
        if (c == '\r')
            continue;
        if (c == '\n')
            out += '\r';
        out += c;
    }
    if (!out.empty() && out.back() != '\n')
        out += "\r\n";
    return out;
}

int memoryFile(const char* name)
{
    int fd = ::memfd_create(name, MFD_CLOEXEC);
    if (fd < 0)
        std::abort();
    return fd;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const int in = memoryFile("input");
    static const int out = memoryFile("message");
    if (::ftruncate(in, 0) != 0 || ::ftruncate(out, 0) != 0 ||
        ::pwrite(in, data, size, 0) != static_cast<ssize_t>(size) || ::lseek(in, 0, SEEK_SET) != 0 ||
        ::lseek(out, 0, SEEK_SET) != 0)
        std::abort();
    if (!copyAsMessage(in, out))
        std::abort();
    std::string stored(static_cast<size_t>(::lseek(out, 0, SEEK_END)), '\0');
    if (::pread(out, stored.data(), stored.size(), 0) != static_cast<ssize_t>(stored.size()))
        std::abort();
    if (stored != expectedMessage(std::string_view(reinterpret_cast<const char*>(data), size)))
        std::abort();
    return 0;
}
