// Text records whose fields are joined by "|" and whose items are
// "key=value" (the results-history entries of a product).
//
// A field's own text must never add a separator: every key and value that a
// record writes from outside text goes through the escapes below, and every
// reader splits first (at each "|", then an item at its first "=") and
// decodes after. Five forms are written:
//
//     "%"  -> "%25"     "|"  -> "%7C"     line feed -> "%0A"
//     carriage return -> "%0D"            "=" -> "%3D" (in a key only)
//
// A value may keep its "=": the reader cuts an item at its first "=" only.
// Decoding turns exactly these five forms back, in one pass from left to
// right, and leaves any other "%" as it stands, so a record written before
// the escapes existed (no "%" in it) reads exactly as it always did.
//
// The texts are UTF-8; the characters concerned are all ASCII, so multi-byte
// characters pass through untouched.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace torvel {

// A value: "%", "|", line feed and carriage return escaped.
std::string record_escape_value(std::string_view text);
// A key (or a field that has no key): as a value, and "=" escaped as well.
std::string record_escape_key(std::string_view text);
// key "=" value, each escaped by its rule.
std::string record_item_text(std::string_view key, std::string_view value);

// The five forms back to their characters; every other text unchanged.
std::string record_decode(std::string_view text);

// The pieces of a record cut at every "|": no limit, nothing trimmed, empty
// pieces kept (a record without "|" is one piece). The views point into
// `record`.
std::vector<std::string_view> record_pieces(std::string_view record);

struct RecordItem {
    std::string key;    // decoded
    std::string value;  // decoded
};

// One piece read as an item: cut at its first "=", then key and value
// decoded. Nothing when the piece holds no "=".
std::optional<RecordItem> record_item(std::string_view piece);

}  // namespace torvel
