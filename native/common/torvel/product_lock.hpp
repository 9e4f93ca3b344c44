// The product's advisory lock, shared by every module that writes into a
// product's own files (the product model's writers, the trajectory writer).
//
// One product, one lock: the lock file is the root file's resolved path
// (symbolic links followed, made absolute) plus ".lock", so writers that reach
// one product through a link and through its own name wait for each other.
//
// A writer of a product layer does, in this order:
//
//     auto lock = torvel::lock_product(root_file);   // 1. take the lock
//     torvel::reload_from_disk(layer);               // 2. for each layer it edits
//     ... edit the layer through its prim specs ...
//     torvel::save_layer(layer);                     // 3. <torvel/usd_save.hpp>
//     // the lock is released when `lock` goes out of scope
//
// Step 2 matters: a layer this process opened earlier may be older than the
// file, which another process may have rewritten meanwhile; saving the stale
// copy would undo that process's work.
#pragma once

#include <torvel/common.hpp>

#include <memory>
#include <string>

namespace torvel {

class ProductLock {
public:
    // Waits for the exclusive lock of the product whose root file is
    // `root_file` (a path object or text); waiting releases the GIL. The lock
    // file is created when missing and left in place afterwards.
    explicit ProductLock(pybind11::handle root_file);

    // "<root file, resolved>.lock".
    static std::string lock_path_for(pybind11::handle root_file);

private:
    FileLock lock_;
};

// The product lock, taken only when the root file exists: a missing product
// leaves no lock file behind (the USD library then reports the missing file).
// nullptr when there is no such file.
std::unique_ptr<ProductLock> lock_product(pybind11::handle root_file);

// Brings a layer held by this process back to what is on disk, dropping every
// in-memory edit. Forced: a file rewritten by another process within the file
// system's time-stamp granularity still counts as changed.
void reload_from_disk(pybind11::handle layer);

}  // namespace torvel
