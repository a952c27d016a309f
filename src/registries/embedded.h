#pragma once
// Documents compiled into the program (generated at build time from the files beside this header).

#include <string_view>

namespace mf::embedded {

std::string_view file_type_registry_json();  // file_type_registry.json
std::string_view model_registry_json();      // model_registry.json

}  // namespace mf::embedded
