/* The one object of libzrpti_load.a and libzrruntime_load.a, which the
 * pkg-config files link before their library: a reference from the program's
 * own code to one function of the library (ZRPTI_LOAD_FUNCTION), so that the
 * linker's --as-needed keeps the library although the program calls none of
 * it. Flags around -l (--push-state,--no-as-needed) would do the same on a
 * command line, but CMake's pkg_check_modules and Meson find each -l
 * themselves and pass the other flags apart from it: CMake in front of the
 * program's objects. The .pc's -u ZRPTI_LOAD_NAME pulls this object out of
 * its archive. */
void ZRPTI_LOAD_FUNCTION(void);
__attribute__((used)) void (*const ZRPTI_LOAD_NAME)(void) = ZRPTI_LOAD_FUNCTION;
