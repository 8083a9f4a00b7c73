// One deleter for every C library handle: `c_ptr<T, free_fn>` owns a T* and
// hands it to free_fn when it goes, e.g.
//     using curl_ptr = vx3260::c_ptr<CURL, curl_easy_cleanup>;
// free_fn is not called for a null pointer.
#pragma once

#include <memory>

namespace vx3260 {

template <auto Free> struct c_deleter {
    template <class T> void operator()(T* p) const noexcept {
        if (p)
            Free(p);
    }
};

template <class T, auto Free> using c_ptr = std::unique_ptr<T, c_deleter<Free>>;

} // namespace vx3260
