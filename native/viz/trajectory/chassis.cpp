// The chassis sublayer of a product: chassis_geometry.usda beside the root
// file, rebuilt from nothing on every call, with the Chassis prim that a
// replay moves, its Geometry child placed by the authored offsets and holding
// the reference to the body mesh (on a typeless child, so that the mesh
// composes as a Mesh), and an empty Wheels prim; and its one entry in the
// root layer's sublayer list.
//
// The root's list is changed under the product's advisory lock, from the file
// as it is on disk, and both layers are saved through the shared save helper,
// so that a failed save leaves every file as it was and is reported as such.
#include "trajectory.hpp"

#include <torvel/product_lock.hpp>
#include <torvel/usd_save.hpp>

#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

namespace torvel::trajectory {

namespace {

constexpr const char* kSublayerName = "chassis_geometry.usda";
constexpr const char* kSublayerEntry = "./chassis_geometry.usda";

py::dict skipped(const std::string& reason) {
    py::dict out;
    out["status"] = "skipped";
    out["reason"] = py::str(reason);
    return out;
}

// A decline once the alignment values are known.
py::dict skipped_with_yaw(const std::string& reason, py::handle yaw_deg) {
    py::dict out = skipped(reason);
    out["chassis_path"] = py::none();
    out["geometry_path"] = py::none();
    out["usdc"] = py::none();
    out["yaw_deg"] = yaw_deg;
    return out;
}

// The asset path of `mesh` as the sublayer references it: relative to the
// sublayer's folder, with "./" in front unless it already starts with "." or
// is absolute.
py::str reference_asset_path(py::handle mesh, py::handle sublayer_folder) {
    py::object relpath = import_attr("os.path", "relpath");
    py::object isabs = import_attr("os.path", "isabs");
    py::str rel = relpath(py::str(mesh), py::str(sublayer_folder));
    if (truthy(rel.attr("startswith")(".")) || truthy(isabs(rel))) return rel;
    return py::str("./" + utf8(rel));
}

bool lists_entry(py::handle root_layer) {
    py::list entries(root_layer.attr("subLayerPaths"));
    for (py::handle entry : entries)
        if (PyUnicode_Check(entry.ptr()) && utf8(entry) == kSublayerEntry) return true;
    return false;
}

// Brings the sublayer back to what is on disk after a failure: a file this
// call created is removed again (and the layer emptied in memory), an existing
// one is reloaded. Errors of this clean-up give way to the original failure.
void roll_back_sublayer(py::handle layer, bool fresh, const std::string& file) {
    try {
        if (fresh) {
            {
                py::gil_scoped_release release;
                ::unlink(file.c_str());
            }
            layer.attr("Clear")();
        } else {
            reload_from_disk(layer);
        }
    } catch (py::error_already_set&) {
    }
}

void roll_back_root(py::handle root_layer) {
    try {
        reload_from_disk(root_layer);
    } catch (py::error_already_set&) {
    }
}

[[noreturn]] void save_failed(const std::string& file, const char* consequence) {
    throw std::runtime_error("Could not save layer " + file + "; " + consequence);
}

struct Written {
    std::string chassis_path;
    std::string geometry_path;
    std::string wheels_path;
    py::object x, y, z;
    std::vector<std::pair<py::object, py::object>> meshes;  // (patch name, mesh file)
};

// The sublayer's content, authored through a stage on it: the product prim,
// Chassis and its Geometry (with the static placement), Wheels, and one
// referencing prim per body mesh.
void author_sublayer(py::handle layer, const std::string& prim_path, const Written& w,
                     py::handle sublayer_folder) {
    py::object usd = module_attr("Usd");
    py::object xform = module_attr("UsdGeom").attr("Xform");
    py::object gf = module_attr("Gf");

    py::object stage = usd.attr("Stage").attr("Open")(layer);
    xform.attr("Define")(stage, py::str(prim_path));
    xform.attr("Define")(stage, py::str(w.chassis_path));
    py::object geometry = xform.attr("Define")(stage, py::str(w.geometry_path));

    // The static placement sits on Geometry, so Chassis stays free for the
    // motion; the yaw is reported, never applied.
    py::float_ threshold(1e-9);
    bool place = false;
    for (const py::object* v : {&w.x, &w.y, &w.z}) {
        py::object magnitude = py::reinterpret_steal<py::object>(PyNumber_Absolute(v->ptr()));
        if (!magnitude) throw py::error_already_set();
        if (magnitude > threshold) {
            place = true;
            break;
        }
    }
    if (place) {
        py::dict kwargs;
        kwargs["opSuffix"] = "bodyAlign";
        py::object op = geometry.attr("AddTranslateOp")(**kwargs);
        op.attr("Set")(gf.attr("Vec3d")(to_float(w.x), to_float(w.y), to_float(w.z)));
    }

    xform.attr("Define")(stage, py::str(w.wheels_path));

    // The referencing prim is a typeless def: a type of its own would be
    // stronger than the referenced Mesh, and the body would not draw as one.
    for (const auto& [name, mesh] : w.meshes) {
        std::string ref_path = w.geometry_path + "/" + text_of(name);
        stage.attr("DefinePrim")(py::str(ref_path));
        py::object prim = stage.attr("GetPrimAtPath")(py::str(ref_path));
        py::dict kwargs;
        kwargs["assetPath"] = reference_asset_path(mesh, sublayer_folder);
        prim.attr("GetReferences")().attr("AddReference")(**kwargs);
    }
}

}  // namespace

py::object ensure_chassis_prim(py::object usda_path) {
    py::object root = module_attr("Path")(usda_path).attr("resolve")();
    const std::string root_text = text_of(root);

    py::object stage = module_attr("Usd").attr("Stage").attr("Open")(py::str(root_text));
    if (!truthy(stage)) return skipped("cannot open " + root_text);
    py::object prim = valid_default_prim(stage);
    if (prim.is_none()) return skipped("no default prim");

    Written w;
    const std::string prim_path = text_of(prim.attr("GetPath")());
    w.chassis_path = prim_path + "/Chassis";
    w.geometry_path = w.chassis_path + "/Geometry";
    w.wheels_path = prim_path + "/Wheels";

    py::object yaw_deg = module_attr("_get_geometry_yaw_deg")(stage);
    w.z = module_attr("_get_geometry_z_offset_m")(stage);
    std::tie(w.x, w.y) = unpack_pair(module_attr("_get_body_xy_offset_m")(stage));

    py::object patches = module_attr("_resolve_patch_stls")(stage, root);
    if (!truthy(patches)) return skipped_with_yaw("no STLs resolvable from USD geometry attributes", yaw_deg);

    // Every mesh must already lie beside its STL; the converter that would
    // make a missing one refuses, before anything is written.
    std::vector<py::object> pairs;
    for (py::handle item : patches) pairs.push_back(py::reinterpret_borrow<py::object>(item));
    for (const py::object& item : pairs) {
        auto [name, stl] = unpack_pair(item);
        py::object mesh = stl.attr("with_suffix")(".usdc");
        if (!truthy(mesh.attr("exists")())) module_attr("_get_converter")();
        w.meshes.emplace_back(name, mesh);
    }
    if (w.meshes.empty()) return skipped_with_yaw("no STLs resolvable from USD geometry attributes", yaw_deg);

    py::object folder = root.attr("parent");
    py::object sublayer = path_join(folder, kSublayerName);
    const std::string sublayer_text = text_of(sublayer);

    // From here to the root's save the product is locked, and the root is
    // what is on disk now: another process's change to its list is kept.
    auto lock = lock_product(root);
    py::object root_layer = stage.attr("GetRootLayer")();
    reload_from_disk(root_layer);

    const bool existed = truthy(sublayer.attr("exists")());
    py::object sdf_layer = module_attr("Sdf").attr("Layer");
    // The layer this process holds for the file, if any, is the one emptied
    // and refilled: the product stage holds it when the root lists the entry.
    // That holds for a file that is gone as well (a failed first save removes
    // it while a caller may still hold the layer); with neither a file nor a
    // held layer the find-or-open gives None and the file is created.
    py::object layer = sdf_layer.attr("FindOrOpen")(py::str(sublayer_text));
    if (truthy(layer)) layer.attr("Clear")();
    else layer = py::none();
    if (layer.is_none()) {
        layer = sdf_layer.attr("CreateNew")(py::str(sublayer_text));
        if (!truthy(layer)) return skipped_with_yaw("cannot create sublayer " + sublayer_text, yaw_deg);
    }
    // A file this call makes is removed again when the call fails.
    const bool fresh = !existed;

    try {
        author_sublayer(layer, prim_path, w, folder);
        if (save_layer(layer, fresh) != SaveOutcome::saved)
            save_failed(sublayer_text, "the root layer was not changed");
    } catch (...) {
        roll_back_sublayer(layer, fresh, sublayer_text);
        throw;
    }

    // A new entry goes last, where the product's canonical order keeps a
    // sublayer of its name; an entry already listed stays where it stands.
    try {
        if (!lists_entry(root_layer)) {
            py::object entries = root_layer.attr("subLayerPaths");
            entries.attr("insert")(py::len(entries), kSublayerEntry);
        }
        if (save_layer(root_layer) != SaveOutcome::saved)
            save_failed(root_text, "its sublayer list is as it was");
    } catch (...) {
        roll_back_root(root_layer);
        throw;
    }

    py::dict out;
    out["status"] = existed ? "rewritten" : "created";
    py::object first_mesh = w.meshes.front().second;
    out["reason"] = py::str("wrote " + text_of(sublayer.attr("name")) + " with /Chassis/Geometry referencing " +
                            text_of(first_mesh.attr("name")) + " (yaw=" + text_of(yaw_deg) +
                            " deg, z_offset=" + text_of(w.z) + " m)");
    out["chassis_path"] = py::str(w.chassis_path);
    out["geometry_path"] = py::str(w.geometry_path);
    out["usdc"] = py::str(first_mesh);
    out["yaw_deg"] = yaw_deg;
    out["z_offset_m"] = w.z;
    return out;
}

}  // namespace torvel::trajectory
