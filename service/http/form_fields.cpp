// Form bodies split at '&' and '=', percent and '+' decoded; cookies split at ';'.
#include "http/form_fields.h"

namespace {
int hex_digit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

std::string form_decoded(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '+') {
            out += ' ';
        } else if (text[i] == '%' && i + 2 < text.size() && hex_digit(text[i + 1]) >= 0
            && hex_digit(text[i + 2]) >= 0) {
            out += static_cast<char>(hex_digit(text[i + 1]) * 16 + hex_digit(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}
} // namespace

std::string form_value(std::string_view body, std::string_view name)
{
    for (std::size_t at = 0; at <= body.size();) {
        std::size_t end = body.find('&', at);
        if (end == std::string_view::npos)
            end = body.size();
        const std::string_view pair = body.substr(at, end - at);
        const std::size_t equals = pair.find('=');
        if (form_decoded(pair.substr(0, equals)) == name)
            return equals == std::string_view::npos ? std::string()
                                                    : form_decoded(pair.substr(equals + 1));
        at = end + 1;
    }
    return {};
}

std::string cookie_value(std::string_view cookies, std::string_view name)
{
    const std::string prefix = std::string(name) + "=";
    for (std::size_t at = 0; at < cookies.size();) {
        std::size_t end = cookies.find(';', at);
        if (end == std::string_view::npos)
            end = cookies.size();
        const std::size_t start = cookies.find_first_not_of(' ', at);
        if (start < end && cookies.compare(start, prefix.size(), prefix) == 0)
            return std::string(cookies.substr(start + prefix.size(), end - start - prefix.size()));
        at = end + 1;
    }
    return {};
}
