// Gateway settings record: every setting of the local gateway in one validated
// pydantic model whose fields default from TORVEL_ environment variables.
#include <torvel/common.hpp>
#include <torvel/pyobj.hpp>

namespace py = pybind11;
using namespace torvel;

namespace {

// Builds a pydantic model class at run time and publishes it in a Python module, together with a
// cached function that returns one instance of it. Each field has a default factory that reads the
// environment, so values are looked up when a record is built, not when the class is. The home
// folder, the two resolver functions and the class itself are looked up by name in the module
// while a record is being built, so they must be set there before the first one. After that,
// callers of the cached function share one record, and later changes to the environment do not
// reach it.
constexpr const char* kModule = "torvel_platform.core.gateway_config";

// Only None selects the fallback; any other value that env_get gives is passed on as it is.
py::object env_or(const char* name, const char* fallback) {
    py::object v = env_get(name);
    return v.is_none() ? py::str(fallback) : v;
}

py::object path_cls() { return py::module_::import("pathlib").attr("Path"); }

py::object home_text_joined(const char* leaf) {
    py::object home = state_get(kModule, "TORVEL_HOME");
    return py::module_::import("os").attr("path").attr("join")(py::str(home), leaf);
}

// The first setting that is present and not empty wins. With TORVEL_PRODUCTS_DIR unset and
// TORVEL_ROOT=/srv/a the result is /srv/a/products; with neither set, it is products under the
// current folder, which is made absolute at that moment.
py::object resolve_products_dir() {
    py::object products = env_get("TORVEL_PRODUCTS_DIR");
    if (!products.is_none() && truthy(products)) return path_cls()(products);
    py::object root = env_get("TORVEL_ROOT");
    if (!root.is_none() && truthy(root)) return path_join(path_cls()(root), "products");
    return path_join(path_cls().attr("cwd")().attr("resolve")(), "products");
}

// The environment goes before the stored setting, and either is trimmed and lowercased: " Keep "
// becomes "keep". A stored value that is missing, empty or blank gives "auto".
py::object resolve_target_refresh() {
    py::object env = env_get("TORVEL_TARGET_REFRESH");
    if (!env.is_none() && truthy(env)) return env.attr("strip")().attr("lower")();
    py::object value = import_attr("torvel_platform.core.config", "get_config_value")("target_refresh", "");
    py::str text = truthy(value) ? py::str(value) : py::str("");
    py::object policy = text.attr("strip")().attr("lower")();
    if (!truthy(policy)) return py::str("auto");
    return policy;
}

// Default factories: each reads its variable when the record is built.
py::object int_from_env(const char* name, const char* fallback) {
    // Python's int() does the parsing: surrounding spaces are accepted, while text such as "8.5"
    // raises ValueError as the record is built.
    return builtin("int")(env_or(name, fallback));
}

py::object build_model_class() {
    py::module_ pydantic = py::module_::import("pydantic");
    py::object Field = pydantic.attr("Field");
    py::object BaseModel = pydantic.attr("BaseModel");
    py::object Path = path_cls();

    py::dict annotations;
    py::dict ns;
    auto field = [&](const char* name, py::object type, py::cpp_function factory, const char* description,
                     py::dict bounds) {
        annotations[name] = type;
        // This is the same dict as the caller's, not a copy, so the entries below are written into
        // it. Give each field a dict of its own.
        py::dict kw = bounds;
        kw["default_factory"] = factory;
        kw["description"] = description;
        ns[name] = Field(**kw);
    };
    auto no_bounds = [] { return py::dict(); };
    auto ge = [](py::object v) {
        py::dict d;
        d["ge"] = v;
        return d;
    };

    field("port", builtin("int"), py::cpp_function([]() -> py::object { return int_from_env("TORVEL_GATEWAY_PORT", "8100"); }),
          "MCP Gateway HTTP port", no_bounds());
    field("host", builtin("str"), py::cpp_function([]() -> py::object { return env_or("TORVEL_GATEWAY_HOST", "127.0.0.1"); }),
          "MCP Gateway bind address", no_bounds());
    field("log_dir", Path, py::cpp_function([]() -> py::object {
              py::object v = env_get("TORVEL_LOG_DIR");
              // The factory makes the Path itself, as pydantic does not validate defaults unless
              // told to.
              return path_cls()(v.is_none() ? home_text_joined("logs") : v);
          }),
          "Gateway and dispatch log directory", no_bounds());
    field("work_root", Path, py::cpp_function([]() -> py::object {
              py::object v = env_get("TORVEL_WORK_ROOT");
              return path_cls()(v.is_none() ? home_text_joined("work") : v);
          }),
          "Per-product solver work directories (mesh caches, field output)", no_bounds());
    // Looked up in the module at each build, so a function rebound there is the one that runs.
    field("products_dir", Path, py::cpp_function([]() -> py::object { return state_get(kModule, "_resolve_products_dir")(); }),
          "Product USD directory (products/{name}/{name}.usda)", no_bounds());
    field("stall_timeout", builtin("int"),
          py::cpp_function([]() -> py::object { return int_from_env("TORVEL_STALL_TIMEOUT", "600"); }),
          "Seconds with no solver output before checking CPU usage", ge(py::int_(1)));
    {
        py::dict bounds;
        bounds["ge"] = py::float_(0.0);
        bounds["le"] = py::float_(100.0);
        field("cpu_idle_threshold", builtin("float"),
              py::cpp_function([]() -> py::object { return builtin("float")(env_or("TORVEL_CPU_IDLE_THRESHOLD", "1.0")); }),
              "CPU % below which a stalled solver is killed", bounds);
    }
    field("max_run_seconds", builtin("int"),
          py::cpp_function([]() -> py::object { return int_from_env("TORVEL_MAX_RUN_SECONDS", "43200"); }),
          "Absolute ceiling on a single solver run. A run that exceeds it always ends as a typed timeout "
          "rather than hanging until the MCP read ceiling (12 h default; raise for genuinely long solves)",
          ge(py::int_(1)));
    field("circuit_breaker_failure_threshold", builtin("int"),
          py::cpp_function([]() -> py::object { return int_from_env("TORVEL_CIRCUIT_BREAKER_FAILURES", "3"); }),
          "Consecutive solver failures before the circuit opens", ge(py::int_(1)));
    field("circuit_breaker_reset_seconds", builtin("int"),
          py::cpp_function([]() -> py::object { return int_from_env("TORVEL_CIRCUIT_BREAKER_RESET_S", "300"); }),
          "Seconds to wait before probing a tripped solver", ge(py::int_(1)));
    field("target_refresh", builtin("str"),
          py::cpp_function([]() -> py::object { return state_get(kModule, "_resolve_target_refresh")(); }),
          "How derived design-intent targets react to a new solver image: auto (refresh on image change), "
          "keep (never refresh), ask (prompt on image change)",
          no_bounds());

    // These have no annotation, so pydantic does not take them for fields. Without a setter they
    // are read-only, and each access derives the path from log_dir.
    py::object property = builtin("property");
    ns["gateway_log"] = property(
        py::cpp_function([](py::object self) -> py::object { return path_join(self.attr("log_dir"), "gateway.log"); }),
        py::none(), py::none(), "Path to the gateway process log.");
    ns["dispatch_log"] = property(
        py::cpp_function([](py::object self) -> py::object { return path_join(self.attr("log_dir"), "dispatch.jsonl"); }),
        py::none(), py::none(), "Path to the structured dispatch log (JSONL).");

    // Must be in the namespace before the metaclass is called, since pydantic collects the fields
    // from it.
    ns["__annotations__"] = annotations;
    ns["__module__"] = kModule;
    ns["__qualname__"] = "GatewayConfig";
    ns["__doc__"] = "Gateway configuration \u2014 all paths and thresholds in one place.";

    // Calling the metaclass of BaseModel does what a class statement would: it runs pydantic's
    // field collection on the namespace.
    py::object metaclass = py::reinterpret_borrow<py::object>(py::type::handle_of(BaseModel));
    return metaclass(py::str("GatewayConfig"), py::make_tuple(BaseModel), ns);
}

// Passes no arguments, so every field takes its value from its factory.
py::object build_record() { return state_get(kModule, "GatewayConfig")(); }

}  // namespace

PYBIND11_MODULE(gateway_config, m) {
    m.doc() = "Gateway settings record read from the environment.";
    // Fixed when the module loads, as every reader of the home folder does.
    m.attr("TORVEL_HOME") = import_attr("torvel_platform.core.paths", "TORVEL_HOME");

    m.def("_resolve_products_dir", &resolve_products_dir, "Default of GatewayConfig.products_dir.");
    m.def("_resolve_target_refresh", &resolve_target_refresh, "Default of GatewayConfig.target_refresh.");
    m.attr("GatewayConfig") = build_model_class();

    py::cpp_function builder(&build_record, py::name("gateway_config"),
                             py::doc("The process-wide gateway settings record (cached)."));
    // The builder takes no arguments, so the cache holds at most one entry, whatever maxsize says.
    // An exception is not cached: a build that fails on a bad variable is tried again at the next
    // call. cache_clear() makes the next call read the environment afresh.
    py::object cached = py::module_::import("functools").attr("lru_cache")(py::arg("maxsize") = 128)(builder);
    m.attr("gateway_config") = cached;
}
