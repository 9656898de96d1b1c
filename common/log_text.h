// Values from outside the library (the gateway's replies, the host's texts,
// the environment) as a log line may hold them. A log line is one line: a
// value must not be able to end it and start one of its own that looks like
// the library's, nor carry bytes that a viewer takes for a line break.
//
//     common::log_line(common::kLogInfo) << "streamName: " << common::escaped(name);
//
// The library's own texts are written as they are.
#ifndef VELMORA_COMMON_LOG_TEXT_H_
#define VELMORA_COMMON_LOG_TEXT_H_

#include <ostream>
#include <string>
#include <string_view>

namespace common {

// The text with every byte that could break or disguise a line made a
// visible escape: CR, LF and tab as \r, \n and \t; every other control byte
// (0x00 to 0x1f, 0x7f) and every byte that is not part of well-formed UTF-8
// as \xHH; the C1 controls (U+0080 to U+009F, NEL among them) and the line
// and paragraph separators U+2028 and U+2029 as \uHHHH. Everything else,
// the backslash included, stays as it is.
std::string escape_log_text(std::string_view text);
// Appends escape_log_text(text) to out.
void append_escaped(std::string& out, std::string_view text);

// A URL as the log names it: without its user information (whatever stands
// before an '@' in its authority) and without its query and fragment, then
// escaped. "https://u:p@gw.example:8443/a?token=x" -> "https://gw.example:8443/a".
std::string url_for_log(std::string_view url);

// Inserts a value escaped: `line << common::escaped(value)`.
struct escaped {
    explicit escaped(std::string_view value) : text(value) {}
    std::string_view text;
};
std::ostream& operator<<(std::ostream& os, const escaped& value);

}  // namespace common

#endif  // VELMORA_COMMON_LOG_TEXT_H_
