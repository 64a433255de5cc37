// Picks the dense kernel of a kernel path.
#include "velmora/core/dense_kernel.h"

namespace velmora {

template <typename T>
DenseKernel<T> dense_kernel(KernelPath path) {
  switch (path) {
    case KernelPath::Reference:
    // Reference shares the SSE2 kernel, which is compiled with the build's own baseline target
    // options.
    case KernelPath::Sse2: return &dense_sse2::apply<T>;
    case KernelPath::Avx2: return &dense_avx2::apply<T>;
    case KernelPath::Avx512: return &dense_avx512::apply<T>;
  }
  // A path value outside the enumerators falls back to the baseline kernel.
  return &dense_sse2::apply<T>;
}

template DenseKernel<float> dense_kernel<float>(KernelPath);
template DenseKernel<double> dense_kernel<double>(KernelPath);

}  // namespace velmora
