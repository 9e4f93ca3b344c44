/*
 * Appends ".lock" to the root file's whole path text, extension included, so shop.usda is guarded
 * by shop.usda.lock.
 */
#include "lock.hpp"

namespace torvel::product_stage {

std::string ProductLock::lock_path_for(pybind11::handle root_file) {
    return fspath(root_file) + ".lock";
}

ProductLock::ProductLock(pybind11::handle root_file)
    : lock_(std::make_unique<FileLock>(lock_path_for(root_file))) {}

}  // namespace torvel::product_stage
