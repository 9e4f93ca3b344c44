// The product's advisory lock: every writer of a product layer holds it around
// open -> edit -> save, so that two processes never lose each other's changes.
#pragma once

#include <torvel/common.hpp>

#include <memory>
#include <string>

namespace torvel::product_stage {

class ProductLock {
public:
    // `root_file`: the product's root USD file (path object or text). The lock
    // file is "<root file>.lock" beside it.
    explicit ProductLock(pybind11::handle root_file);
    static std::string lock_path_for(pybind11::handle root_file);

private:
    std::unique_ptr<FileLock> lock_;
};

}  // namespace torvel::product_stage
