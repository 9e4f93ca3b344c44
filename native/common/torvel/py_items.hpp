// Taking the items out of interpreter containers without trusting them.
//
// A loop over a container that calls back into the interpreter (a key's
// __eq__ or __hash__, a value's __str__ or __float__, a logger, a library
// call) may run code that changes or empties that very container. Reading
// its storage with the unchecked macros (PyList_GET_ITEM and friends) or
// keeping borrowed references across such a call then reads freed memory.
// These helpers take an owned snapshot first: every element stays alive for
// as long as the snapshot, whatever the container does meanwhile.
//
// The (key, value) pairs that a mapping's items() gives are checked as well:
// host code may answer items() with anything.
#pragma once

#include <torvel/common.hpp>

#include <utility>
#include <vector>

namespace torvel {

using ItemPair = std::pair<pybind11::object, pybind11::object>;

// The entries of a dict (exact or subclass) as stored, in insertion order,
// without calling its items(); owned references.
std::vector<ItemPair> dict_items(pybind11::handle dict);

// The elements of a list or tuple as stored (exact types or subclasses,
// without calling their __iter__); owned references.
std::vector<pybind11::object> seq_items(pybind11::handle seq);

// The (key, value) pairs of `mapping.items()` (any iterable answer, a
// generator included), in order. Each item must be a tuple or a list of
// exactly two elements (a subclass is unpacked by iterating it, as the
// interpreter unpacks it); anything else raises TypeError naming the mapping's
// type and the item it held.
std::vector<ItemPair> mapping_items(pybind11::handle mapping);

// One item of an items() answer as a checked (key, value) pair; `owner` is
// the mapping (for the message).
ItemPair as_item_pair(pybind11::handle item, pybind11::handle owner);

}  // namespace torvel
