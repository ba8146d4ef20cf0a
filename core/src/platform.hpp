// Which machine-specific code paths are compiled.
#pragma once

// x86-64 vector paths (AVX2, popcnt clones) are compiled only on x86-64, beside a
// scalar path that every other machine uses. TAMSU_NO_X86_SIMD turns them off on
// x86-64 too, so the scalar paths can be built and tested here.
#if defined(__x86_64__) && !defined(TAMSU_NO_X86_SIMD)
#define TAMSU_X86_SIMD 1
#else
#define TAMSU_X86_SIMD 0
#endif

// Function clones picked at load time (target_clones, resolved through ifunc). The
// resolvers run before sanitizer runtimes start, so the ThreadSanitizer build turns them
// off (TAMSU_NO_IFUNC) and calls the default clone.
#if TAMSU_X86_SIMD && !defined(TAMSU_NO_IFUNC)
#define TAMSU_IFUNC_CLONES 1
#else
#define TAMSU_IFUNC_CLONES 0
#endif
