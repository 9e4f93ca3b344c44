// Product model on USD stages.
#include <torvel/common.hpp>

namespace torvel::product_stage {
// Reading a product, sublayer order, layer lookup, provenance attributes and
// history entries (reader.cpp and the files beside it).
void bind_reader(pybind11::module_& m);
// Domain results, baselines, history reading and clean-up, product diffs
// (writer.cpp and the files beside it).
void bind_writer(pybind11::module_& m);
}  // namespace torvel::product_stage

PYBIND11_MODULE(product_stage, m) {
    m.doc() = "Product model on USD stages: product spec, layer stack, results, history and diffs.";
    torvel::product_stage::bind_reader(m);
    torvel::product_stage::bind_writer(m);
}
