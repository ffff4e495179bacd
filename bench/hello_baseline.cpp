// The start-up baseline: a plain C++ program printing one line.
#include <iostream>

int main() {
  std::cout << "26.08.1\n";
  return 0;
}
