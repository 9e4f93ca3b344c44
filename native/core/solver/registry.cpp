#include <torvel/common.hpp>

namespace torvel::solver {

void bind_registry(pybind11::module_& m) {}

}  // namespace torvel::solver
