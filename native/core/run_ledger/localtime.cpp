// Local wall-clock time and the name of the writer's time zone.
//
// Every stored time stamp is a triple: UTC time, local time with its offset,
// and the zone name. These two functions give the second and third members.
#include "run_ledger.hpp"

#include <cstdio>
#include <cstdlib>

namespace py = pybind11;

namespace torvel::run_ledger {

namespace {

constexpr const char* kMarkerFile = "/etc/timezone";
constexpr const char* kZoneLink = "/etc/localtime";

// The host's local rendering of an instant: astimezone() applies the
// operating system's local rules (summer time included). A value without an
// offset is local wall-clock time already: it keeps its digits and gets the
// offset that the local rules give those digits (for a time skipped by a
// summer-time change, the one that its fold selects), never the digits of
// another moment.
py::object to_local(py::handle ts) {
    py::object local = ts.attr("astimezone")();
    if (!ts.attr("utcoffset")().is_none()) return local;
    py::dict zone;
    zone["tzinfo"] = local.attr("tzinfo");
    return ts.attr("replace")(**zone);
}

py::object local_iso(py::object ts_utc) {
    return to_local(ts_utc).attr("isoformat")();
}

// A candidate passes when the IANA zone database loads a zone under exactly
// that key; any failure (unknown key, invalid key, unreadable file) fails it.
bool resolves(py::handle zone_info, py::handle name) {
    try {
        zone_info(name);
        return true;
    } catch (py::error_already_set&) {
        return false;
    }
}

std::string offset_label(py::handle local) {
    py::object offset = local.attr("utcoffset")();
    if (offset.is_none()) return "UTC";
    // Whole seconds, truncated toward zero.
    double total = offset.attr("total_seconds")().cast<double>();
    long long secs = static_cast<long long>(total);
    const char* sign = secs >= 0 ? "+" : "-";
    long long a = secs < 0 ? -secs : secs;
    char buf[48];
    std::snprintf(buf, sizeof buf, "%s%02lld:%02lld", sign, a / 3600, (a % 3600) / 60);
    return buf;
}

py::object local_zone_name(py::object ts_utc) {
    py::object zone_info = py::module_::import("zoneinfo").attr("ZoneInfo");

    // First TZ, returned unchanged when it names a zone.
    py::object tz = env_get("TZ");
    if (!tz.is_none() && truthy(tz) && resolves(zone_info, tz)) return tz;

    py::object path_cls = py::module_::import("pathlib").attr("Path");

    // Then the marker file. A file that cannot be read or decoded gives no text.
    py::object marker = py::str("");
    try {
        marker = path_cls(kMarkerFile).attr("read_text")(py::arg("encoding") = "utf-8").attr("strip")();
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OSError) && !e.matches(PyExc_UnicodeDecodeError)) throw;
        marker = py::str("");
    }
    if (truthy(marker) && resolves(zone_info, marker)) return marker;

    // Then the zone link: whatever follows the first "/zoneinfo/" of the
    // final target of /etc/localtime.
    try {
        std::string target = fspath(path_cls(kZoneLink).attr("resolve")());
        constexpr std::string_view kDir = "/zoneinfo/";
        if (auto at = target.find(kDir); at != std::string::npos) {
            py::str candidate(target.substr(at + kDir.size()));
            if (resolves(zone_info, candidate)) return std::move(candidate);
        }
    } catch (py::error_already_set&) {
    } catch (std::exception&) {
    }

    // Then the local abbreviation at the instant.
    if (ts_utc.is_none()) {
        py::module_ dt = py::module_::import("datetime");
        ts_utc = dt.attr("datetime").attr("now")(dt.attr("timezone").attr("utc"));
    }
    py::object local = to_local(ts_utc);
    py::object abbrev = local.attr("tzname")();
    if (!abbrev.is_none() && truthy(abbrev)) return abbrev;

    // Last the offset, without its seconds.
    return py::str(offset_label(local));
}

}  // namespace

void bind_local_time(py::module_& m) {
    // Names the module binds when it loads.
    py::module_ dt = py::module_::import("datetime");
    m.attr("re") = py::module_::import("re");
    m.attr("datetime") = dt.attr("datetime");
    m.attr("timezone") = dt.attr("timezone");
    m.attr("UTC") = dt.attr("timezone").attr("utc");
    m.attr("Path") = py::module_::import("pathlib").attr("Path");
    m.attr("Sdf") = py::module_::import("pxr.Sdf");
    m.attr("Usd") = py::module_::import("pxr.Usd");
    m.attr("UsdGeom") = py::module_::import("pxr.UsdGeom");

    m.def(
        "local_iso", [](py::object ts_utc) -> py::object { return local_iso(std::move(ts_utc)); },
        py::arg("ts_utc"),
        "The host's local wall-clock time of an instant in ISO 8601 with its UTC offset.");
    m.def(
        "local_zone_name",
        [](py::object ts_utc) -> py::object { return local_zone_name(std::move(ts_utc)); },
        py::arg("ts_utc") = py::none(),
        "Name of the host's time zone: TZ, /etc/timezone, /etc/localtime, abbreviation, offset.");
}

}  // namespace torvel::run_ledger
