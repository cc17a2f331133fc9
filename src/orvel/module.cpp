// The Python module tessel_orvel.
#include <nanobind/nanobind.h>

namespace nb = nanobind;

NB_MODULE(tessel_orvel, m) {
  m.doc() = "Client of the remote language-model service";
}
