#pragma once
// pybind11 for headers that meet Qt: Python's headers name a member "slots", which Qt defines
// as a keyword macro.
#pragma push_macro("slots")
#undef slots
#include <pybind11/pybind11.h>
#pragma pop_macro("slots")
