// AUTH PLAIN's answer (RFC 4616, in base64 as RFC 5034 sends it): an
// authorization identity, NUL, the user's name, NUL, the password.
#pragma once

#include <string>
#include <string_view>

struct PlainAnswer {
    std::string authorization; // empty: the user's own
    std::string user;
    std::string password;
    PlainAnswer() = default;
    PlainAnswer(const PlainAnswer&) = delete;
    PlainAnswer& operator=(const PlainAnswer&) = delete;
    // The password is not left behind in freed memory.
    ~PlainAnswer();
};

// Decodes base64 (RFC 4648: its alphabet, "=" padding to a multiple of
// four characters, or none); "=" alone stands for an empty answer. False
// for anything else.
bool decodeBase64(std::string_view text, std::string& bytes);

// Reads a client's answer: false when it is no PLAIN message (not base64,
// not two NULs, an empty name or password, a part over maxPlainField bytes).
bool readPlainAnswer(std::string_view base64, PlainAnswer& answer);

// Overwrites the bytes of a string that held a secret.
void forgetSecret(std::string& text);
