/* Forced into every translation unit by scripts/zig/c++ (-include). For a glibc target Zig links
   its own exp, log and cos into the extension (log1p and the rest come from glibc's libm), and its
   exp takes several times as long as glibc's. These lines bind the three to glibc's libm, in the
   symbol versions that every glibc of the architecture has: the wheel then computes them with the
   same code as a build with the system's compiler on the same machine (the same Gaussian samples
   and logistic scores to the last bit), and as fast. */
#if defined(__x86_64__)
__asm__(".symver exp, exp@GLIBC_2.2.5");
__asm__(".symver log, log@GLIBC_2.2.5");
__asm__(".symver cos, cos@GLIBC_2.2.5");
#elif defined(__aarch64__)
__asm__(".symver exp, exp@GLIBC_2.17");
__asm__(".symver log, log@GLIBC_2.17");
__asm__(".symver cos, cos@GLIBC_2.17");
#endif
