#include "torvel/yaml_bounds.hpp"

#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace torvel {

namespace {

// Sizes saturate here: far beyond any bound, far from overflowing.
constexpr unsigned long long kMany = 1ULL << 62;

unsigned long long add_saturating(unsigned long long a, unsigned long long b) {
    return a >= kMany - b ? kMany : a + b;
}

[[noreturn]] void refuse(const char* what) {
    throw py::value_error(std::string(what) +
                          " is refused: its YAML aliases expand to more than 1,000,000 nodes");
}

bool instance_of(py::handle value, py::handle type) {
    int ok = PyObject_IsInstance(value.ptr(), type.ptr());
    if (ok < 0) throw py::error_already_set();
    return ok == 1;
}

// Characters of a scalar's text that weigh as much as one node: a scalar
// repeated through aliases is written out in full at each of them.
constexpr Py_ssize_t kCharsPerNode = 64;

// One node on the walk: its children (owned) and the expanded size so far.
struct Frame {
    py::object node;
    std::vector<py::object> children;
    size_t next = 0;
    unsigned long long size = 1;
};

class Measure {
public:
    Measure(py::handle mapping_type, py::handle sequence_type, py::handle scalar_type)
        : mapping_(mapping_type), sequence_(sequence_type), scalar_(scalar_type) {}

    // Expanded size of the document under `root` (every reference to a
    // shared node counted again) and the size of its distinct nodes; a node
    // reached again from inside itself makes the expansion endless. A node
    // weighs 1, a scalar 1 more for every 64 characters of its text.
    void walk(py::handle root, const char* what) {
        push(root);
        while (!stack_.empty()) {
            Frame& top = stack_.back();
            if (top.next < top.children.size()) {
                py::handle child = top.children[top.next++];
                if (auto done = sizes_.find(child.ptr()); done != sizes_.end()) {
                    top.size = add_saturating(top.size, done->second);
                    continue;
                }
                if (open_.count(child.ptr())) refuse(what);
                push(child);  // `top` is not used past this point
                continue;
            }
            const unsigned long long size = top.size;
            sizes_.emplace(top.node.ptr(), size);
            open_.erase(top.node.ptr());
            stack_.pop_back();
            if (stack_.empty()) expanded = size;
            else stack_.back().size = add_saturating(stack_.back().size, size);
        }
    }

    unsigned long long expanded = 0;
    unsigned long long distinct = 0;

private:
    py::handle mapping_;
    py::handle sequence_;
    py::handle scalar_;
    // Sizes of finished nodes and the nodes on the walk's path, by identity;
    // the document keeps every node alive while it is measured.
    std::unordered_map<PyObject*, unsigned long long> sizes_;
    std::unordered_set<PyObject*> open_;
    std::vector<Frame> stack_;

    void push(py::handle node) {
        Frame frame;
        frame.node = py::reinterpret_borrow<py::object>(node);
        const bool mapping = instance_of(node, mapping_);
        if (!mapping && instance_of(node, scalar_)) {
            py::object text = node.attr("value");
            if (PyUnicode_Check(text.ptr()))
                frame.size += static_cast<unsigned long long>(PyUnicode_GET_LENGTH(text.ptr()) / kCharsPerNode);
        } else if (mapping || instance_of(node, sequence_)) {
            // A sequence holds its nodes, a mapping its (key, value) pairs.
            for (py::handle item : py::iter(node.attr("value"))) {
                if (mapping) {
                    for (py::handle part : py::iter(item))
                        frame.children.push_back(py::reinterpret_borrow<py::object>(part));
                } else {
                    frame.children.push_back(py::reinterpret_borrow<py::object>(item));
                }
            }
        }
        distinct = add_saturating(distinct, frame.size);
        open_.insert(node.ptr());
        stack_.push_back(std::move(frame));
    }
};

void check_expansion(py::handle root, const char* what) {
    py::module_ nodes = py::module_::import("yaml.nodes");
    py::object mapping = nodes.attr("MappingNode");
    py::object sequence = nodes.attr("SequenceNode");
    py::object scalar = nodes.attr("ScalarNode");
    Measure measure(mapping, sequence, scalar);
    measure.walk(root, what);
    if (measure.expanded - measure.distinct > kYamlAliasNodeBound) refuse(what);
}

}  // namespace

py::object load_yaml_bounded(py::handle text, py::handle loader_class, const char* what) {
    // As yaml.load does it: compose, build, and dispose of the loader however
    // that ends.
    py::object loader = loader_class(text);
    py::object result = py::none();
    try {
        py::object node = loader.attr("get_single_node")();
        if (!node.is_none()) {
            check_expansion(node, what);
            result = loader.attr("construct_document")(node);
        }
    } catch (...) {
        loader.attr("dispose")();
        throw;
    }
    loader.attr("dispose")();
    return result;
}

py::object load_yaml_bounded_raising(py::handle text, py::handle loader_class, const char* what) {
    try {
        return load_yaml_bounded(text, loader_class, what);
    } catch (py::value_error& refused) {
        refused.set_error();
        throw py::error_already_set();
    }
}

}  // namespace torvel
