// The account's gateway token: 32 random bytes as 64 hexadecimal digits in
// one file of the home folder. The gateway accepts only requests that carry
// it; its clients read it from the same file. Whichever side needs it first
// makes it.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace torvel {

// The token held in the file `token_path` (a path object), made when the file
// does not exist: the new token is written whole to a unique temporary
// sibling (mode 0600), synced, and published under the file's name without
// replacing anything, so no reader ever sees a half-written token and two
// processes that make one at once agree on the one that was published first.
//
// The file is refused, and nothing is changed, when it is not a regular file
// (a symbolic link is never followed), belongs to another account, may be
// read or written by group or others, or does not hold 64 hexadecimal digits
// (a trailing line break is allowed). Every failure raises RuntimeError with a
// message naming the file and what is wrong.
std::string gateway_token(pybind11::handle token_path);

}  // namespace torvel
