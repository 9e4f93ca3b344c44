// Publishing a new file whole, never over an existing one.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace torvel {

enum class Published {
    done,    // the file is there with the whole text, made by this call
    exists,  // a file of that name was there first; it is left as it is
    failed,  // nothing was published (see the error number)
};

struct PublishResult {
    Published outcome;
    int err;  // the errno of the failure when `failed`, else 0
};

// Publishes `text` under the path `target` unless something of that name
// exists. The text is written to a temporary sibling named
// "<tmp_prefix><random>.tmp" (the caller picks a prefix that keeps the name
// hidden and short and out of its own listings), created exclusively, synced,
// then linked to `target` (on a file system without hard links, renamed with a
// rename that never replaces). No reader ever sees a half-written file, and of
// two processes that publish at once exactly one gets `done`. The temporary
// file never stays behind; after `done` the folder is synced.
//
// Without `mode` the file gets the mode the umask gives a new file (0666
// through the umask); with it, exactly that mode (never wider on the way).
// Call with the GIL held: it is released while the files are touched.
PublishResult publish_new(const std::string& target, std::string_view text, const std::string& tmp_prefix,
                          std::optional<mode_t> mode = std::nullopt);

// The same in the open folder `dir`, under the entry `name`, every step on
// the folder's descriptor (the temporary file is made in it, linked and
// removed there, and the folder synced through it).
PublishResult publish_new_at(int dir, const std::string& name, std::string_view text, const std::string& tmp_prefix,
                             std::optional<mode_t> mode = std::nullopt);

// Replaces the entry `name` of the open folder `dir` with `text`, whole: a
// temporary file "<tmp_prefix><random>.tmp" made exclusively in the folder
// with exactly `mode` (never wider on the way), synced, then renamed over
// the name, and the folder synced. 0, or the errno of the step that failed
// (nothing left behind, the entry as it was). Touches no interpreter object.
int replace_at(int dir, const std::string& name, std::string_view text, const std::string& tmp_prefix, mode_t mode);

}  // namespace torvel
