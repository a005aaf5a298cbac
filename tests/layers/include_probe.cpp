// One #include, compiled against one layer's library by the test layers_build.
#include PROBE_HEADER
