// Folders of the home folder made for the account alone.
#pragma once

#include <pybind11/pybind11.h>

namespace torvel {

// Makes the folder `path` (a path object or text) with every missing parent,
// as `mkdir -p` does, and gives each folder that this call made the mode 0700
// whatever the process's umask, so that no other account may list, enter or
// write in it. Folders that exist already keep their modes; an existing
// folder is fine. Raises the interpreter's OSError (FileExistsError when
// something that is not a folder is in the way) naming the path that failed.
void make_private_folders(pybind11::handle path);

}  // namespace torvel
