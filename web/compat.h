// What the WebAssembly build lacks of the native one, included before every engine source of
// that build only: std::bit_cast (Emscripten's libc++ predates it) and the x86 processor
// feature queries (a WebAssembly machine has none of the wider instruction sets).
#pragma once

#include <bit>
#include <type_traits>

#if !defined(__cpp_lib_bit_cast)
namespace std {
// As the standard defines it, over the compiler's builtin.
template <class To, class From>
constexpr To bit_cast(const From& from) noexcept {
    static_assert(sizeof(To) == sizeof(From) && is_trivially_copyable_v<To> && is_trivially_copyable_v<From>);
    return __builtin_bit_cast(To, from);
}
}  // namespace std
#endif

#define __builtin_cpu_init() ((void)0)
#define __builtin_cpu_supports(feature) 0
