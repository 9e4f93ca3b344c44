// Saving a USD layer so that a failed save never empties or cuts its file.
//
// Sdf.Layer.Save rewrites the layer's file in place: when the write fails part
// way (a full disk, a quota) the file is left empty or cut short, and a writer
// that then reloads the layer to roll back reads that broken file. Every save
// of a USD layer goes through save_layer() below, which keeps the previous
// file until the new one is whole:
//
//   1. The file's bytes are copied to a unique hidden sibling
//      (".<name>.<random>.prev", beside the file that links lead to), with the
//      file's permission bits, flushed and synced. When even that copy cannot
//      be made, Save is not called: the save is refused and nothing changes.
//   2. The layer's own Save is called (looked up on the layer object, so a
//      Save replaced on the class is the one that runs).
//   3. When Save answers false or raises, the copy is moved back over the file
//      in one atomic rename and the layer is reloaded from it. A file that did
//      not exist before the save, or that the caller has just created for this
//      save (`fresh`), is removed instead.
//   4. When Save succeeds, the copy is removed.
//
// No copy is left beside the file after any outcome. Release files, which
// are published whole and exclusively, do not go through here.
#pragma once

#include <torvel/common.hpp>

namespace torvel {

enum class SaveOutcome {
    saved,    // Save succeeded
    failed,   // Save answered false; the file is as it was, the layer reloaded
    refused,  // no copy of the file could be made; Save was not called
};

// Saves `layer` (an Sdf.Layer) as described above.
//
// `fresh`: the caller created the layer's file for this save (Sdf.Layer.CreateNew
// writes a stub at once); a failed save then removes the file rather than
// putting the stub back.
//
// A Save that raises: the file is put back (or removed) and the layer reloaded
// before the same error goes on to the caller. After `failed` and `refused`
// the layer in memory matches the file on disk again, so no unsaved edit is
// left for a later save (a removed fresh file leaves the layer as it was).
SaveOutcome save_layer(pybind11::handle layer, bool fresh = false);

// save_layer(...) == SaveOutcome::saved.
inline bool save_layer_ok(pybind11::handle layer, bool fresh = false) {
    return save_layer(layer, fresh) == SaveOutcome::saved;
}

}  // namespace torvel
