# The link feature ZRPTI_NO_AS_NEEDED: $<LINK_LIBRARY:ZRPTI_NO_AS_NEEDED,lib>
# links `lib` inside --push-state,--no-as-needed ... --pop-state, so that the
# program loads it even when it calls none of its functions (the toolchain's
# default --as-needed would drop it), without changing how its other
# libraries are linked. A traced program needs the runtime loaded before
# libzrpti.so binds it, and a program that only the trace tool traces calls
# nothing of libzrpti.so.
#
# The definition is a cache entry, so that it is seen in every directory
# that links zrpti::zrpti or zrpti::zrruntime, also when find_package ran in
# a function.
set(CMAKE_LINK_LIBRARY_USING_ZRPTI_NO_AS_NEEDED
    "LINKER:--push-state,--no-as-needed" "<LINK_ITEM>" "LINKER:--pop-state"
    CACHE INTERNAL "How zrpti's targets link their libraries")
set(CMAKE_LINK_LIBRARY_USING_ZRPTI_NO_AS_NEEDED_SUPPORTED TRUE
    CACHE INTERNAL "The ZRPTI_NO_AS_NEEDED link feature is defined")
