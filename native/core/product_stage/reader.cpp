#include <torvel/common.hpp>

namespace torvel::product_stage {

void bind_reader(pybind11::module_& m) {}

}  // namespace torvel::product_stage
