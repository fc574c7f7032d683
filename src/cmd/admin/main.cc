// The administrator tool's entry.
#include <string>
#include <vector>

#include "cmd/admin/admin.h"

int main(int argc, char** argv) {
  return admin::Main(std::vector<std::string>(argv + 1, argv + argc));
}
