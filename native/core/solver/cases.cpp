#include <torvel/common.hpp>

namespace torvel::solver {

void bind_cases(pybind11::module_& m) {}

}  // namespace torvel::solver
