// The content of LMTP's DATA: any bytes, cut into pieces of any size (the
// first byte chooses it), decode to what the rule of RFC 5321 says, line by
// line: a line that begins with "." loses it, and the line with only "."
// ends the data, right after its CR LF.
#include "lmtp/data_decoder.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

struct Expected {
    std::string content;
    bool finished = false;
    size_t consumed = 0;
};

Expected reference(std::string_view wire)
{
    Expected expected;
    size_t at = 0;
    for (;;) {
        size_t end = wire.find("\r\n", at);
        if (end == std::string_view::npos) {
            // A line still coming: its first "." (and a CR behind a lone
            // one) wait for what follows.
            std::string_view rest = wire.substr(at);
            if (rest == "." || rest == ".\r")
                rest = "";
            else if (!rest.empty() && rest[0] == '.')
                rest.remove_prefix(1);
            expected.content += rest;
            expected.consumed = wire.size();
            return expected;
        }
        std::string_view line = wire.substr(at, end - at);
        at = end + 2;
        if (line == ".") {
            expected.finished = true;
            expected.consumed = at;
            return expected;
        }
        if (!line.empty() && line[0] == '.')
            line.remove_prefix(1);
        expected.content += line;
        expected.content += "\r\n";
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    size_t step = data[0] % 17;
    std::string_view wire(reinterpret_cast<const char*>(data) + 1, size - 1);
    if (step == 0)
        step = wire.size() + 1;
    DataDecoder decoder;
    std::string content;
    size_t consumed = 0;
    for (size_t at = 0; at < wire.size() && !decoder.finished(); at += step) {
        size_t length = std::min(step, wire.size() - at);
        std::string out(length + 1, '\0');
        size_t taken = 0;
        out.resize(decoder.decode(wire.data() + at, length, out.data(), taken));
        content += out;
        consumed += taken;
        if (taken < length && !decoder.finished())
            std::abort(); // only the end leaves input for the commands
    }
    Expected expected = reference(wire);
    if (content != expected.content || decoder.finished() != expected.finished || consumed != expected.consumed)
        std::abort();
    return 0;
}
