// corvel-codesign: signs and checks bundles at build time.
#include <iostream>
#include <string_view>
#include <vector>

#include "platform/codesign/codesign_tool.h"

int main(int argc, char** argv) {
  std::vector<std::string_view> arguments(argv + 1, argv + argc);
  return corvel::codesign::runCodesignTool(arguments, std::cout, std::cerr);
}
