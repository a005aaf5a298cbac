#include <memory>
#include <string>
#include <typeinfo>

#include "talvo/platform/platform.h"

#ifdef _MSC_VER
namespace talvo::platform {

std::string readable_type_name(const std::type_info& type) {
    // MSVC writes "class talvo::PlanError".
    std::string name = type.name();
    for (const std::string_view kind : {"class ", "struct "})
        if (name.starts_with(kind)) return name.substr(kind.size());
    return name;
}

}  // namespace talvo::platform
#else
#include <cxxabi.h>

#include <cstdlib>

namespace talvo::platform {

// GCC's names are mangled on every system it builds for, MinGW included.
std::string readable_type_name(const std::type_info& type) {
    int status = 0;
    const std::unique_ptr<char, decltype(&std::free)> name(abi::__cxa_demangle(type.name(), nullptr, nullptr, &status),
                                                           &std::free);
    return status == 0 && name ? std::string(name.get()) : std::string(type.name());
}

}  // namespace talvo::platform
#endif
