// The text of a release diff, the one source of it for the command line and
// the terminal UI.
#include "releases.hpp"

#include <vector>

namespace torvel::releases {

namespace {

constexpr size_t kKeyWidth = 22;

// str(value) left-aligned in the key column (a longer text stays whole).
std::string key_column(py::handle key) {
    std::string text = text_of(key);
    size_t chars = 0;
    // UTF-8 continuation bytes have the form 10xxxxxx and are not counted, so a two-byte "é" takes
    // one column. Counting bytes would pad non-ASCII keys too little.
    for (unsigned char c : text) chars += (c & 0xC0) != 0x80;
    // The test also keeps the unsigned subtraction from wrapping for a long key. A key of 7
    // characters gets 15 spaces.
    if (chars < kKeyWidth) text.append(kKeyWidth - chars, ' ');
    return text;
}

// "  (<delta in +g form>)", or nothing without a delta.
std::string delta_part(py::handle delta) {
    if (delta.is_none()) return "";
    // The sign is always written and trailing zeros go: 0.5 gives "(+0.5)" and -12.0 gives
    // "(-12)".
    py::object text = py::module_::import("builtins").attr("format")(delta, "+g");
    return "  (" + utf8(text) + ")";
}

// "<version>  <first 19 characters of the timestamp>" of one side's metadata.
std::string side_line(py::handle metadata) {
    py::object version = metadata.attr("get")("version", "?");
    py::object stamp = metadata.attr("get")("timestamp");
    std::string when;
    if (!stamp.is_none() && truthy(stamp)) {
        py::str text(stamp);
        // The slice is taken on the Python string, so it counts characters and cannot split one.
        // Nineteen keep an ISO time to the second, as in "2024-05-01T12:30:45", and drop fraction
        // and offset; a shorter text stays whole.
        when = utf8(text[py::slice(0, 19, 1)]);
    }
    return text_of(version) + "  " + when;
}

std::string joined(py::handle names) {
    return utf8(py::str(", ").attr("join")(names));
}

}  // namespace

py::str render_release_diff(py::handle report) {
    require_dict(report, "report");
    // Read with get, so a report without a status goes on as a normal one. The error case must
    // return before the lookups below, which raise KeyError for a missing key.
    py::object status = report.attr("get")("status");
    if (status.equal(py::str("error"))) return py::str("error: " + text_of(report[py::str("error")]));

    py::object a = report[py::str("a")];
    py::object b = report[py::str("b")];
    py::object product = report[py::str("product")];
    py::object composed = report[py::str("composed")];
    py::object layers = report[py::str("layers")];
    py::object only_a = report[py::str("only_in_a")];
    py::object only_b = report[py::str("only_in_b")];

    std::vector<std::string> lines;
    lines.push_back("release diff \u2014 " + text_of(product));
    lines.push_back("  from  " + side_line(a));
    lines.push_back("  to    " + side_line(b));
    lines.push_back("");

    if (!truthy(composed) && !truthy(layers) && !truthy(only_a) && !truthy(only_b)) {
        lines.push_back("  nothing changed");
    } else {
        if (truthy(composed)) {
            lines.push_back("COMPOSED");
            for (py::handle item : composed) {
                std::string line = "  " + key_column(item[py::str("key")]) + " " + text_of(item[py::str("a")]) +
                                   " -> " + text_of(item[py::str("b")]) + delta_part(item[py::str("delta")]);
                // A change with no layer named against it shows "[?]".
                std::string names = joined(item[py::str("layers")]);
                lines.push_back(line + "   [" + (names.empty() ? "?" : names) + "]");
            }
            lines.push_back("");
        }
        // Sorting the mapping yields its keys, so the layer sections come in name order whatever
        // order the report was built in.
        py::list names = py::module_::import("builtins").attr("sorted")(layers);
        for (py::handle name : names) {
            lines.push_back("LAYER " + text_of(name));
            for (py::handle item : layers[name]) {
                py::object va = item[py::str("a")], vb = item[py::str("b")];
                std::string line = "  " + key_column(item[py::str("key")]);
                // None marks the side where the key is absent. Both sides are tested before the
                // delta is read, so a delta is written only between two present values.
                if (va.is_none())
                    line += " (absent) -> " + text_of(vb) + "   [appeared]";
                else if (vb.is_none())
                    line += " " + text_of(va) + " -> (absent)   [removed]";
                else
                    line += " " + text_of(va) + " -> " + text_of(vb) + delta_part(item[py::str("delta")]);
                lines.push_back(std::move(line));
            }
            lines.push_back("");
        }
        // The report runs from a to b, so what only a holds has been removed and what only b holds
        // has been added.
        if (truthy(only_a)) lines.push_back("  removed entirely: " + joined(only_a));
        if (truthy(only_b)) lines.push_back("  added: " + joined(only_b));
    }

    std::string text;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (i) text += '\n';
        text += lines[i];
    }
    // Each section ends with an empty line; when nothing follows the last one, the strip removes
    // it, so the text never ends in a newline.
    return py::str(py::str(text).attr("rstrip")());
}

}  // namespace torvel::releases
