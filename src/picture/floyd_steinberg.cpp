// Floyd-Steinberg: the choice among the kernels, which all give the same
// bytes. All pass on exactly the error they measured: 7/16, 3/16 and 5/16 of
// it rounded down (arithmetic shifts), the rest to the fourth neighbour.
#include "floyd_steinberg_kernels.h"

namespace vx3260::picture::detail {

const char* fs_kernel_name(FsKernel k) {
    switch (k) {
    case FsKernel::scalar:
        return "scalar";
    case FsKernel::avx2:
        return "avx2";
    case FsKernel::avx512:
        return "avx512";
    case FsKernel::neon:
        return "neon";
    }
    return "?";
}

bool fs_kernel_available(FsKernel k) {
    switch (k) {
    case FsKernel::scalar:
        return true;
    case FsKernel::avx2:
#ifdef VX_FS_HAVE_AVX2
    {
        static const bool has = cpu_has_avx2();
        return has;
    }
#else
        return false;
#endif
    case FsKernel::avx512:
#ifdef VX_FS_HAVE_AVX2
    {
        static const bool has = cpu_has_avx512();
        return has;
    }
#else
        return false;
#endif
    case FsKernel::neon:
#ifdef VX_FS_HAVE_NEON
        return true;
#else
        return false;
#endif
    }
    return false;
}

FsKernel fs_best_kernel() {
    for (FsKernel k : {FsKernel::avx512, FsKernel::avx2, FsKernel::neon})
        if (fs_kernel_available(k))
            return k;
    return FsKernel::scalar;
}

void floyd_steinberg(LightRows& p, const Levels& lv, std::uint8_t* out, FsKernel k) {
    switch (k) {
#ifdef VX_FS_HAVE_AVX2
    case FsKernel::avx2:
        return fs_lanes(p, lv, out, avx2_band);
    case FsKernel::avx512:
        return fs_lanes(p, lv, out, avx512_band);
#endif
#ifdef VX_FS_HAVE_NEON
    case FsKernel::neon:
        return fs_lanes(p, lv, out, neon_band);
#endif
    default:
        return fs_scalar(p, lv, out);
    }
}

} // namespace vx3260::picture::detail
