// Where the node's files and user tool live (the package's paths, which tests
// point elsewhere), and the heap editor as a text edit.
#pragma once

#include <string>
#include <string_view>

namespace search {

struct EsNodePaths {
  std::string yml;
  std::string jvmOptions;
  std::string usersTool;
};
EsNodePaths& NodePaths();

std::string applyJvmHeap(std::string_view text, int heapGB);

}  // namespace search
