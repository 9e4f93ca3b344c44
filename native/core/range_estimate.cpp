// Driving-range competitiveness: a steady-state highway range estimate of an
// electric vehicle at a given drag coefficient, set against the benchmarked
// competitors that the product's USD file carries.
//
// Values taken "as stored" from the product spec keep the
// interpreter's arithmetic (an int mass stays an int in the report) and every
// rounding is the interpreter's round(). The stage is opened afresh on every
// call and nothing is kept.
#include <torvel/common.hpp>
#include <torvel/pyobj.hpp>

#include <cmath>
#include <string>
#include <utility>
#include <vector>

namespace py = pybind11;
using namespace torvel;

namespace {

constexpr const char* kModule = "torvel_platform.core.range_estimate";

constexpr const char* kMajorPenalty = "significantly above segment \u2014 major range penalty vs competitors";
constexpr const char* kAboveAverage = "above segment average \u2014 moderate range disadvantage";
constexpr const char* kCompetitive = "competitive within segment";

// ---------------------------------------------------------------- small helpers

// The module constants are read where the model uses them.
double constant(const char* name) { return as_double(state_get(kModule, name)); }

// round(value, digits) through the interpreter.
py::object rounded(py::handle value, int digits) {
    static py::object* round = new py::object(builtin("round"));
    return (*round)(value, digits);
}

py::object number_op(PyObject* result) {
    if (result == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(result);
}
py::object mul(py::handle a, py::handle b) { return number_op(PyNumber_Multiply(a.ptr(), b.ptr())); }
py::object sub(py::handle a, py::handle b) { return number_op(PyNumber_Subtract(a.ptr(), b.ptr())); }

[[noreturn]] void raise_zero_division() {
    PyErr_SetString(PyExc_ZeroDivisionError, "float division by zero");
    throw py::error_already_set();
}

bool attribute_has_value(py::handle attr) {
    return truthy(attr.attr("IsValid")()) && truthy(attr.attr("HasValue")());
}

// A competitor's value as stored when it tests true, else the integer 0.
py::object stored_or_zero(py::handle prim, const char* name) {
    py::object attr = prim.attr("GetAttribute")(py::str(name));
    if (attribute_has_value(attr)) {
        py::object value = attr.attr("Get")();
        if (truthy(value)) return value;
    }
    return py::int_(0);
}

// True when `value` converts to a double that is NaN. Values that do not
// convert are left to the arithmetic that uses them.
bool is_nan_number(py::handle value) {
    double d = PyFloat_AsDouble(value.ptr());
    if (d == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        return false;
    }
    return std::isnan(d);
}

// A product input that converts to a double must be finite: NaN or an
// infinity would give a meaningless range and verdict.
void require_finite(py::handle value, const char* name) {
    double d = PyFloat_AsDouble(value.ptr());
    if (d == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        return;
    }
    if (!std::isfinite(d))
        throw py::value_error(std::string("Range model input '") + name + "' is not a finite number: " +
                              repr_of(value));
}

// ---------------------------------------------------------------- model pieces

py::float_ read_double(py::object prim, py::object name, py::object fallback) {
    require_str(name, "name");
    double fb = as_double(fallback);
    py::object attr = prim.attr("GetAttribute")(name);
    if (attribute_has_value(attr)) {
        py::object value = attr.attr("Get")();
        if (!value.is_none()) {
            PyObject* out = PyNumber_Float(value.ptr());
            if (out == nullptr) throw py::error_already_set();
            return py::reinterpret_steal<py::float_>(out);
        }
    }
    return py::float_(fb);
}

py::str segment_verdict(py::object cda) {
    double value = as_double(cda);
    if (value > constant("_SEGMENT_CDA_MAJOR")) return py::str(kMajorPenalty);
    if (value > constant("_SEGMENT_CDA_AVERAGE")) return py::str(kAboveAverage);
    return py::str(kCompetitive);
}

// The conditions of one call that every estimate shares.
struct Conditions {
    double air_density;
    double speed;
    double efficiency;
    double aux_power;
    double gravity;
};

py::object estimate(const Conditions& c, double cda, double m, double crr, double batt) {
    double aero_force = ((0.5 * c.air_density) * cda) * (c.speed * c.speed);
    double rolling_force = (crr * m) * c.gravity;
    double total_force = aero_force + rolling_force;
    double divisor = c.efficiency * 1000;
    if (divisor == 0.0) raise_zero_division();
    double power_kw = ((total_force * c.speed) / divisor) + c.aux_power;
    double per_km = c.speed * 3.6;
    if (per_km == 0.0) raise_zero_division();
    double consumption_kwh_per_km = power_kw / per_km;
    if (consumption_kwh_per_km > 0) return py::float_(batt / consumption_kwh_per_km);
    return py::int_(0);
}

// The estimator of one call, as an object of its own: the product's rolling
// resistance and battery are its defaults, the call's conditions are fixed in it.
py::cpp_function make_estimator(const Conditions& c, double crr, double batt) {
    return py::cpp_function(
        [c](py::object cda, py::object m, py::object crr_, py::object batt_) {
            return estimate(c, as_double(cda), as_double(m), as_double(crr_), as_double(batt_));
        },
        py::name("_est_range_km"), py::arg("cda"), py::arg("m"), py::arg("crr_") = py::float_(crr),
        py::arg("batt") = py::float_(batt), "Highway range in km of one vehicle (0 when it would draw no power).");
}

py::dict range_competitiveness(py::object vehicle, py::object usd_path, py::object cd) {
    require_dict(vehicle, "vehicle");
    py::float_ cd_value(as_double(cd));
    py::dict spec = py::reinterpret_borrow<py::dict>(vehicle);

    // Required keys, before the file is touched.
    std::vector<std::string> missing;
    for (const char* key : {"mass", "frontal_area", "target_cd"}) {
        if (!spec.contains(key) || !truthy(spec[key])) missing.emplace_back(key);
    }
    if (!missing.empty()) {
        std::string names;
        for (size_t i = 0; i < missing.size(); ++i) names += (i ? ", " : "") + missing[i];
        throw py::value_error("Product missing required parameters for the range model: " + names +
                              " \u2014 set them with set-param (e.g. set-param mass=1800 frontal_area=2.2)");
    }
    py::object mass = spec["mass"];
    py::object frontal_area = spec["frontal_area"];
    py::object target_cd = spec["target_cd"];
    require_finite(cd_value, "cd");
    require_finite(mass, "mass");
    require_finite(frontal_area, "frontal_area");
    require_finite(target_cd, "target_cd");

    // The product's CdA, in the interpreter's arithmetic.
    py::object cda = mul(cd_value, frontal_area);

    // The stage, opened afresh.
    py::object Usd = py::module_::import("pxr.Usd");
    py::object stage = Usd.attr("Stage").attr("Open")(py::str(usd_path));
    py::object prim = stage.attr("GetDefaultPrim")();

    // The product's parameters; the namespaced attribute wins over the legacy one.
    py::float_ legacy_crr = read_double(prim, py::str("rollingResistance"), py::float_(0.009));
    py::float_ crr = read_double(prim, py::str("torvel:product:rolling_resistance"), legacy_crr);
    py::float_ legacy_batt = read_double(prim, py::str("batteryCapacity"), py::float_(100.0));
    py::float_ battery = read_double(prim, py::str("torvel:product:battery_capacity_kwh"), legacy_batt);
    py::float_ air_density =
        read_double(prim, py::str("torvel:product:air_density_kgm3"), state_get(kModule, "_DEFAULT_AIR_DENSITY"));
    py::float_ speed = read_double(prim, py::str("torvel:product:highway_speed_mps"),
                                   state_get(kModule, "_DEFAULT_HIGHWAY_SPEED_MPS"));
    py::float_ efficiency = read_double(prim, py::str("torvel:product:drivetrain_efficiency"),
                                        state_get(kModule, "_DEFAULT_DRIVETRAIN_EFFICIENCY"));
    py::float_ aux_power =
        read_double(prim, py::str("torvel:product:auxiliary_power_kw"), state_get(kModule, "_DEFAULT_AUX_POWER_KW"));

    // The estimator of this call.
    Conditions conditions{air_density.cast<double>(), speed.cast<double>(), efficiency.cast<double>(),
                          aux_power.cast<double>(), constant("_GRAVITY")};
    py::cpp_function est_range_km = make_estimator(conditions, crr.cast<double>(), battery.cast<double>());

    // The product's range.
    py::object range_km = est_range_km(cda, mass);

    // Competitors, in the order the stage lists them.
    py::list competitors;
    py::object group = stage.attr("GetPrimAtPath")(prim.attr("GetPath")().attr("AppendChild")(py::str("Competitors")));
    if (truthy(group.attr("IsValid")())) {
        for (py::handle child : group.attr("GetChildren")()) {
            py::object name_attr = child.attr("GetAttribute")(py::str("torvel:product:name"));
            py::object name = truthy(name_attr.attr("IsValid")()) ? name_attr.attr("Get")() : child.attr("GetName")();
            py::object c_cd = stored_or_zero(child, "torvel:current:cd");
            py::object c_area = stored_or_zero(child, "torvel:product:reference_area_m2");
            py::object c_mass = stored_or_zero(child, "torvel:product:mass");
            py::float_ c_crr = read_double(py::reinterpret_borrow<py::object>(child),
                                           py::str("torvel:product:rolling_resistance"), py::float_(0.01));
            py::float_ c_batt = read_double(py::reinterpret_borrow<py::object>(child),
                                            py::str("torvel:product:battery_capacity_kwh"), py::float_(100.0));
            // A competitor without drag coefficient, reference area or mass
            // (or with one that is NaN) cannot be estimated: it is left out.
            if (!truthy(c_cd) || !truthy(c_area) || !truthy(c_mass)) continue;
            if (is_nan_number(c_cd) || is_nan_number(c_area) || is_nan_number(c_mass)) continue;
            py::object c_cda = mul(c_cd, c_area);
            py::object c_range = est_range_km(c_cda, c_mass, c_crr, c_batt);
            py::dict entry;
            entry["name"] = name;
            entry["cd"] = c_cd;
            entry["cda"] = rounded(c_cda, 3);
            entry["range_km"] = rounded(c_range, 1);
            entry["delta_km"] = rounded(sub(range_km, c_range), 1);
            competitors.append(entry);
        }
    }

    // The report.
    py::object product = spec.attr("get")(py::str("name"));
    if (product.is_none() || !truthy(product)) product = prim.attr("GetName")();

    py::dict report;
    report["product"] = product;
    report["cd"] = cd_value;
    report["cda"] = rounded(cda, 3);
    report["range_km"] = rounded(range_km, 1);
    report["battery_kwh"] = battery;
    report["crr"] = crr;
    report["aux_power_kw"] = aux_power;
    report["highway_speed_kmh"] = rounded(py::float_(speed.cast<double>() * 3.6), 1);
    report["segment_verdict"] = segment_verdict(cda);
    report["mass_kg"] = mass;
    report["frontal_area"] = frontal_area;
    report["competitors"] = competitors;
    py::object lower_cda = sub(cda, mul(py::float_(0.01), frontal_area));
    report["sensitivity_per_0_01_cd"] = rounded(sub(est_range_km(lower_cda, mass), range_km), 1);
    report["range_at_target_cd"] = rounded(est_range_km(mul(target_cd, frontal_area), mass), 1);
    report["target_cd"] = target_cd;
    return report;
}

}  // namespace

PYBIND11_MODULE(range_estimate, m) {
    m.doc() = "Driving-range competitiveness of a product against its benchmarked competitors.";

    m.def("range_competitiveness", &range_competitiveness, py::arg("vehicle"), py::arg("usd_path"), py::arg("cd"),
          "The product's highway range at drag coefficient `cd` against the competitors in its USD file.");
    m.def("_read_double", &read_double, py::arg("prim"), py::arg("name"), py::arg("fallback"),
          "An attribute's value as a float, else the fallback.");
    m.def("_segment_verdict", &segment_verdict, py::arg("cda"), "The segment verdict text for one CdA in m\u00b2.");

    m.attr("_GRAVITY") = py::float_(9.81);
    m.attr("_DEFAULT_AIR_DENSITY") = py::float_(1.225);
    m.attr("_DEFAULT_HIGHWAY_SPEED_MPS") = py::float_(33.33);
    m.attr("_DEFAULT_DRIVETRAIN_EFFICIENCY") = py::float_(0.85);
    m.attr("_DEFAULT_AUX_POWER_KW") = py::float_(0.7);
    m.attr("_SEGMENT_CDA_MAJOR") = py::float_(0.9);
    m.attr("_SEGMENT_CDA_AVERAGE") = py::float_(0.85);
}
