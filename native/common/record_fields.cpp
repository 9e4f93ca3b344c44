/*
 * Writes and reads text records made of key=value items separated by '|', with reserved characters
 * in percent form. Reading must cut before it decodes: record_pieces splits at the bars, then
 * record_item splits at '=' and decodes both halves, since decoded text may itself hold either
 * separator.
 */
#include "torvel/record_fields.hpp"

namespace torvel {

namespace {

// '=' is escaped only in keys, because record_item cuts at the first one: key "a=b" with value
// "c=d" gives "a%3Db=c=d". Escaping '%' as well keeps a literal "%7C" apart from an escaped bar.
std::string escaped(std::string_view text, bool key) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '%': out += "%25"; break;
            case '|': out += "%7C"; break;
            case '\n': out += "%0A"; break;
            case '\r': out += "%0D"; break;
            case '=':
                if (key) {
                    out += "%3D";
                    break;
                }
                [[fallthrough]];
            default: out += c;
        }
    }
    return out;
}

// The character that a form written at `text[at]` stands for, or 0.
char decoded_at(std::string_view text, size_t at) {
    // Needs at <= text.size(), or the unsigned subtraction wraps.
    if (text.size() - at < 3 || text[at] != '%') return 0;
    const std::string_view form = text.substr(at, 3);
    if (form == "%25") return '%';
    if (form == "%7C") return '|';
    if (form == "%0A") return '\n';
    if (form == "%0D") return '\r';
    if (form == "%3D") return '=';
    return 0;
}

}  // namespace

std::string record_escape_value(std::string_view text) { return escaped(text, false); }

std::string record_escape_key(std::string_view text) { return escaped(text, true); }

std::string record_item_text(std::string_view key, std::string_view value) {
    return record_escape_key(key) + "=" + record_escape_value(value);
}

std::string record_decode(std::string_view text) {
    if (text.find('%') == std::string_view::npos) return std::string(text);
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        if (char c = decoded_at(text, i)) {
            out += c;
            // Skips the whole form, so decoded output is not decoded again: "%257C" gives "%7C",
            // not a bar.
            i += 3;
        } else {
            // Unknown forms stay as written, as do lowercase ones such as "%7c".
            out += text[i];
            ++i;
        }
    }
    return out;
}

// The pieces are views into the record, which must outlive them. Empty pieces are kept: "a||b"
// gives three, and an empty record gives one.
std::vector<std::string_view> record_pieces(std::string_view record) {
    std::vector<std::string_view> out;
    size_t start = 0;
    while (true) {
        size_t bar = record.find('|', start);
        if (bar == std::string_view::npos) {
            out.push_back(record.substr(start));
            return out;
        }
        out.push_back(record.substr(start, bar - start));
        start = bar + 1;
    }
}

// A piece without '=' gives nullopt, while "k=" gives an empty value.
std::optional<RecordItem> record_item(std::string_view piece) {
    size_t eq = piece.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    return RecordItem{record_decode(piece.substr(0, eq)), record_decode(piece.substr(eq + 1))};
}

}  // namespace torvel
