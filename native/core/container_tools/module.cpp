// Container images: architectures, reading a file out of an image, pull
// progress and the watched pull.
#include "container_tools.hpp"

PYBIND11_MODULE(container_tools, m) {
    using namespace torvel::container_tools;
    m.doc() = "Container images: architectures, the pull decision, reading a file out of an "
              "image, pull progress and the watched pull.";
    bind_constants(m);
    bind_arch(m);
    bind_read_file(m);
    bind_progress(m);
    bind_pull(m);
}
