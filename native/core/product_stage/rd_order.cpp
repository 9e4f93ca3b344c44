// The canonical order of a product's sublayers.
#include "product_stage.hpp"
#include "writer.hpp"

#include <array>
#include <map>
#include <set>
#include <vector>

namespace torvel::product_stage {

namespace {

constexpr std::array<const char*, 5> kCanonical = {"twin", "manufacturing", "prototype", "benchmark",
                                                   "design_intent"};

bool is_session(const std::string& entry) {
    return entry.find("/session/") != std::string::npos;
}

// The canonical list of `current`. Each named stem keeps its first path;
// another path with an already taken stem is kept among the unnamed layers,
// so no sublayer is ever dropped. A path listed more than once is written
// once (USD refuses a sublayer list that names one file twice).
std::vector<std::string> canonical(const std::vector<std::string>& current) {
    std::map<std::string, std::string> named;
    std::set<std::string> seen;
    std::vector<std::string> session;
    std::vector<std::string> unknown;
    for (const auto& entry : current) {
        if (!seen.insert(entry).second) continue;
        std::string stem = layer_name_of(entry);
        bool is_named = false;
        for (const char* s : kCanonical) is_named = is_named || stem == s;
        if (is_named && named.emplace(stem, entry).second) continue;
        (is_session(entry) ? session : unknown).push_back(entry);
    }
    std::vector<std::string> out;
    for (const char* s : kCanonical) {
        if (std::string_view(s) == "design_intent") continue;
        if (auto it = named.find(s); it != named.end()) out.push_back(it->second);
    }
    out.insert(out.end(), session.begin(), session.end());
    if (auto it = named.find("design_intent"); it != named.end()) out.push_back(it->second);
    out.insert(out.end(), unknown.begin(), unknown.end());
    return out;
}

std::vector<std::string> sublayers_of(py::handle layer) {
    std::vector<std::string> out;
    for (py::handle entry : layer.attr("subLayerPaths")) out.push_back(utf8(entry));
    return out;
}

py::list to_list(const std::vector<std::string>& entries) {
    py::list out;
    for (const auto& e : entries) out.append(py::str(e));
    return out;
}

}  // namespace

py::tuple canonical_order_constant() {
    py::tuple t(kCanonical.size());
    for (size_t i = 0; i < kCanonical.size(); ++i) t[i] = py::str(kCanonical[i]);
    return t;
}

bool ensure_canonical_layer_order(py::handle usda_path) {
    py::object path = make_path(usda_path);
    if (!truthy(path.attr("is_file")())) return false;
    py::str text(path);
    py::object layer = sdf().attr("Layer").attr("FindOrOpen")(text);
    if (!truthy(layer)) return false;

    // A first look without the lock: a product already in order is left alone.
    std::vector<std::string> current = sublayers_of(layer);
    if (current.empty() || canonical(current) == current) return false;

    // Rewrite under the product lock, from the file as it is now on disk.
    ProductLock lock(path);
    reload_from_disk(layer);
    current = sublayers_of(layer);
    if (current.empty()) return false;
    std::vector<std::string> wanted = canonical(current);
    if (wanted == current) return false;

    // A save that fails, reported or raised, leaves the copy in memory as the
    // file is, so no later save of this layer writes the unsaved order.
    layer.attr("subLayerPaths") = to_list(wanted);
    if (!save_or_reload(layer)) return false;
    log(kModule, "info", "Reordered sublayers of %s: %s", path.attr("name"), to_list(wanted));
    return true;
}

}  // namespace torvel::product_stage
