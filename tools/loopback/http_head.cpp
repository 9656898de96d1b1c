#include "tools/loopback/http_head.h"

#include <cctype>

namespace velmora::loopback {

namespace {

bool Blank(char c) {
    return c == ' ' || c == '\t';
}

std::string_view Trim(std::string_view text) {
    while (!text.empty() && Blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && Blank(text.back())) text.remove_suffix(1);
    return text;
}

char Fold(char c) {
    return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
}

}  // namespace

bool EqualNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (Fold(a[i]) != Fold(b[i])) return false;
    return true;
}

std::optional<std::string> HttpHead::Value(std::string_view name) const {
    for (const auto& [field, value] : Fields())
        if (EqualNoCase(field, name)) return value;
    return std::nullopt;
}

bool HttpHead::Holds(std::string_view name, std::string_view token) const {
    for (const auto& [field, value] : Fields()) {
        if (!EqualNoCase(field, name)) continue;
        for (size_t at = 0; at + token.size() <= value.size(); ++at)
            if (EqualNoCase(std::string_view(value).substr(at, token.size()), token)) return true;
    }
    return false;
}

std::vector<std::pair<std::string, std::string>> HttpHead::Fields() const {
    std::vector<std::pair<std::string, std::string>> fields;
    for (const std::string& line : lines) {
        const size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        const std::string_view text(line);
        fields.emplace_back(Trim(text.substr(0, colon)), Trim(text.substr(colon + 1)));
    }
    return fields;
}

size_t HeadEnd(std::string_view bytes) {
    const size_t end = bytes.find("\r\n\r\n");
    return end == std::string_view::npos ? end : end + 4;
}

HttpHead ParseHead(std::string_view head) {
    HttpHead parsed;
    bool first = true;
    for (size_t at = 0; at < head.size();) {
        size_t end = head.find("\r\n", at);
        if (end == std::string_view::npos) end = head.size();
        const std::string_view line = head.substr(at, end - at);
        at = end + 2;
        if (first) {
            parsed.startLine.assign(line);
            first = false;
        } else if (!line.empty()) {
            parsed.lines.emplace_back(line);
        }
    }
    return parsed;
}

bool ParseRequestLine(std::string_view line, RequestLine* out) {
    const size_t space = line.find(' ');
    const size_t space2 = space == std::string_view::npos ? space : line.find(' ', space + 1);
    if (space2 == std::string_view::npos) return false;
    out->method.assign(line.substr(0, space));
    out->target.assign(line.substr(space + 1, space2 - space - 1));
    out->version.assign(line.substr(space2 + 1));
    return true;
}

bool ParseStatusLine(std::string_view line, int* status, std::string* reason) {
    const size_t space = line.find(' ');
    if (line.substr(0, 5) != "HTTP/" || space == std::string_view::npos || line.size() < space + 4)
        return false;
    uint64_t code = 0;
    if (!ParseLength(line.substr(space + 1, 3), &code, 999)) return false;
    *status = static_cast<int>(code);
    *reason = line.size() > space + 5 ? std::string(line.substr(space + 5)) : std::string();
    return true;
}

bool ParseLength(std::string_view text, uint64_t* length, uint64_t limit) {
    if (text.empty()) return false;
    uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        const auto digit = static_cast<uint64_t>(c - '0');
        if (value > (limit - digit) / 10) return false;
        value = value * 10 + digit;
    }
    *length = value;
    return true;
}

size_t ReadHead(std::string& pending, const Receive& receive, size_t limit) {
    char buffer[16384];
    for (;;) {
        const size_t end = HeadEnd(pending);
        if (end != std::string::npos) return end;
        if (pending.size() > limit) return std::string::npos;
        const long got = receive(buffer, sizeof buffer);
        if (got <= 0) return std::string::npos;
        pending.append(buffer, static_cast<size_t>(got));
    }
}

bool ReadUntil(std::string& pending, size_t size, const Receive& receive) {
    char buffer[16384];
    while (pending.size() < size) {
        const long got = receive(buffer, sizeof buffer);
        if (got <= 0) return false;
        pending.append(buffer, static_cast<size_t>(got));
    }
    return true;
}

}  // namespace velmora::loopback
