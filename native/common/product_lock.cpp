#include "torvel/product_lock.hpp"

namespace torvel {

namespace py = pybind11;

std::string ProductLock::lock_path_for(py::handle root_file) {
    // os.path.realpath follows every link of the path and makes it absolute;
    // it also answers for a path that does not exist (yet).
    py::object resolved = import_attr("os.path", "realpath")(fspath(root_file));
    return fspath(resolved) + ".lock";
}

ProductLock::ProductLock(py::handle root_file) : lock_(lock_path_for(root_file)) {}

std::unique_ptr<ProductLock> lock_product(py::handle root_file) {
    py::object path = make_path(root_file);
    if (!truthy(path.attr("is_file")())) return nullptr;
    return std::make_unique<ProductLock>(path);
}

void reload_from_disk(py::handle layer) { layer.attr("Reload")(true); }

}  // namespace torvel
