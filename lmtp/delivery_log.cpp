/*
 * Formats one syslog line per recipient outcome, escaping client-supplied text with
 * escapeControls. The priority follows the reply's first digit: 2 gives an info line with file and
 * size, while 4 or any other digit gives a warning with the reply text and, when error is set, the
 * system's message for it.
 */
#include "lmtp/delivery_log.h"

#include "platform/log_text.h"

#include <string.h>
#include <syslog.h>

namespace {

std::string escaped(const std::string& text)
{
    // escapedCapacity gives the room the escaped text may need; resize trims it to the length
    // escapeControls reports.
    std::string out(escapedCapacity(text.size()), '\0');
    out.resize(escapeControls(text.data(), text.size(), out.data()));
    return out;
}

// The reply without its line end.
std::string replyText(const char* reply)
{
    std::string text(reply);
    // The replies end in CR LF; both are trimmed so the text sits inside the parentheses.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    return text;
}

} // namespace

void openDeliveryLog(const char* ident)
{
    ::openlog(ident, LOG_PID, LOG_MAIL);
}

void logDelivery(const DeliveryRecord& record)
{
    std::string line = "to=<" + escaped(record.recipient) + ">, from=<" + escaped(record.sender) + ">";
    if (!record.mailbox.empty())
        line += ", mailbox=" + escaped(record.mailbox);
    int priority = LOG_INFO;
    if (record.reply[0] == '2') {
        line += ", file=" + std::string(record.file ? record.file : "") + ", size=" + std::to_string(record.size) +
                ", status=stored";
    } else {
        priority = LOG_WARNING;
        line += record.reply[0] == '4' ? ", status=deferred (" : ", status=refused (";
        line += replyText(record.reply);
        char reason[128];
        if (record.error != 0)
            line += std::string(": ") + ::strerror_r(record.error, reason, sizeof reason);
        line += ")";
    }
    ::syslog(LOG_MAIL | priority, "%s", line.c_str());
}

void logSessionNote(const char* text)
{
    ::syslog(LOG_MAIL | LOG_NOTICE, "%s", text);
}
