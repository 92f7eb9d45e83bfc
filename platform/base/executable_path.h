// Programs installed side by side: the path of one beside the running executable.
#pragma once

#include <string>
#include <string_view>

namespace pvbase {

// name in the folder of this process's executable (as /proc/self/exe names it); empty when
// that link cannot be read. Any thread.
std::string PathBesideExecutable(std::string_view name);

}  // namespace pvbase
